#pragma once
// Small helpers of the tests that run inside scripts/test-session.sh: running a program (no
// shell), reading and clearing the stored WireGuard configuration with secret-tool, independently
// of our own store code, and X input through xdotool.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace kova::test {

struct ProgramOutput {
  int status = -1;   // exit code, or -1 when it did not exit normally
  std::string text;  // standard output and standard error
};

// A helper program of the test (an absolute path, no shell), its standard output in `out`;
// ended with SIGTERM and reaped when the object goes.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::filesystem::path& out) {
    pid_ = fork();
    if (pid_ == 0) {
      std::freopen(out.c_str(), "w", stdout);
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  void signal(int number) const { kill(pid_, number); }

 private:
  pid_t pid_ = -1;
};

// This process's environment as "NAME=value" entries, with changes (nullopt removes a variable).
inline std::vector<std::string> environment_with(const std::map<std::string, std::optional<std::string>>& env) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : env) {
    if (value) {
      vars[name] = *value;
    } else {
      vars.erase(name);
    }
  }
  std::vector<std::string> entries;
  for (const auto& [name, value] : vars) entries.push_back(name + "=" + value);
  return entries;
}

// The texts as the null-terminated array that exec and posix_spawn take; valid while they live.
inline std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Runs a program with changes to this process's environment (nullopt removes a variable) and
// collects its output.
inline ProgramOutput run_program(const std::vector<std::string>& argv,
                                 const std::map<std::string, std::optional<std::string>>& env = {}) {
  std::vector<std::string> env_text = environment_with(env);
  std::vector<char*> envp = c_strings(env_text);
  std::vector<std::string> args = argv;
  std::vector<char*> argp = c_strings(args);

  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  if (spawned != 0) {
    close(pipe_fds[0]);
    throw std::runtime_error("couldn't start " + argv[0]);
  }
  ProgramOutput out;
  char buffer[4096];
  for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) out.text.append(buffer, static_cast<size_t>(n));
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

// The stored WireGuard configuration as secret-tool finds it, or none.
inline std::optional<std::string> secret_tool_lookup() {
  const ProgramOutput out = run_program({"secret-tool", "lookup", "service", "yvu.qor.kova", "user", "wireguard"});
  if (out.status != 0 || out.text.empty()) return std::nullopt;
  return out.text;
}

// secret-tool's description of every item with the entry's attributes.
inline std::string secret_tool_search() {
  return run_program({"secret-tool", "search", "--all", "service", "yvu.qor.kova", "user", "wireguard"}).text;
}

// Removes the stored WireGuard configuration from the session's keyring (there may be none).
inline void clear_keyring() { run_program({"secret-tool", "clear", "service", "yvu.qor.kova", "user", "wireguard"}); }

// Runs xdotool with the arguments (pointer moves, clicks, keys, window searches on the current
// DISPLAY); true when it succeeded.
inline bool xdotool(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv).status == 0;
}

// The state atoms of the X window named "kova" (minimised: _NET_WM_STATE_HIDDEN), read with xprop.
inline std::string window_state() {
  std::string out;
  if (FILE* p = popen("xprop -name kova _NET_WM_STATE 2>&1", "r")) {
    char buffer[512];
    while (fgets(buffer, sizeof buffer, p)) out += buffer;
    pclose(p);
  }
  return out;
}

}  // namespace kova::test
