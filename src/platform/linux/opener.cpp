#include "platform/opener.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/os_error.hpp"

extern char** environ;

namespace kova::platform {

namespace {

constexpr const char* kOpener = "xdg-open";

// The kernel's own sigaction: the C library's refuses the signals it keeps for itself, and its
// posix_spawn leaves those ignored in the child, which an exec keeps.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  std::uint64_t mask;
};

// The opener's path from PATH, found before the fork (the child must not allocate).
std::optional<std::string> find_in_path(const char* name) {
  const char* path = std::getenv("PATH");
  std::string folders = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= folders.size()) {
    const std::size_t end = std::min(folders.find(':', start), folders.size());
    std::string candidate = end > start ? folders.substr(start, end - start) : std::string(".");
    candidate.push_back('/');
    candidate.append(name);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

// In the child, between fork and exec: system calls only.
[[noreturn]] void run_child(const char* program, char* const* argv, int report) {
  KernelSigaction dfl{};
  dfl.handler = SIG_DFL;
  for (long sig = 1; sig <= 64; ++sig) ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof(std::uint64_t));
  const std::uint64_t none = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
  // Nothing of kova's but standard input, output and error crosses the exec; the report pipe is
  // closed by the exec itself.
  if (report > 3) ::syscall(SYS_close_range, 3, report - 1, 0);
  ::syscall(SYS_close_range, report + 1, ~0U, 0);
  ::execve(program, argv, environ);
  const int error = errno;
  [[maybe_unused]] const auto written = ::write(report, &error, sizeof error);
  ::_exit(127);
}

}  // namespace

std::optional<std::string> open_with_default_program(const std::string& target) {
  if (target.empty() || target.front() == '-') return "Not something that can be opened.";
  const std::optional<std::string> program = find_in_path(kOpener);
  if (!program) return os_error_text(ENOENT);
  std::vector<char*> argv = {const_cast<char*>(kOpener), const_cast<char*>(target.c_str()), nullptr};
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return os_error_text(errno);
  const pid_t pid = ::fork();
  if (pid == 0) run_child(program->c_str(), argv.data(), report[1]);
  const int fork_error = errno;
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return os_error_text(fork_error);
  }
  int exec_error = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &exec_error, sizeof exec_error);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  if (n == static_cast<ssize_t>(sizeof exec_error)) return os_error_text(exec_error);
  return std::nullopt;
}

}  // namespace kova::platform
