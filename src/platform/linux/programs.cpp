/*
 * Finds programs on PATH and runs them as child processes, keeping only their error output, or
 * starts a file through pkexec and a helper. run_program forks, puts the null device on the
 * child's input and pipes on its output and error, and uses a close-on-exec report pipe so the
 * parent learns of a failed exec from the errno the child writes. start_elevated reads the
 * helper's standard output to tell a started file from a refusal or a failure. Between fork and
 * exec each child makes only system calls.
 */
#include "platform/programs.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/os_error.hpp"

extern char** environ;

namespace kova::platform {

namespace {

struct Pipe {
  int read = -1;
  int write = -1;
};

// Both ends are close-on-exec, so no program started later inherits them; the child's dup2 copies
// onto descriptors 0 to 2 don't carry the flag and survive exec.
bool make_pipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  p = {fds[0], fds[1]};
  return true;
}

// Sets fd to -1 after closing, so a second call does nothing and error paths can close every end
// without tracking which were opened.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Lowers CAP_MKNOD everywhere a program run next could get it from. Only system calls: this runs
// between fork and exec.
void drop_device_node_capability() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) == 0) {
    const unsigned bit = 1u << CAP_MKNOD;  // CAP_MKNOD < 32: the first word
    data[0].effective &= ~bit;
    data[0].permitted &= ~bit;
    data[0].inheritable &= ~bit;
    ::syscall(SYS_capset, &header, data);
  }
  ::prctl(PR_CAPBSET_DROP, CAP_MKNOD, 0, 0, 0);
}

// Gives a shell-style code: exit(3) gives 3, death by signal 9 gives 137, and any other status
// gives -1.
int status_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Retries waitpid on EINTR; any other failure gives -1, the same value as an unrecognised status.
int wait_child(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status_code(status);
}

// The pointers borrow from program and args, which must stay alive until execve has used them; the
// final null ends the list as execve needs.
std::vector<char*> argv_of(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// c_str() would cut such an argument at its first NUL, so the caller refuses it instead.
bool has_nul(const std::vector<std::string>& args) {
  for (const std::string& a : args)
    if (a.find('\0') != std::string::npos) return true;
  return false;
}

}  // namespace

