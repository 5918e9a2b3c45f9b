#pragma once
// The hang-up of terminal sessions when kova ends without ending them itself (killed, crashed).
// A shell hung up by the kernel may meet the end of its terminal's input first and end without
// passing the hang-up on to its jobs, and a shell without job control never passes it on. So a
// small helper (kova-hangup, beside the program file) is told each session while it lives, and
// when kova has gone it hangs up every process group of those sessions itself (SIGHUP, then
// SIGCONT so that a stopped job takes it), and ends. A process that ignores the hang-up, or has
// left the session, lives on.
//
// The helper is started with the first session, with no parent-death signal and in a session of
// its own (a signal to kova's process group, or the hang-up of the terminal kova runs in, does not
// reach it), its standard input a socket from kova: the end of that input is kova's end. A
// session is named by its leader's pid and start time (the helper leaves a session alone whose
// leader's pid now names another process), and is forgotten before kova reaps its leader, so that
// its pid is never taken by another process while the helper still holds it.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/process.hpp"

namespace kova::platform {

class SessionWatcher {
 public:
  // Starts the helper; throws std::system_error.
  static std::unique_ptr<SessionWatcher> start(const std::filesystem::path& helper);
  // As kova's end: kova's end of the socket closes, the helper hangs up what it was told and ends.
  // Waits that long for it; answers its exit status, or none when it had to be killed.
  std::optional<int> close(std::chrono::milliseconds wait);
  ~SessionWatcher();  // close, waiting up to 5 s
  SessionWatcher(const SessionWatcher&) = delete;
  SessionWatcher& operator=(const SessionWatcher&) = delete;

  // A session whose leader kova started and has not reaped. Throws std::system_error when the
  // leader can't be read or the helper can't be told (it has ended).
  void watch(pid_t session);
  // The same with the leader's start time given (clock ticks after boot, as /proc shows it).
  void watch(pid_t session, std::uint64_t leader_start_ticks);
  // Before the leader is reaped. Errors are ignored.
  void forget(pid_t session);
  pid_t pid() const { return helper_.pid(); }
  // False once the helper has ended (and been reaped).
  bool running();

 private:
  SessionWatcher(ChildProcess helper, int socket) : helper_(std::move(helper)), socket_(socket) {}
  void tell(const std::string& line);

  std::mutex mutex_;
  ChildProcess helper_;
  int socket_ = -1;
};

// The watcher of this process's terminal sessions, started with the first watched session.
// Until a helper is set (kova sets the one beside its program file) sessions are not watched.
void set_session_watcher_helper(const std::filesystem::path& helper);
// Throws std::system_error when the helper can't be started or told. A helper that has ended is
// started again with the next session, and told every session still watched.
void watch_terminal_session(pid_t session);
void forget_terminal_session(pid_t session);
// The helper's pid while it runs (for tests).
std::optional<pid_t> session_watcher_pid();

}  // namespace kova::platform
