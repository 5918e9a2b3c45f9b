#include "terminal/sessions.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/command_error.hpp"
#include "platform/os_error.hpp"
#include "platform/pty.hpp"
#include "platform/session_watcher.hpp"

namespace kova::terminal {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// ---- Threads of sessions, counted so that the exit can wait for them ----

struct ThreadCount {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t live = 0;
};

ThreadCount& thread_count() {
  static auto* count = new ThreadCount;  // outlives every detached thread
  return *count;
}

template <class F>
void start_thread(F body) {
  auto& count = thread_count();
  {
    std::lock_guard lock(count.mutex);
    ++count.live;
  }
  try {
    std::thread([body = std::move(body)]() mutable {
      body();
      auto& c = thread_count();
      std::lock_guard lock(c.mutex);
      --c.live;
      c.changed.notify_all();
    }).detach();
  } catch (...) {
    std::lock_guard lock(count.mutex);
    --count.live;
    count.changed.notify_all();
    throw;
  }
}

bool wait_threads_until(Clock::time_point deadline) {
  auto& count = thread_count();
  std::unique_lock lock(count.mutex);
  return count.changed.wait_until(lock, deadline, [&] { return count.live == 0; });
}

// ---- The master side, shared by the session, its reader and its writer ----

class Io {
 public:
  explicit Io(platform::PtyMaster master)
      : master_(std::move(master)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (wake_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  }
  ~Io() { ::close(wake_); }
  Io(const Io&) = delete;
  Io& operator=(const Io&) = delete;

  int master() const { return master_.fd(); }
  int wake_fd() const { return wake_; }
  const platform::PtyMaster& pty() const { return master_; }
  // Tells the reader and the writer to stop (the reader reads what is left first).
  void wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(wake_, &one, sizeof one);
    woken_.store(true);
  }
  bool woken() const { return woken_.load(); }

 private:
  platform::PtyMaster master_;
  int wake_ = -1;
  std::atomic<bool> woken_{false};
};

// ---- One running shell ----

struct Session {
  Session(platform::ChildProcess child, std::shared_ptr<Io> io_in)
      : process(std::move(child)), io(std::move(io_in)), pid(process.pid()) {}
  // Released with its last reference: the output reader reads what is left and ends.
  ~Session() { io->wake(); }

  platform::ChildProcess process;  // reaped by the exit waiter under reap_mutex
  std::shared_ptr<Io> io;
  const pid_t pid;  // also the id of the shell's session
  std::mutex reap_mutex;
  bool reaped = false;  // once true, the pid may belong to someone else
};

// ---- The input queue: unbounded, first in first out ----

class InputQueue {
 public:
  bool push(std::string bytes) {
    std::lock_guard lock(mutex_);
    if (!receiver_alive_) return false;
    items_.push_back(std::move(bytes));
    changed_.notify_one();
    return true;
  }
  // The next buffer; nothing once every sender is gone and the queue is empty.
  std::optional<std::string> pop() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !items_.empty() || senders_ == 0; });
    if (items_.empty()) return std::nullopt;
    std::string out = std::move(items_.front());
    items_.pop_front();
    return out;
  }
  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }
  void drop_sender() {
    std::lock_guard lock(mutex_);
    --senders_;
    changed_.notify_all();
  }
  void close_receiver() {
    std::lock_guard lock(mutex_);
    receiver_alive_ = false;
    items_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> items_;
  std::size_t senders_ = 0;
  bool receiver_alive_ = true;
};

// The sending end; the writer ends when the last copy of it is gone.
class Sender {
 public:
  explicit Sender(std::shared_ptr<InputQueue> queue) : queue_(std::move(queue)) { queue_->add_sender(); }
  ~Sender() { queue_->drop_sender(); }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  bool send(std::string bytes) const { return queue_->push(std::move(bytes)); }

 private:
  std::shared_ptr<InputQueue> queue_;
};

// ---- The two maps ----

struct Sessions {
  std::mutex mutex;
  std::map<std::uint64_t, std::shared_ptr<Session>> map;
};
struct Senders {
  std::mutex mutex;
  std::map<std::uint64_t, std::shared_ptr<Sender>> map;
};