namespace {

// A regular file that may be run (a folder of that name is passed over, as a shell does).
bool executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

// A name holding a slash is checked as given. Otherwise each PATH entry is tried in order, an
// empty entry meaning the current folder, with a fixed list when PATH is unset: PATH "/opt:" tries
// "/opt/name", then "./name".
std::optional<std::string> find_program(const std::string& name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    if (executable_file(name)) return name;
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  const std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t at = 0;
  // "<=" keeps a trailing empty entry after the last colon in the search.
  while (at <= dirs.size()) {
    std::size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(at, end - at);
    at = end + 1;
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + name;
    if (executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

// Standard output is read and discarded; only standard error is kept. When exec fails, exit_code
// is 127 and start_error names the errno the child reported.
ProgramRun run_program(const std::string& name, const std::vector<std::string>& args, RunOptions options) {
  ProgramRun run;
  const auto program = find_program(name);
  if (!program) {
    run.start_error = "program not found";
    return run;
  }
  if (has_nul(args)) {
    run.start_error = os_error_text(EINVAL);
    return run;
  }
  Pipe out, err, report;
  if (!make_pipe(out) || !make_pipe(err) || !make_pipe(report)) {
    run.start_error = os_error_text(errno);
    // close_fd skips -1, so every end can be closed whichever pipe failed.
    close_fd(out.read), close_fd(out.write), close_fd(err.read), close_fd(err.write);
    close_fd(report.read), close_fd(report.write);
    return run;
  }
  // Built before fork so the child has nothing to allocate.
  std::vector<char*> argv = argv_of(*program, args);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The child: only system calls until exec. A failed exec reports its errno on the report
    // pipe (which closes by itself on a successful exec).
    const int null_in = ::open("/dev/null", O_RDONLY);
    if (null_in < 0 || ::dup2(null_in, 0) < 0 || ::dup2(out.write, 1) < 0 || ::dup2(err.write, 2) < 0) {
      const int e = errno;
      (void)!::write(report.write, &e, sizeof e);
      ::_exit(127);
    }
    if (options.without_device_nodes) drop_device_node_capability();
    ::execve(argv[0], argv.data(), environ);
    const int e = errno;
    (void)!::write(report.write, &e, sizeof e);
    ::_exit(127);
  }
  // Saved before close_fd, whose close calls may change errno.
  const int fork_error = errno;
  // Without closing the parent's write ends, reads on the three pipes would never reach end of
  // file.
  close_fd(out.write), close_fd(err.write), close_fd(report.write);
  if (pid < 0) {
    close_fd(out.read), close_fd(err.read), close_fd(report.read);
    run.start_error = os_error_text(fork_error);
    return run;
  }
  int exec_error = 0;
  ssize_t got = 0;
  // Blocks until the exec succeeds (the close-on-exec write end closes and read returns 0) or the
  // child writes its errno (sizeof exec_error bytes).
  while ((got = ::read(report.read, &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
  }
  close_fd(report.read);
  // Both outputs to their end, so the program never stalls on a full pipe.
  char buffer[65536];
  pollfd fds[2] = {{out.read, POLLIN, 0}, {err.read, POLLIN, 0}};
  int open_count = 2;
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (pollfd& p : fds) {
      if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(p.fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(p.fd);
        p.fd = -1;
        --open_count;
        continue;
      }
      // Bytes from standard output land in buffer and are dropped.
      if (p.fd == err.read) run.error_output.append(buffer, static_cast<std::size_t>(n));
    }
  }
  for (pollfd& p : fds)
    if (p.fd >= 0) ::close(p.fd);
  // The child is reaped only after both of its streams have ended.
  run.exit_code = wait_child(pid);
  // A full errno on the report pipe means the program never ran.
  if (got == static_cast<ssize_t>(sizeof exec_error))
    run.start_error = exec_error == ENOENT ? "program not found" : os_error_text(exec_error);
  return run;
}

// Runs pkexec with the helper, folder, DISPLAY, XAUTHORITY (empty when unset) and the file; the
// helper's standard output is a pipe, its input and error the null device.
ElevatedStart start_elevated(const std::string& helper, const std::string& file, const std::string& folder) {
  ElevatedStart result;
  const auto pkexec = find_program("pkexec");
  if (!pkexec) {
    result.code = ENOENT;
    return result;
  }
  const char* display = std::getenv("DISPLAY");
  const char* xauthority = std::getenv("XAUTHORITY");
  const std::vector<std::string> args = {helper, folder, display ? display : "", xauthority ? xauthority : "", file};
  if (has_nul(args)) {
    result.code = EINVAL;
    return result;
  }
  Pipe signal_pipe;
  if (!make_pipe(signal_pipe)) {
    result.code = errno;
    return result;
  }
  std::vector<char*> argv = argv_of(*pkexec, args);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null_fd = ::open("/dev/null", O_RDWR);
    // A setup failure exits with the errno kept to seven bits.
    if (null_fd < 0 || ::dup2(null_fd, 0) < 0 || ::dup2(signal_pipe.write, 1) < 0 || ::dup2(null_fd, 2) < 0)
      ::_exit(errno & 0x7f);
    ::execve(argv[0], argv.data(), environ);
    ::_exit(errno == ENOENT ? 127 : 126);
  }
  const int fork_error = errno;
  close_fd(signal_pipe.write);
  if (pid < 0) {
    close_fd(signal_pipe.read);
    result.code = fork_error;
    return result;
  }
  // "k": the helper runs with the rights asked for and is about to start the file; after it, the
  // end of the pipe means the file started (the helper's copy closes on exec), a further byte
  // that the start failed.
  std::string seen;
  char buffer[64];
  // Collects bytes until end of file, which comes once every holder of the write end has closed it
  // or exited.
  for (;;) {
    const ssize_t n = ::read(signal_pipe.read, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    seen.append(buffer, static_cast<std::size_t>(n));
  }
  close_fd(signal_pipe.read);
  // Exactly "k": the file runs and may run long, so reaping is handed to a detached thread instead
  // of waiting here.
  if (seen == "k") {
    result.outcome = ElevatedStart::Outcome::Started;
    std::thread([pid] { wait_child(pid); }).detach();  // reaps the program whenever it ends
    return result;
  }
  const int code = wait_child(pid);
  // No byte at all and exit 126 or 127 count as Refused; 127 and 126 are also what this child
  // exits with when execve fails.
  if (seen.empty() && (code == 126 || code == 127)) {
    result.outcome = ElevatedStart::Outcome::Refused;
    return result;
  }
  // Any other case, such as "ke" or an unexpected exit, reports the child's status code.
  result.outcome = ElevatedStart::Outcome::Failed;
  result.code = code;
  return result;
}

}  // namespace kova::platform
