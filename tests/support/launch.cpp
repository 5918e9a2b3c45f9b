#include "support/launch.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/temp_folder.hpp"

extern char** environ;

namespace kova::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string errno_text(int error) {
  return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string tail(const std::string& text, std::size_t max_chars = 4000) {
  return text.size() <= max_chars ? text : "..." + text.substr(text.size() - max_chars);
}

int open_or_throw(const fs::path& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot open " + path.string() + ": " + errno_text(errno));
  return fd;
}

ExitStatus status_from_wait(int status) {
  if (WIFSIGNALED(status)) return {true, WTERMSIG(status)};
  return {false, WEXITSTATUS(status)};
}

std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (auto& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// In the forked child: only async-signal-safe calls from here to execve.
[[noreturn]] void exec_child(pid_t parent, const char* program, char** argv, char** envp, int in, int out, int err,
                             int report) {
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // the program must not outlive a crashed test
  if (::getppid() != parent) ::_exit(127);
  ::dup2(in, STDIN_FILENO);
  ::dup2(out, STDOUT_FILENO);
  ::dup2(err, STDERR_FILENO);
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);  // nothing else of the test process leaks into the program
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) ::signal(sig, SIG_DFL);
  ::execve(program, argv, envp);
  int error = errno;
  [[maybe_unused]] auto written = ::write(report, &error, sizeof error);
  ::_exit(127);
}

}  // namespace

std::string ExitStatus::describe() const {
  if (signaled) return "killed by signal " + std::to_string(code) + " (" + ::strsignal(code) + ")";
  return "exit code " + std::to_string(code);
}