Sessions& terminal_sessions() {
  static auto* sessions = new Sessions;
  return *sessions;
}
Senders& terminal_input_senders() {
  static auto* senders = new Senders;
  return *senders;
}

std::atomic<std::uint64_t> next_session_id{1};

std::shared_ptr<Session> find_session(std::uint64_t id) {
  auto& sessions = terminal_sessions();
  std::lock_guard lock(sessions.mutex);
  auto it = sessions.map.find(id);
  return it == sessions.map.end() ? nullptr : it->second;
}

// ---- Ending a session's processes ----

// Hangs up every process of the shell's session, then kills those still there after the grace,
// until none remains. Works only while the shell is not reaped: its pid (the session's id) can't
// be taken by another process until then. No lock is held while waiting.
void end_session_processes(Session& session) {
  const auto give_up = Clock::now() + 10s;
  int signal = SIGHUP;
  for (;;) {
    {
      std::lock_guard lock(session.reap_mutex);
      if (session.reaped) return;
      if (platform::signal_session(session.pid, signal) == 0) return;
      // A stopped job takes its hang-up once it runs again.
      if (signal == SIGHUP) platform::signal_session(session.pid, SIGCONT);
    }
    const auto until = Clock::now() + (signal == SIGHUP ? kHangupGrace : 50ms);
    while (Clock::now() < until) {
      std::this_thread::sleep_for(15ms);
      std::lock_guard lock(session.reap_mutex);
      if (session.reaped || platform::session_members(session.pid).empty()) return;
    }
    if (Clock::now() > give_up) return;
    signal = SIGKILL;
  }
}

// ---- The threads of a session ----

void send_output(fw::Channel& output, const std::uint8_t* data, std::size_t size) {
  try {
    output.send_bytes(fw::Bytes(data, data + size));  // a failed send is ignored
  } catch (const std::exception&) {
  }
}

