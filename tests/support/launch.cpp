/*
 * Runs a program under test as its own process group, with a private temporary HOME and XDG
 * folders, stdin from /dev/null and stdout and stderr in files of that folder, and optionally a
 * DevTools port. start resets the per-run state, then spawn forks; the child runs exec_child,
 * which reports a failed exec through a pipe, and wait_for_devtools polls until the port answers.
 * reap collects the exit status, kills what is left of the group, and for a failure builds the
 * explanation from stderr's tail and, for a signal nobody sent, gdb's backtrace from the core.
 * stop sends SIGTERM, then SIGKILL after the grace; the destructor stops the program and removes
 * the folder.
 */
#include "support/launch.hpp"

#include <fcntl.h>
#include <fnmatch.h>
#include <linux/close_range.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/temp_folder.hpp"

extern char** environ;

namespace kova::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// E.g. "No such file or directory (os error 2)"; the launcher test looks for its "No such file"
// part.
std::string errno_text(int error) {
  return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

// A file that cannot be opened yields an empty string: nothing is read into the stream.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// 5000 chars with the default limit give "..." followed by the last 4000.
std::string tail(const std::string& text, std::size_t max_chars = 4000) {
  return text.size() <= max_chars ? text : "..." + text.substr(text.size() - max_chars);
}

int open_or_throw(const fs::path& path, int flags) {
  // O_CLOEXEC keeps the descriptor out of other programs; exec_child hands it on only by dup2 onto
  // 0 to 2. The 0600 mode counts only when O_CREAT makes the file.
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot open " + path.string() + ": " + errno_text(errno));
  return fd;
}

ExitStatus status_from_wait(int status) {
  if (WIFSIGNALED(status)) return {true, WTERMSIG(status)};
  return {false, WEXITSTATUS(status)};
}

// The pointers point into `strings`, so that vector must outlive the result and not change; the
// trailing null ends the list as exec wants.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (auto& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// In the forked child: only async-signal-safe calls from here to execve.
[[noreturn]] void exec_child(pid_t parent, const char* program, char** argv, char** envp, const char* folder, int in,
                             int out, int err, int report) {
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // the program must not outlive a crashed test
  // If the parent died before prctl, no death signal will come, and the process was already
  // reparented, so the child gives up.
  if (::getppid() != parent) ::_exit(127);
  // A core dump (a relative core_pattern is relative to the working folder) lands in the test's folder.
  rlimit core{};
  // The soft core limit is raised to the hard one so that a crash can leave a core for
  // backtrace_from_core.
  if (::getrlimit(RLIMIT_CORE, &core) == 0) {
    core.rlim_cur = core.rlim_max;
    ::setrlimit(RLIMIT_CORE, &core);
  }
  // The errno goes through the report pipe, where spawn reads it and throws "cannot run ...".
  if (::chdir(folder) != 0) {
    int error = errno;
    [[maybe_unused]] auto written = ::write(report, &error, sizeof error);
    ::_exit(127);
  }
  ::dup2(in, STDIN_FILENO);
  ::dup2(out, STDOUT_FILENO);
  ::dup2(err, STDERR_FILENO);
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);  // nothing else of the test process leaks into the program
  // Blocked signals and ignored dispositions survive execve, so both are reset here for the
  // program.
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) ::signal(sig, SIG_DFL);
  ::execve(program, argv, envp);
  // execve only returns on failure.
  int error = errno;
  [[maybe_unused]] auto written = ::write(report, &error, sizeof error);
  ::_exit(127);
}

