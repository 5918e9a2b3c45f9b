#pragma once
// A real PulseAudio server for one test: a null output, the native protocol on a socket in a
// temporary folder (its own HOME and runtime folder, no D-Bus, never the desktop's daemon), and
// playback streams started with pacat. pactl reads back what the server really has.
//
//   kova::test::TestSoundServer server;             // running when constructed
//   auto player = server.play({"--client-name=Alpha", "/dev/urandom"});
//   const std::uint32_t index = server.stream_of(player);
//   nlohmann::json inputs = server.pactl_json({"list", "sink-inputs"});
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/eventually.hpp"
#include "support/session.hpp"
#include "support/temp_folder.hpp"

namespace kova::test {

// A program started with posix_spawnp (no shell), its output in a file; stopped with SIGTERM (then
// SIGKILL) when destroyed.
class RunningProgram {
 public:
  RunningProgram(const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& env,
                 const std::filesystem::path& log) {
    std::vector<std::string> env_text = environment_with(env);
    std::vector<char*> envp = c_strings(env_text);
    std::vector<std::string> args = argv;
    std::vector<char*> argp = c_strings(args);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    const int spawned = posix_spawnp(&pid_, argp[0], &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("couldn't start " + argv[0]);
  }
  ~RunningProgram() { stop(); }
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  pid_t pid() const { return pid_; }
  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) pid_ = -1;
    return pid_ > 0;
  }
  // Ends the program with `signal` (SIGKILL after 5 s) and reaps it.
  void stop(int signal = SIGTERM) {
    if (!running()) return;
    ::kill(pid_, signal);
    if (!eventually([this] { return !running(); }, std::chrono::seconds(20))) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
};

class TestSoundServer {
 public:
  TestSoundServer() : folder_("kova-sound") {
    std::filesystem::create_directories(folder_.path() / "home");
    std::filesystem::create_directories(folder_.path() / "runtime");
    std::filesystem::permissions(folder_.path() / "runtime", std::filesystem::perms::owner_all);
    start();
  }
  ~TestSoundServer() {
    players_.clear();
    stop();
  }

  std::string address() const { return "unix:" + socket().string(); }
  std::filesystem::path socket() const { return folder_.path() / "native"; }
  const std::filesystem::path& folder() const { return folder_.path(); }

  // Starts the server (again, after stop()) and waits until it answers.
  void start() {
    daemon_ = std::make_unique<RunningProgram>(
        std::vector<std::string>{"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                                 "--disable-shm=yes", "--log-target=stderr", "-L", "module-null-sink", "-L",
                                 "module-native-protocol-unix socket=" + socket().string() + " auth-anonymous=1"},
        std::map<std::string, std::optional<std::string>>{{"HOME", (folder_.path() / "home").string()},
                                                          {"XDG_RUNTIME_DIR", (folder_.path() / "runtime").string()},
                                                          {"XDG_CONFIG_HOME", std::nullopt},
                                                          {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                                                          {"DISPLAY", std::nullopt},
                                                          {"PULSE_SERVER", std::nullopt}},
        folder_.path() / "pulseaudio.log");
    if (!eventually([this] { return daemon_->running() && pactl({"info"}).status == 0; })) {
      throw std::runtime_error("the test sound server did not start");
    }
  }
  void stop() {
    if (daemon_) daemon_->stop();
    daemon_.reset();
  }

  ProgramOutput pactl(std::vector<std::string> args) const {
    args.insert(args.begin(), {"pactl", "--server=" + address()});
    return run_program(args, {{"PULSE_SERVER", std::nullopt}});
  }
  nlohmann::json pactl_json(std::vector<std::string> args) const {
    args.insert(args.begin(), "--format=json");
    const ProgramOutput out = pactl(std::move(args));
    if (out.status != 0) throw std::runtime_error("pactl failed: " + out.text);
    return nlohmann::json::parse(out.text);
  }

  // Starts pacat (or `program`, a copy of it) playing into the server; it runs until the fixture
  // ends or it is stopped.
  RunningProgram& play(std::vector<std::string> args, const std::string& program = "pacat") {
    args.insert(args.begin(), {program, "--server=" + address()});
    players_.push_back(std::make_unique<RunningProgram>(
        args, std::map<std::string, std::optional<std::string>>{{"PULSE_SERVER", std::nullopt}},
        folder_.path() / "players.log"));
    return *players_.back();
  }

  // The playback stream of a process, waited for; its sink input's JSON (as pactl gives it).
  nlohmann::json stream_of(const RunningProgram& player) const {
    nlohmann::json found;
    const std::string pid = std::to_string(player.pid());
    const bool streaming = eventually([&] {
      for (const auto& input : pactl_json({"list", "sink-inputs"})) {
        if (input["properties"].value("application.process.id", "") == pid) {
          found = input;
          return true;
        }
      }
      return false;
    });
    if (!streaming) throw std::runtime_error("no stream of process " + pid);
    return found;
  }
  nlohmann::json sink_input(std::uint32_t index) const {
    for (const auto& input : pactl_json({"list", "sink-inputs"})) {
      if (input["index"] == index) return input;
    }
    return nullptr;
  }
  nlohmann::json sink() const { return pactl_json({"list", "sinks"}).at(0); }

 private:
  TempFolder folder_;
  std::unique_ptr<RunningProgram> daemon_;
  std::vector<std::unique_ptr<RunningProgram>> players_;
};

// The value of every channel of a volume as pactl gives it ({"front-left": {"value": ...}, ...}).
inline std::vector<std::uint32_t> channel_values(const nlohmann::json& volume) {
  std::vector<std::uint32_t> out;
  for (const auto& [channel, v] : volume.items()) out.push_back(v["value"].get<std::uint32_t>());
  return out;
}

}  // namespace kova::test
