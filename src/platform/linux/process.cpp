#include "platform/process.hpp"
#include "platform/pty.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <utility>

extern char** environ;

namespace kova::platform {

namespace {

[[noreturn]] void throw_os_error(int code, const std::string& what) {
  throw std::system_error(code, std::generic_category(), what);
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Moves a descriptor to 3 or above, so that the child's dup2 onto 0, 1 and 2 never overwrites
// another of its descriptors before using it.
Fd above_stdio(Fd fd) {
  if (fd.get() < 0 || fd.get() > 2) return fd;
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) throw_os_error(errno, "couldn't move a descriptor");
  return Fd(moved);
}

Fd open_null() {
  Fd fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (fd.get() < 0) throw_os_error(errno, "couldn't open /dev/null");
  return above_stdio(std::move(fd));
}

Fd open_stderr_file(const SpawnOptions& options, const Fd& null_fd) {
  if (options.stderr_file) {
    Fd fd(::open(options.stderr_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() >= 0) return above_stdio(std::move(fd));
  }
  Fd copy(::fcntl(null_fd.get(), F_DUPFD_CLOEXEC, 3));
  if (copy.get() < 0) throw_os_error(errno, "couldn't duplicate /dev/null");
  return copy;
}

// Everything the child needs, made before the clone: after it the child may only make system calls.
struct ChildSetup {
  std::string program;  // the file to execute
  std::vector<std::string> argv_text;
  std::vector<char*> argv;
  Fd null_fd;
  Fd stdin_fd;  // standard input when set; else the null device
  Fd stderr_fd;
  bool new_session = false;
  Fd error_read;   // the parent's end: the child writes its errno here when exec fails
  Fd error_write;  // close-on-exec, so a successful exec closes it
  pid_t parent = -1;
  int death_signal = SIGKILL;  // the parent-death signal
  // A shell in a pseudo terminal: a session of its own whose controlling terminal is this slave,
  // opened by name in the child (kova never holds a slave descriptor), in that folder, with that
  // environment, and every signal disposition back to its default.
  std::string pty_slave;
  std::string directory;
  std::vector<std::string> env_text;
  std::vector<char*> envp;
};

// The error pipe of a start: the child writes its errno there when anything fails before exec.
void make_error_pipe(ChildSetup& setup) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw_os_error(errno, "couldn't make a pipe");
  setup.error_read = Fd(pipe_fds[0]);
  setup.error_write = above_stdio(Fd(pipe_fds[1]));
}

ChildSetup prepare(const SpawnOptions& options) {
  ChildSetup setup;
  setup.program = options.program.string();
  setup.argv_text.push_back(options.program.string());
  setup.argv_text.insert(setup.argv_text.end(), options.args.begin(), options.args.end());
  for (auto& arg : setup.argv_text) setup.argv.push_back(arg.data());
  setup.argv.push_back(nullptr);
  setup.null_fd = open_null();
  if (options.stdin_fd >= 0) {
    setup.stdin_fd = Fd(::fcntl(options.stdin_fd, F_DUPFD_CLOEXEC, 3));
    if (setup.stdin_fd.get() < 0) throw_os_error(errno, "couldn't duplicate the child's input");
  }
  setup.stderr_fd = open_stderr_file(options, setup.null_fd);
  setup.new_session = options.new_session;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw_os_error(errno, "couldn't make a pipe");
  setup.error_read = Fd(pipe_fds[0]);
  setup.error_write = above_stdio(Fd(pipe_fds[1]));
  setup.parent = ::getpid();
  setup.death_signal = options.parent_death_signal;
  return setup;
}

[[noreturn]] void child_fail(int write_fd, int code) {
  [[maybe_unused]] const auto written = ::write(write_fd, &code, sizeof code);
  ::_exit(127);
}

// In the child of a shell: a new session, the slave as its controlling terminal and as standard
// input, output and error, and the starting folder (staying where kova is when it can't be used).
void enter_pty(const ChildSetup& setup, int report) {
  if (::setsid() < 0) child_fail(report, errno);
  const int slave = ::open(setup.pty_slave.c_str(), O_RDWR);
  if (slave < 0) child_fail(report, errno);
  if (::ioctl(slave, TIOCSCTTY, 0) != 0) child_fail(report, errno);
  for (int target = 0; target <= 2; ++target)
    if (::dup2(slave, target) < 0) child_fail(report, errno);
  if (slave > 2) ::close(slave);
  if (!setup.directory.empty() && ::chdir(setup.directory.c_str()) != 0) {
    // The folder went away since it was checked: the shell starts where kova is.
  }
}

// Runs in the new child: system calls only, no allocation, no locks. The child may share the
// parent's memory until it execs (see vfork_child), so it runs none of kova's signal handlers:
// it starts with every signal blocked (the spawner thread blocks them all), puts every disposition
// back to its default (kova's engine ignores SIGPIPE, and kova catches a few signals; the table of
// dispositions is the child's own), and only then lets signals through.
[[noreturn]] void run_child(const ChildSetup& setup) {
  const int report = setup.error_write.get();
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int number = 1; number < NSIG; ++number)
    if (number != SIGKILL && number != SIGSTOP) ::sigaction(number, &dfl, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (::prctl(PR_SET_PDEATHSIG, setup.death_signal) != 0) child_fail(report, errno);
  // The parent may have died before the line above: then no signal would ever come.
  if (::getppid() != setup.parent) ::_exit(127);
  if (!setup.pty_slave.empty()) {
    enter_pty(setup, report);
  } else {
    if (setup.new_session && ::setsid() < 0) child_fail(report, errno);
    const int input = setup.stdin_fd.get() >= 0 ? setup.stdin_fd.get() : setup.null_fd.get();
    if (::dup2(input, 0) < 0 || ::dup2(setup.null_fd.get(), 1) < 0 || ::dup2(setup.stderr_fd.get(), 2) < 0)
      child_fail(report, errno);
  }
  // Nothing else of kova's crosses the exec.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execve(setup.program.c_str(), setup.argv.data(), setup.envp.empty() ? environ : setup.envp.data());
  child_fail(report, errno);
}

// The layout of clone3's argument (its first version).
struct CloneArgs {
  std::uint64_t flags, pidfd, child_tid, parent_tid, exit_signal, stack, stack_size, tls;
};

struct Started {
  pid_t pid = -1;
  int pidfd = -1;
  int error = 0;
};

[[maybe_unused]] int child_entry(void* setup) { run_child(*static_cast<const ChildSetup*>(setup)); }

// The child shares kova's memory on a small stack of its own and the spawner thread waits until
// it has exec'd (or failed): nothing of the parent's page tables is copied, which costs tens of
// milliseconds for a process of kova's size. The pidfd is made in the same step. Answers
// nullopt where the kernel refuses this kind of clone.
std::optional<Started> vfork_child(const ChildSetup& setup, std::span<std::byte> stack) {
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer's interceptors cannot follow a child onto a stack of its own.
  (void)setup;
  (void)stack;
  return std::nullopt;
#else
  Started started;
  const int pid = ::clone(child_entry, stack.data() + stack.size(), CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD,
                          const_cast<ChildSetup*>(&setup), &started.pidfd);
  if (pid > 0) {
    started.pid = pid;
    return started;
  }
  if (errno == EINVAL || errno == ENOSYS || errno == EPERM) return std::nullopt;
  started.error = errno;
  return started;
#endif
}

// Clones with a pidfd made in the same step; falls back to fork and pidfd_open where clone3 is
// not allowed (the unreaped child keeps its pid until we wait for it, so the pidfd is its own).
Started clone_child(const ChildSetup& setup) {
  Started started;
  CloneArgs args{};
  args.flags = CLONE_PIDFD;
  args.pidfd = reinterpret_cast<std::uint64_t>(&started.pidfd);
  args.exit_signal = SIGCHLD;
  long rc = ::syscall(SYS_clone3, &args, sizeof args);
  if (rc == 0) run_child(setup);
  if (rc > 0) {
    started.pid = static_cast<pid_t>(rc);
    return started;
  }
  if (errno != ENOSYS && errno != EPERM) {
    started.error = errno;
    return started;
  }
  rc = ::fork();
  if (rc == 0) run_child(setup);
  if (rc < 0) {
    started.error = errno;
    return started;
  }
  started.pid = static_cast<pid_t>(rc);
  started.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, started.pid, 0));
  if (started.pidfd < 0) {
    started.error = errno;
    ::kill(started.pid, SIGKILL);
    ::waitpid(started.pid, nullptr, 0);
    started.pid = -1;
  } else {
    ::fcntl(started.pidfd, F_SETFD, FD_CLOEXEC);
  }
  return started;
}