std::string trim_end(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// "exit code 3", "killed by signal 15 (Terminated)".
std::string headline(const ExitStatus& status) {
  // Uses the system's signal name, e.g. 6 gives "killed by signal 6 (Aborted)".
  return status.signaled ? "killed by signal " + std::to_string(status.code) + " (" + ::strsignal(status.code) + ")"
                         : "exit code " + std::to_string(status.code);
}

// gdb's words without the lines about what it could not read in the core.
std::string without_gdb_warnings(const std::string& text) {
  // Removes whole lines, newline included, so no blank lines are left where the warnings were.
  static const std::regex noise(R"((warning: [^\n]*\n)|(\[New LWP [0-9]+\]\n))");
  return std::regex_replace(text, noise, "");
}

// Runs a program (looked up in PATH, no shell) with its output in `output`; its exit code, -1 when it could
// not run or was killed after `timeout`.
int run_with_output(const std::vector<std::string>& args, const fs::path& output, Timeout timeout) {
  // The child's stdout is the output file and its stderr a duplicate of it, so both land in the
  // same file in order.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  std::vector<std::string> copy = args;
  std::vector<char*> argv = c_strings(copy);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Nonzero means posix_spawnp found or started nothing; there is no child to wait for.
  if (rc != 0) return -1;
  const auto deadline = Clock::now() + timeout;
  int status = 0;
  // Polls every 20 ms; at the deadline the child is killed and reaped, so it leaves no zombie.
  while (true) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return -1;
    if (Clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(20ms);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// kernel.core_pattern as a file name pattern for fnmatch: the pid filled in, other specifiers any text.
std::string core_file_glob(const std::string& pattern, pid_t pid, bool uses_pid) {
  std::string glob;
  bool has_pid = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%' || i + 1 == pattern.size()) {
      glob += pattern[i];
      continue;
    }
    const char spec = pattern[++i];
    if (spec == 'p' || spec == 'P') {
      glob += std::to_string(pid);
      has_pid = true;
    } else if (spec == '%') {
      glob += '%';
    } else {
      glob += '*';
    }
  }
  // With core_uses_pid, the kernel appends ".pid" to patterns without %p: "core" for pid 42
  // becomes "core.42".
  if (uses_pid && !has_pid) glob += "." + std::to_string(pid);
  return glob;
}

}  // namespace

std::string ExitStatus::describe() const {
  std::string text = headline(*this);
  // `why` is shown only for a failure; a success stays a bare headline such as "exit code 0".
  if (!success() && !why.empty()) text += "\n" + why;
  return text;
}

// gtest uses PrintTo, so a failed ExitStatus comparison prints the headline and the explanation.
void PrintTo(const ExitStatus& status, std::ostream* out) { *out << status.describe(); }

// Binding to port 0 on loopback lets the kernel choose a port, read back by getsockname; the
// socket is closed before returning so the program can bind that port.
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

// The folders exist before start, so the program finds its XDG folders; replacing HOME's mode with
// owner_all gives exactly 0700, which a launcher test checks.
LaunchedProgram::LaunchedProgram(LaunchOptions options)
    : options_(std::move(options)), dir_(make_temp_folder("kova-test")) {
  for (const auto& d : {data_home(), config_home(), cache_home(), home() / ".local" / "state"}) {
    fs::create_directories(d);
  }
  fs::permissions(home(), fs::perms::owner_all, fs::perm_options::replace);
}

// A destructor must not throw, so a failure to stop is only printed.
LaunchedProgram::~LaunchedProgram() {
  try {
    stop();
  } catch (const std::exception& e) {
    std::cerr << "stopping " << options_.program << " failed: " << e.what() << '\n';
  }
  // With KOVA_TEST_KEEP_HOME set, the folder with logs, cores and gdb.txt stays for inspection.
  if (std::getenv("KOVA_TEST_KEEP_HOME") != nullptr) {
    std::cerr << "kept the test folder " << dir_ << '\n';
    return;
  }
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

// Layering order: the test process's environment, then the private HOME and XDG folders, then the
// DevTools variable, then options_.env last, so a test can override or remove any of them, HOME
// included. try_emplace leaves an inherited QTWEBENGINE_DISABLE_SANDBOX as it was.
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
  // port_ is chosen by start before spawn calls this; an inherited value is erased above, so
  // without DevTools the variable is unset.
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

// The status, sent signal and start failure of a previous run are cleared, so a restart reports
// only its own end; a restart gets a new port and the same folder.
void LaunchedProgram::start() {
  if (running()) throw std::runtime_error(options_.program.string() + " is already running");
  port_ = options_.devtools ? free_tcp_port() : 0;
  exit_status_.reset();
  sent_signal_ = 0;
  start_failed_ = false;
  spawn();
  if (options_.devtools) wait_for_devtools();
}

void LaunchedProgram::spawn() {
  std::vector<std::string> args{options_.program.string()};
  args.insert(args.end(), options_.args.begin(), options_.args.end());
  std::vector<std::string> env = environment();
  std::vector<char*> argv = c_strings(args);
  std::vector<char*> envp = c_strings(env);

  // O_TRUNC gives each start fresh stdout and stderr files.
  const int in = open_or_throw("/dev/null", O_RDONLY);
  const int out = open_or_throw(stdout_path(), O_WRONLY | O_CREAT | O_TRUNC);
  const int err = open_or_throw(stderr_path(), O_WRONLY | O_CREAT | O_TRUNC);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed: " + errno_text(errno));

  // Orphaned helpers of the program come to this process rather than to init, so that they can be reaped.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  // exec_child never returns; everything below runs only in the parent.
  if (pid == 0) exec_child(parent, argv[0], argv.data(), envp.data(), dir_.c_str(), in, out, err, report[1]);
  // Saved before close can change errno.
  const int fork_error = errno;
  for (int fd : {in, out, err, report[1]}) ::close(fd);
  if (pid < 0) {
    ::close(report[0]);
    throw std::runtime_error("fork failed: " + errno_text(fork_error));
  }
  ::setpgid(pid, pid);  // also here, so that the group exists before we signal it
  pid_ = pid;

  // read returns 0 when the exec succeeded and the write end closed, or the child's errno when
  // exec or chdir failed.
  int exec_error = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &exec_error, sizeof exec_error);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  // start_failed_ keeps reap from printing this end to stderr, since the exception already says
  // it; the blocking reap collects the child's _exit(127).
  if (n == sizeof exec_error) {
    start_failed_ = true;  // said below
    reap(true);
    throw std::runtime_error("cannot run " + options_.program.string() + ": " + errno_text(exec_error));
  }
}