// Reads what is readable now, without waiting.
void drain(const Io& io, fw::Channel& output, std::vector<std::uint8_t>& buffer) {
  for (;;) {
    const ssize_t n = ::read(io.master(), buffer.data(), buffer.size());
    if (n > 0) {
      send_output(output, buffer.data(), static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return;
    }
  }
}

// What one turn of the reader took from the terminal.
struct Filled {
  std::size_t size = 0;
  bool ended = false;
};

// Fills the buffer with what the terminal holds now, without waiting: a terminal hands out at
// most one line-discipline buffer (4 KiB) per read, so one message takes several reads while
// output streams in.
Filled fill(int master, std::vector<std::uint8_t>& buffer) {
  Filled got;
  while (got.size < buffer.size()) {
    const ssize_t n = ::read(master, buffer.data() + got.size, buffer.size() - got.size);
    if (n > 0) {
      got.size += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      got.ended = !(n < 0 && errno == EAGAIN);
      break;
    }
  }
  return got;
}

void output_reader(std::shared_ptr<Io> io, std::shared_ptr<fw::Channel> output) {
  std::vector<std::uint8_t> buffer(kReadChunk);
  for (;;) {
    // Flow control: nothing is read while the page has more than the window still to take.
    while (!io->woken() && output->unacknowledged() > kOutputWindow)
      output->wait_unacknowledged_below(kOutputWindow, 50ms);
    if (io->woken()) break;
    pollfd fds[2] = {{io->master(), POLLIN, 0}, {io->wake_fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    const Filled got = fill(io->master(), buffer);
    if (got.size > 0) send_output(*output, buffer.data(), got.size);
    if (got.ended) return;  // end of the terminal: every slave descriptor is closed (EIO)
  }
  drain(*io, *output, buffer);
}

// Writes the whole buffer; false when the terminal can't take it (or the session is stopping).
bool write_all(const Io& io, const std::string& bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = ::write(io.master(), bytes.data() + at, bytes.size() - at);
    if (n > 0) {
      at += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return false;
    pollfd fds[2] = {{io.master(), POLLOUT, 0}, {io.wake_fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return false;
    if (fds[1].revents != 0) return false;
  }
  return true;
}

// Holds the master side only: the session's release (or its reaped shell) wakes a write that
// waits for the terminal to take input.
void input_writer(std::shared_ptr<InputQueue> queue, std::shared_ptr<Io> io) {
  while (std::optional<std::string> bytes = queue->pop()) {
    if (!write_all(*io, *bytes)) break;
  }
  queue->close_receiver();  // the next send is refused, and its sender removed
}

void exit_waiter(std::shared_ptr<Session> session, std::uint64_t id, SessionIdCell cell,
                 std::function<void(std::uint64_t)> on_exit) {
  session->process.wait_ended();
  // What the shell left running in its session (background jobs) ends with it.
  end_session_processes(*session);
  // Before the reap: until then the session's id can't name another process.
  platform::forget_terminal_session(session->pid);
  {
    std::lock_guard lock(session->reap_mutex);
    session->process.wait();
    session->reaped = true;
  }
  // No input reaches a shell that has ended: a writer waiting for the terminal to take some (a
  // process outside the session may hold the terminal open with its input unread) stops now.
  session->io->wake();
  {
    auto& sessions = terminal_sessions();
    std::lock_guard lock(sessions.mutex);
    sessions.map.erase(id);
  }
  std::shared_ptr<Sender> sender;
  {
    auto& senders = terminal_input_senders();
    std::lock_guard lock(senders.mutex);
    if (auto it = senders.map.find(id); it != senders.map.end()) {
      sender = std::move(it->second);
      senders.map.erase(it);
    }
  }
  sender.reset();   // outside the lock
  session.reset();  // the last reference releases the session (or the writer's does, later)
  if (on_exit) {
    try {
      on_exit(cell ? cell->load() : 0);
    } catch (const std::exception&) {
      // A failed post leaves the tab open without a shell.
    }
  }
}

// Has the session hung up by the watcher should kova end without ending it. A watcher that can't
// be had is said once; the shell still runs, and the kernel still hangs it up.
void watch_session(pid_t session) {
  try {
    platform::watch_terminal_session(session);
  } catch (const std::system_error& e) {
    static std::atomic<bool> said{false};
    if (!said.exchange(true))
      std::fprintf(stderr, "Terminal sessions: %s; should kova be killed, jobs of its terminals may live on.\n",
                   e.what());
  }
}

std::string start_error(const std::string& line, int code) {
  return "Couldn't start " + line + ": " + platform::os_error_text(code);
}

std::vector<std::string> shell_environment() {
  std::vector<std::string> env = platform::startup_environment();
  platform::set_environment_value(env, "TERM", "xterm-256color");
  platform::set_environment_value(env, "COLORTERM", "truecolor");
  return env;
}

std::optional<std::filesystem::path> usable_directory(const std::optional<std::string>& directory) {
  if (!directory || directory->empty()) return std::nullopt;
  std::error_code ec;
  if (!std::filesystem::is_directory(*directory, ec)) return std::nullopt;
  return std::filesystem::path(*directory);
}

}  // namespace

std::uint16_t clamp_size(std::uint16_t value) {
  if (value < 2) return 2;
  if (value > 1000) return 1000;
  return value;
}

std::uint64_t start_terminal(StartRequest request) {
  const std::string& line = request.command_line;
  const std::optional<std::vector<std::string>> words = platform::split_command_line(line);
  if (!words || words->empty()) throw CommandError(start_error(line, EINVAL));

  platform::PtySpawnOptions options;
  options.environment = shell_environment();
  try {
    const std::string path = platform::environment_value(options.environment, "PATH").value_or("/usr/bin:/bin");
    options.program = platform::find_program(words->front(), path);
  } catch (const std::system_error& e) {
    throw CommandError(start_error(line, e.code().value()));
  }
  options.argv = *words;
  options.directory = usable_directory(request.directory);
  options.size = {clamp_size(request.cols), clamp_size(request.rows)};
  // When kova itself is killed the shell is hung up, as by a closed terminal window (a killed
  // shell would leave its jobs running); the session watcher hangs up every process group of the
  // session too, since a shell does not always pass the hang-up on.
  options.parent_death_signal = SIGHUP;

  std::optional<platform::PtyChild> child;
  std::shared_ptr<Io> io;
  try {
    child.emplace(platform::spawn_in_pty(options));
    io = std::make_shared<Io>(std::move(child->master));
  } catch (const platform::PtyError& e) {
    if (e.stage == platform::PtyError::Stage::Start) throw CommandError(start_error(line, e.code().value()));
    throw CommandError("Couldn't create the pseudo console (" + platform::os_error_text(e.code().value()) + ")");
  } catch (const std::system_error& e) {
    // The shell may have started: it is killed and reaped by its ChildProcess going away.
    throw CommandError("Couldn't create the pseudo console (" + platform::os_error_text(e.code().value()) + ")");
  }

  watch_session(child->process.pid());
  const std::uint64_t id = next_session_id.fetch_add(1);
  auto session = std::make_shared<Session>(std::move(child->process), io);
  {
    auto& sessions = terminal_sessions();
    std::lock_guard lock(sessions.mutex);
    sessions.map.emplace(id, session);
  }
  start_thread([io, output = request.output] { output_reader(io, output); });
  start_thread([session, id, cell = request.id_cell, on_exit = std::move(request.on_exit)]() mutable {
    exit_waiter(std::move(session), id, std::move(cell), std::move(on_exit));
  });
  return id;
}

void write_terminal_input(std::uint64_t id, std::string bytes) {
  std::shared_ptr<Session> session = find_session(id);
  if (!session) return;
  std::shared_ptr<Sender> sender;
  {
    auto& senders = terminal_input_senders();
    std::lock_guard senders_lock(senders.mutex);
    {
      auto& sessions = terminal_sessions();
      std::lock_guard sessions_lock(sessions.mutex);
      if (!sessions.map.contains(id)) return;
    }
    auto it = senders.map.find(id);
    if (it == senders.map.end()) {
      auto queue = std::make_shared<InputQueue>();
      auto fresh = std::make_shared<Sender>(queue);
      start_thread([queue, io = session->io] { input_writer(queue, io); });
      it = senders.map.emplace(id, std::move(fresh)).first;
    }
    sender = it->second;
  }
  if (!sender->send(std::move(bytes))) {
    // The writer has ended (the terminal refused a write): the next write starts a new one.
    auto& senders = terminal_input_senders();
    std::lock_guard lock(senders.mutex);
    if (auto it = senders.map.find(id); it != senders.map.end() && it->second == sender) senders.map.erase(it);
  }
}

void resize_terminal(std::uint64_t id, std::uint16_t cols, std::uint16_t rows) {
  auto& sessions = terminal_sessions();
  std::lock_guard lock(sessions.mutex);
  auto it = sessions.map.find(id);
  if (it == sessions.map.end()) return;
  it->second->io->pty().resize({clamp_size(cols), clamp_size(rows)});
}

void kill_terminal(std::uint64_t id) {
  std::shared_ptr<Session> session = find_session(id);
  if (!session) return;
  start_thread([session] { end_session_processes(*session); });
}

void kill_all_terminals() {
  std::vector<std::shared_ptr<Session>> all;
  {
    auto& sessions = terminal_sessions();
    std::lock_guard lock(sessions.mutex);
    for (const auto& [id, session] : sessions.map) all.push_back(session);
  }
  for (const auto& session : all) {
    try {
      start_thread([session] { end_session_processes(*session); });
    } catch (const std::exception&) {
    }
  }
  if (wait_threads_until(Clock::now() + kHangupGrace + 2s)) return;
  // Something holds on: the masters go, so every reader and writer ends.
  for (const auto& session : all) session->io->wake();
  all.clear();
  wait_threads_until(Clock::now() + 2s);
}

std::optional<pid_t> terminal_pid(std::uint64_t id) {
  std::shared_ptr<Session> session = find_session(id);
  if (!session) return std::nullopt;
  return session->pid;
}

std::size_t terminal_count() {
  auto& sessions = terminal_sessions();
  std::lock_guard lock(sessions.mutex);
  return sessions.map.size();
}

std::size_t live_terminal_threads() {
  auto& count = thread_count();
  std::lock_guard lock(count.mutex);
  return count.live;
}

std::uint64_t peek_next_session_id() { return next_session_id.load(); }

}  // namespace kova::terminal