// The thread that starts every child. The kernel's parent-death signal follows the thread that
// forked, so this thread lives as long as the process: it is never joined and never destroyed.
class Spawner {
 public:
  // The spawner of this process (a forked copy of kova gets one of its own).
  static Spawner& instance() {
    static auto* guard = new std::mutex;
    static Spawner* spawner = nullptr;
    static pid_t owner = -1;
    std::lock_guard lock(*guard);
    if (!spawner || owner != ::getpid()) {
      spawner = new Spawner;  // deliberately never freed, like the thread it owns
      owner = ::getpid();
    }
    return *spawner;
  }

  Started start(const ChildSetup& setup) {
    Request request{&setup};
    std::unique_lock lock(mutex_);
    queue_.push_back(&request);
    wake_.notify_all();
    done_.wait(lock, [&] { return request.done; });
    return request.result;
  }

 private:
  struct Request {
    const ChildSetup* setup;
    Started result{};
    bool done = false;
  };

  Spawner() {
    std::thread([this] {
      // No signal handler of kova's ever runs on this thread, so none can run in a child that
      // still shares its memory before the child has reset them.
      sigset_t all;
      ::sigfillset(&all);
      ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
      loop();
    }).detach();
  }

  [[noreturn]] void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return !queue_.empty(); });
      Request* request = queue_.front();
      queue_.pop_front();
      std::optional<Started> started = vfork_child(*request->setup, stack_);
      request->result = started ? *started : clone_child(*request->setup);
      request->done = true;
      done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<Request*> queue_;
  // The stack of the child between its start and its exec: one child at a time uses it.
  alignas(64) std::array<std::byte, 64 * 1024> stack_{};
};