// Polls every 50 ms. running() reaps the program once it has ended, so exit_status_ is set when it
// returns false.
void LaunchedProgram::wait_for_devtools() {
  const auto deadline = Clock::now() + options_.ready_timeout;
  while (!devtools_answers(port_)) {
    if (!running()) {
      throw std::runtime_error(options_.program.string() + " ended (" + headline(*exit_status_) +
                               ") before its DevTools endpoint answered.\n" + exit_status_->why);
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
  // pid_ is -1 before the first start and after a reap, which counts as ended.
  if (pid_ < 0) return true;
  siginfo_t info{};
  // waitid with WNOHANG leaves si_pid at 0 while the child runs; WNOWAIT leaves it waitable, so
  // the waitpid below collects it and gets the status word whose core-dump flag why_it_ended
  // reads.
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
  // An end by the very signal stop sent is expected: no backtrace, and nothing printed to stderr.
  const bool sent = exit_status_->signaled && exit_status_->code == sent_signal_;
  if (!exit_status_->success()) exit_status_->why = why_it_ended(status, sent);
  if (!exit_status_->success() && !sent && !start_failed_) {
    std::cerr << options_.program.string() << " (pid " << pid_ << ") ended: " << exit_status_->describe() << '\n';
  }
  // From here on running() is false and stop returns the kept status.
  pid_ = -1;
  return true;
}

// The end of the program's stderr and, for a signal it was not sent, the backtrace of the thread that died.
std::string LaunchedProgram::why_it_ended(int wait_status, bool sent) const {
  std::string text;
  // Only a signal this process did not send gets a backtrace; exit codes and stop's own signals
  // get stderr alone.
  if (WIFSIGNALED(wait_status) && !sent) text += backtrace_from_core(pid_, WCOREDUMP(wait_status) != 0) + "\n";
  const std::string err = trim_end(stderr_text());
  text += err.empty() ? "Its stderr is empty." : "Its stderr ends with:\n" + tail(err);
  return text;
}

std::string LaunchedProgram::backtrace_from_core(pid_t pid, bool dumped) const {
  // WCOREDUMP was false, so there is no core to look for.
  if (!dumped) {
    return "No core dump was written (the signal makes none, or the core size limit is 0: `ulimit -c` of the test's "
           "shell), so there is no backtrace.";
  }
  const std::string pattern = trim_end(read_file("/proc/sys/kernel/core_pattern"));
  fs::path core;
  // A pattern starting with | pipes the core to a program; only with systemd-coredump is it
  // fetched back with coredumpctl into the folder.
  if (!pattern.empty() && pattern.front() == '|') {
    // Handed to a program. systemd's collector gives its cores back; others keep them to themselves.
    core = dir_ / ("core." + std::to_string(pid));
    if (pattern.find("systemd-coredump") == std::string::npos ||
        run_with_output({"coredumpctl", "--no-pager", "dump", std::to_string(pid), "--output=" + core.string()},
                        dir_ / "coredumpctl.txt", 120s) != 0) {
      return "The core dump went to `" + pattern +
             "` (kernel.core_pattern) and could not be had from there, so there " + "is no backtrace.";
    }
  } else {
    // A relative pattern is resolved against dir_, because exec_child made it the working folder;
    // an absolute pattern replaces dir_ by the path rules of operator/.
    const bool uses_pid = trim_end(read_file("/proc/sys/kernel/core_uses_pid")) == "1";
    const fs::path wanted = fs::path(dir_) / core_file_glob(pattern.empty() ? "core" : pattern, pid, uses_pid);
    std::error_code error;
    fs::file_time_type newest{};
    // The newest matching regular file wins; the error_code makes an unreadable folder give no
    // entries instead of throwing.
    for (const auto& entry : fs::directory_iterator(wanted.parent_path(), error)) {
      if (!entry.is_regular_file() ||
          ::fnmatch(wanted.filename().c_str(), entry.path().filename().c_str(), FNM_PERIOD) != 0) {
        continue;
      }
      if (core.empty() || entry.last_write_time() > newest) {
        core = entry.path();
        newest = entry.last_write_time();
      }
    }
    if (core.empty()) {
      return "No core dump was found as " + wanted.string() + " (kernel.core_pattern `" + pattern +
             "`), so there is no backtrace.";
    }
  }
  const fs::path output = dir_ / "gdb.txt";
  // bt prints the core's current thread, the one that died, before info threads lists all threads;
  // the output stays in gdb.txt in the folder.
  const int rc = run_with_output({"gdb", "-nx", "-batch", "-q", "-ex", "set pagination off", "-ex", "set width 0",
                                  "-ex", "bt", "-ex", "info threads", options_.program.string(), core.string()},
                                 output, 120s);
  const std::string said = trim_end(without_gdb_warnings(read_file(output)));
  // Nonzero exit with no output means gdb did not run or said nothing; with some output, the text
  // is shown even when gdb failed.
  if (rc != 0 && said.empty()) {
    return "gdb could not read the core dump " + core.string() + " (is gdb installed?), so there is no backtrace.";
  }
  // 16000 chars instead of the usual 4000, so that deep stacks survive.
  return "gdb's backtrace of the thread that died (core dump " + core.string() + "), then the threads:\n" +
         tail(said, 16000);
}

// Helpers the program left behind (web engine processes) go with it. They are reparented to this process (a
// child subreaper), which reaps them, so no zombie of the group is left either.
void LaunchedProgram::sweep_group() {
  // pid_ is still set here. Repeats the group SIGKILL until kill fails because no member is left,
  // or for 5 s at most, reaping the members reparented to this process between rounds.
  const auto deadline = Clock::now() + 5s;
  while (::kill(-pid_, SIGKILL) == 0 && Clock::now() < deadline) {
    while (::waitpid(-pid_, nullptr, WNOHANG) > 0) {
    }
    std::this_thread::sleep_for(5ms);
  }
}

// Not const: it may reap and so change pid_ and exit_status_.
bool LaunchedProgram::running() { return !reap(false); }

// Polls every 10 ms; on timeout it prints the tail of stderr and returns nullopt, leaving the
// program running.
std::optional<ExitStatus> LaunchedProgram::wait_exit(Timeout timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!reap(false)) {
    if (Clock::now() >= deadline) {
      const std::string err = trim_end(stderr_text());
      std::cerr << options_.program.string() << " (pid " << pid_ << ") still runs after " << timeout.count()
                << " ms of waiting for it to end. "
                << (err.empty() ? "Its stderr is empty." : "Its stderr ends with:\n" + tail(err)) << '\n';
      return std::nullopt;
    }
    std::this_thread::sleep_for(10ms);
  }
  return exit_status_;
}

ExitStatus LaunchedProgram::stop() {
  // Not running: the last status, or a default ExitStatus when it never started.
  if (pid_ < 0) return exit_status_.value_or(ExitStatus{});
  // Set before the kill, so reap counts the resulting end as expected.
  sent_signal_ = SIGTERM;
  // If signalling the group fails, the main process alone is tried.
  if (::kill(-pid_, SIGTERM) != 0) ::kill(pid_, SIGTERM);
  if (auto status = wait_exit(options_.stop_grace)) return *status;
  std::cerr << options_.program.string() << " (pid " << pid_ << ") still ran " << options_.stop_grace.count()
            << " ms after SIGTERM; killing it\n";
  // After the grace, SIGKILL, and a blocking reap collects its end.
  sent_signal_ = SIGKILL;
  if (::kill(-pid_, SIGKILL) != 0) ::kill(pid_, SIGKILL);
  reap(true);
  return *exit_status_;
}

CdpClient LaunchedProgram::attach(const TargetPredicate& match, Timeout timeout) const {
  // Without DevTools no port was chosen, so there is nothing to attach to.
  if (!options_.devtools) throw std::runtime_error("the program was started without DevTools");
  return CdpClient::attach(port_, match, timeout);
}

std::string LaunchedProgram::stdout_text() const { return read_file(stdout_path()); }

std::string LaunchedProgram::stderr_text() const { return read_file(stderr_path()); }

}  // namespace kova::test
