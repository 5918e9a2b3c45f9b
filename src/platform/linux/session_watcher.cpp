#include "platform/session_watcher.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/process_table.hpp"

namespace kova::platform {

namespace {

[[noreturn]] void throw_os_error(int code, const std::string& what) {
  throw std::system_error(code, std::generic_category(), what);
}

// How long the destructor waits for the helper to finish its hang-ups before it kills it.
constexpr std::chrono::seconds kHelperFinish{5};

}  // namespace

std::unique_ptr<SessionWatcher> SessionWatcher::start(const std::filesystem::path& helper) {
  int pair[2];
  // Close-on-exec: no other child of kova may hold kova's end, or the helper would never see it
  // close.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
    throw_os_error(errno, "couldn't make the session watcher's socket");
  SpawnOptions options;
  options.program = helper;
  options.parent_death_signal = 0;
  options.stdin_fd = pair[1];
  options.new_session = true;
  try {
    ChildProcess child = ChildProcess::spawn(options);
    ::close(pair[1]);
    // Only kova writes; the helper reads.
    ::shutdown(pair[0], SHUT_RD);
    return std::unique_ptr<SessionWatcher>(new SessionWatcher(std::move(child), pair[0]));
  } catch (...) {
    ::close(pair[0]);
    ::close(pair[1]);
    throw;
  }
}

std::optional<int> SessionWatcher::close(std::chrono::milliseconds wait) {
  std::lock_guard lock(mutex_);
  if (socket_ >= 0) ::close(std::exchange(socket_, -1));
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (const std::optional<int> status = helper_.try_wait()) return status;
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  helper_.kill();
  helper_.wait();
  return std::nullopt;
}

SessionWatcher::~SessionWatcher() { close(kHelperFinish); }

void SessionWatcher::tell(const std::string& line) {
  std::lock_guard lock(mutex_);
  if (socket_ < 0) throw_os_error(EPIPE, "the session watcher was closed");
  std::size_t at = 0;
  while (at < line.size()) {
    // Never waits: the helper reads all the time, and one that doesn't has stopped working.
    const ssize_t n = ::send(socket_, line.data() + at, line.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      at += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      throw_os_error(n < 0 ? errno : EPIPE, "couldn't reach the session watcher");
    }
  }
}

void SessionWatcher::watch(pid_t session) {
  // kova has not reaped the leader: the pid is still that process's.
  const std::optional<std::uint64_t> start = process_start_ticks(session);
  if (!start) throw_os_error(errno ? errno : ESRCH, "couldn't read the session leader's start time");
  watch(session, *start);
}

void SessionWatcher::watch(pid_t session, std::uint64_t leader_start_ticks) {
  tell("+" + std::to_string(session) + " " + std::to_string(leader_start_ticks) + "\n");
}

bool SessionWatcher::running() {
  std::lock_guard lock(mutex_);
  return helper_.running();
}

void SessionWatcher::forget(pid_t session) {
  try {
    tell("-" + std::to_string(session) + "\n");
  } catch (const std::system_error&) {
    // A helper that has ended holds nothing to forget.
  }
}

// ---- The watcher of this process's terminal sessions ----

namespace {

struct TerminalWatcher {
  std::mutex mutex;
  std::filesystem::path helper;
  std::unique_ptr<SessionWatcher> watcher;
  std::map<pid_t, std::uint64_t> sessions;  // what the watcher was told: session -> leader's start
};

TerminalWatcher& terminal_watcher() {
  // Never destroyed: at kova's end the kernel closes the socket, which is the helper's signal.
  static auto* state = new TerminalWatcher;
  return *state;
}

}  // namespace

void set_session_watcher_helper(const std::filesystem::path& helper) {
  auto& state = terminal_watcher();
  std::lock_guard lock(state.mutex);
  state.helper = helper;
}

void watch_terminal_session(pid_t session) {
  auto& state = terminal_watcher();
  std::lock_guard lock(state.mutex);
  if (state.helper.empty()) return;
  // kova has not reaped the leader: the pid is still that process's.
  const std::optional<std::uint64_t> start = process_start_ticks(session);
  if (!start) throw_os_error(errno ? errno : ESRCH, "couldn't read the session leader's start time");
  state.sessions[session] = *start;
  if (state.watcher && !state.watcher->running()) state.watcher.reset();
  if (state.watcher) {
    state.watcher->watch(session, *start);
    return;
  }
  state.watcher = SessionWatcher::start(state.helper);
  for (const auto& [id, ticks] : state.sessions) state.watcher->watch(id, ticks);
}

void forget_terminal_session(pid_t session) {
  auto& state = terminal_watcher();
  std::lock_guard lock(state.mutex);
  state.sessions.erase(session);
  if (state.watcher) state.watcher->forget(session);
}

std::optional<pid_t> session_watcher_pid() {
  auto& state = terminal_watcher();
  std::lock_guard lock(state.mutex);
  if (!state.watcher) return std::nullopt;
  return state.watcher->pid();
}

}  // namespace kova::platform