int free_tcp_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("cannot create a socket: " + errno_text(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int error = errno;
    ::close(fd);
    throw std::runtime_error("cannot find a free port: " + errno_text(error));
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

LaunchedProgram::LaunchedProgram(LaunchOptions options)
    : options_(std::move(options)), dir_(make_temp_folder("kova-test")) {
  for (const auto& d : {data_home(), config_home(), cache_home(), home() / ".local" / "state"}) {
    fs::create_directories(d);
  }
  fs::permissions(home(), fs::perms::owner_all, fs::perm_options::replace);
}

LaunchedProgram::~LaunchedProgram() {
  try {
    stop();
  } catch (const std::exception& e) {
    std::cerr << "stopping " << options_.program << " failed: " << e.what() << '\n';
  }
  if (std::getenv("KOVA_TEST_KEEP_HOME") != nullptr) {
    std::cerr << "kept the test folder " << dir_ << '\n';
    return;
  }
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

std::vector<std::string> LaunchedProgram::environment() const {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  vars["HOME"] = home();
  vars["XDG_DATA_HOME"] = data_home();
  vars["XDG_CONFIG_HOME"] = config_home();
  vars["XDG_CACHE_HOME"] = cache_home();
  vars["XDG_STATE_HOME"] = home() / ".local" / "state";
  vars.erase("QTWEBENGINE_REMOTE_DEBUGGING");
  if (options_.devtools) vars["QTWEBENGINE_REMOTE_DEBUGGING"] = "127.0.0.1:" + std::to_string(port_);
  // Chromium's sandbox refuses to run as root (tests and CI only).
  if (::geteuid() == 0) vars.try_emplace("QTWEBENGINE_DISABLE_SANDBOX", "1");
  for (const auto& [name, value] : options_.env) {
    if (value) {
      vars[name] = *value;
    } else {
      vars.erase(name);
    }
  }
  std::vector<std::string> env;
  for (const auto& [name, value] : vars) env.push_back(name + "=" + value);
  return env;
}

void LaunchedProgram::start() {
  if (running()) throw std::runtime_error(options_.program.string() + " is already running");
  port_ = options_.devtools ? free_tcp_port() : 0;
  exit_status_.reset();
  spawn();
  if (options_.devtools) wait_for_devtools();
}

void LaunchedProgram::spawn() {
  std::vector<std::string> args{options_.program.string()};
  args.insert(args.end(), options_.args.begin(), options_.args.end());
  std::vector<std::string> env = environment();
  std::vector<char*> argv = c_strings(args);
  std::vector<char*> envp = c_strings(env);

  const int in = open_or_throw("/dev/null", O_RDONLY);
  const int out = open_or_throw(stdout_path(), O_WRONLY | O_CREAT | O_TRUNC);
  const int err = open_or_throw(stderr_path(), O_WRONLY | O_CREAT | O_TRUNC);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed: " + errno_text(errno));

  // Orphaned helpers of the program come to this process rather than to init, so that they can be reaped.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) exec_child(parent, argv[0], argv.data(), envp.data(), in, out, err, report[1]);
  const int fork_error = errno;
  for (int fd : {in, out, err, report[1]}) ::close(fd);
  if (pid < 0) {
    ::close(report[0]);
    throw std::runtime_error("fork failed: " + errno_text(fork_error));
  }
  ::setpgid(pid, pid);  // also here, so that the group exists before we signal it
  pid_ = pid;

  int exec_error = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &exec_error, sizeof exec_error);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == sizeof exec_error) {
    reap(true);
    throw std::runtime_error("cannot run " + options_.program.string() + ": " + errno_text(exec_error));
  }
}

void LaunchedProgram::wait_for_devtools() {
  const auto deadline = Clock::now() + options_.ready_timeout;
  while (!devtools_answers(port_)) {
    if (!running()) {
      throw std::runtime_error(options_.program.string() + " ended (" + exit_status_->describe() +
                               ") before its DevTools endpoint answered; its stderr ends with:\n" +
                               tail(stderr_text()));
    }
    if (Clock::now() >= deadline) {
      throw std::runtime_error(options_.program.string() + ": no DevTools endpoint on port " + std::to_string(port_) +
                               " after " + std::to_string(options_.ready_timeout.count()) +
                               " ms; its stderr ends with:\n" + tail(stderr_text()));
    }
    std::this_thread::sleep_for(50ms);
  }
}

// Collects the program's status once its main process has ended, and ends the rest of its group; true if it
// has ended.
bool LaunchedProgram::reap(bool block) {
  if (pid_ < 0) return true;
  siginfo_t info{};
  int flags = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, flags);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) throw std::runtime_error("waitid failed: " + errno_text(errno));
  if (info.si_pid == 0) return false;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  exit_status_ = status_from_wait(status);
  sweep_group();
  pid_ = -1;
  return true;
}

// Helpers the program left behind (web engine processes) go with it. They are reparented to this process (a
// child subreaper), which reaps them, so no zombie of the group is left either.
void LaunchedProgram::sweep_group() {
  const auto deadline = Clock::now() + 5s;
  while (::kill(-pid_, SIGKILL) == 0 && Clock::now() < deadline) {
    while (::waitpid(-pid_, nullptr, WNOHANG) > 0) {
    }
    std::this_thread::sleep_for(5ms);
  }
}

bool LaunchedProgram::running() { return !reap(false); }

std::optional<ExitStatus> LaunchedProgram::wait_exit(Timeout timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!reap(false)) {
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
  return exit_status_;
}

ExitStatus LaunchedProgram::stop() {
  if (pid_ < 0) return exit_status_.value_or(ExitStatus{});
  if (::kill(-pid_, SIGTERM) != 0) ::kill(pid_, SIGTERM);
  if (auto status = wait_exit(options_.stop_grace)) return *status;
  if (::kill(-pid_, SIGKILL) != 0) ::kill(pid_, SIGKILL);
  reap(true);
  return *exit_status_;
}

CdpClient LaunchedProgram::attach(const TargetPredicate& match, Timeout timeout) const {
  if (!options_.devtools) throw std::runtime_error("the program was started without DevTools");
  return CdpClient::attach(port_, match, timeout);
}

std::string LaunchedProgram::stdout_text() const { return read_file(stdout_path()); }

std::string LaunchedProgram::stderr_text() const { return read_file(stderr_path()); }

}  // namespace kova::test