int status_of(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return info.si_status;
  return 128 + info.si_status;
}

// The exec's outcome: 0 once the child runs the program, else its errno.
int read_exec_error(const Fd& error_read) {
  int code = 0;
  for (;;) {
    const ssize_t n = ::read(error_read.get(), &code, sizeof code);
    if (n < 0 && errno == EINTR) continue;
    return n == static_cast<ssize_t>(sizeof code) ? code : 0;
  }
}

}  // namespace

ChildProcess ChildProcess::spawn(const SpawnOptions& options) {
  ChildSetup setup = prepare(options);
  const Started started = Spawner::instance().start(setup);
  if (started.pid < 0) throw_os_error(started.error, "couldn't start " + options.program.string());
  ChildProcess child(started.pid, started.pidfd);
  setup.error_write.reset();
  if (const int code = read_exec_error(setup.error_read); code != 0) {
    child.wait();
    throw_os_error(code, "couldn't run " + options.program.string());
  }
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      status_(std::exchange(other.status_, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() noexcept {
  if (pidfd_ < 0) return;
  if (!status_) {
    kill();
    wait();
  }
  ::close(pidfd_);
  pidfd_ = -1;
}

std::optional<int> ChildProcess::try_wait() {
  if (status_ || pidfd_ < 0) return status_ ? status_ : std::optional<int>(-1);
  siginfo_t info{};
  if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG) != 0) {
    if (errno == EINTR) return std::nullopt;
    status_ = -1;
    return status_;
  }
  if (info.si_pid == 0) return std::nullopt;
  status_ = status_of(info);
  return status_;
}

void ChildProcess::kill() {
  if (pidfd_ < 0 || status_) return;
  ::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
}

int ChildProcess::wait() {
  if (status_) return *status_;
  if (pidfd_ < 0) return -1;
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info, WEXITED);
  } while (rc != 0 && errno == EINTR);
  status_ = rc == 0 ? status_of(info) : -1;
  return *status_;
}

void ChildProcess::signal(int number) {
  if (pidfd_ < 0 || status_) return;
  ::syscall(SYS_pidfd_send_signal, pidfd_, number, nullptr, 0);
}

void ChildProcess::wait_ended() {
  if (status_ || pidfd_ < 0) return;
  siginfo_t info{};
  while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info, WEXITED | WNOWAIT) != 0 &&
         errno == EINTR) {
  }
}

// ---- Pseudo terminals ----

PtyMaster::PtyMaster(PtyMaster&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

PtyMaster& PtyMaster::operator=(PtyMaster&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

PtyMaster::~PtyMaster() {
  if (fd_ >= 0) ::close(fd_);
}

void PtyMaster::resize(PtySize size) const {
  struct winsize ws {};
  ws.ws_col = size.cols;
  ws.ws_row = size.rows;
  ::ioctl(fd_, TIOCSWINSZ, &ws);
}

namespace {

[[noreturn]] void throw_pty_error(int code) {
  throw PtyError(PtyError::Stage::Pty, code, "couldn't create a pseudo terminal");
}

// A new master, its slave unlocked and named, at the size asked for.
PtyMaster open_master(PtySize size, std::string& slave_name) {
  PtyMaster master(::open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
  if (master.fd() < 0) throw_pty_error(errno);
  if (::unlockpt(master.fd()) != 0) throw_pty_error(errno);
  char name[128];
  if (const int rc = ::ptsname_r(master.fd(), name, sizeof name); rc != 0) throw_pty_error(rc);
  slave_name = name;
  master.resize(size);
  return master;
}

}  // namespace

PtyChild spawn_in_pty(const PtySpawnOptions& options) {
  ChildSetup setup;
  PtyMaster master = open_master(options.size, setup.pty_slave);
  setup.program = options.program.string();
  setup.argv_text = options.argv;
  if (setup.argv_text.empty()) setup.argv_text.push_back(setup.program);
  for (auto& arg : setup.argv_text) setup.argv.push_back(arg.data());
  setup.argv.push_back(nullptr);
  setup.env_text = options.environment;
  for (auto& entry : setup.env_text) setup.envp.push_back(entry.data());
  setup.envp.push_back(nullptr);
  if (options.directory) setup.directory = options.directory->string();
  try {
    make_error_pipe(setup);
  } catch (const std::system_error& e) {
    throw_pty_error(e.code().value());
  }
  setup.parent = ::getpid();
  setup.death_signal = options.parent_death_signal;

  const Started started = Spawner::instance().start(setup);
  if (started.pid < 0) throw PtyError(PtyError::Stage::Start, started.error, "couldn't start " + setup.program);
  ChildProcess child(started.pid, started.pidfd);
  setup.error_write.reset();
  if (const int code = read_exec_error(setup.error_read); code != 0) {
    child.wait();
    throw PtyError(PtyError::Stage::Start, code, "couldn't run " + setup.program);
  }
  return PtyChild{std::move(child), std::move(master)};
}

}  // namespace kova::platform
