#pragma once
// Child processes that die with kova. Every child is started from one spawner thread that lives
// as long as the program, and is sent its parent-death signal by the kernel when that thread
// ends, so a child never outlives kova, even when kova itself is killed. The signal is SIGKILL
// unless the start asks for another (a shell takes SIGHUP, as when its terminal goes away) or for
// none (a helper that must act after kova has ended, and then ends by itself). A
// child is held by a pidfd: a signal always reaches the process that was started, never one that
// reused its pid.
#include <signal.h>
//
// Children get an argument list, never a shell command line. Standard input, output and error are
// the null device unless the start says otherwise.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/os_error.hpp"

namespace kova::platform {

struct PtyChild;
struct PtySpawnOptions;

struct SpawnOptions {
  std::filesystem::path program;  // run as it is: no search in PATH
  std::vector<std::string> args;  // the arguments after the program's own name
  // Standard error goes to this file, created (0600) or truncated; to the null device when it is
  // not given or can't be opened. Standard input and output are always the null device.
  std::optional<std::filesystem::path> stderr_file;
  // What the child is sent when kova ends (even by SIGKILL); 0: nothing, the child outlives kova.
  int parent_death_signal = SIGKILL;
  // The child's standard input: a copy of this descriptor when given (kova keeps its own).
  int stdin_fd = -1;
  // The child leaves kova's session and process group (setsid): a signal to kova's group, or the
  // hang-up of the terminal kova was started from, does not reach it.
  bool new_session = false;
};

// A started child. Not synchronised: its owner keeps it behind a lock when threads share it.
// Destroying a child that has not been waited for kills it and waits for it.
class ChildProcess {
 public:
  // Starts the program; throws std::system_error (the OS error of the start or the exec).
  static ChildProcess spawn(const SpawnOptions& options);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // The pidfd the child is held by, readable (poll) once the child has ended; -1 once the child
  // has been given up (moved from).
  int pidfd() const { return pidfd_; }

  // The exit status when the child has ended (reaping it), none while it runs. The status is the
  // exit code, or 128 + the signal number when a signal ended it. A failed query counts as ended.
  std::optional<int> try_wait();
  bool running() { return !try_wait().has_value(); }
  // Sends SIGKILL; does nothing once the child has ended and been waited for.
  void kill();
  // Sends the signal; does nothing once the child has ended and been waited for.
  void signal(int number);
  // Blocks until the child has ended, without reaping it: its pid stays taken until wait().
  void wait_ended();
  // Waits for the child to end and answers its status (see try_wait).
  int wait();

 private:
  friend PtyChild spawn_in_pty(const PtySpawnOptions& options);
  ChildProcess(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  void release() noexcept;

  pid_t pid_ = -1;
  int pidfd_ = -1;
  std::optional<int> status_;
};

}  // namespace kova::platform
