#include "core/relay.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>
#include <string>
#include <system_error>
#include <vector>

#include "platform/socket_owner.hpp"

namespace kova::net {

namespace {

using Clock = std::chrono::steady_clock;

// How long accepting rests after it failed for want of descriptors or memory: the connection
// stays queued, so trying again at once would fail the same way.
constexpr auto kAcceptRest = std::chrono::milliseconds(100);
// Rounds of reading and writing one direction does per wake-up before the others get theirs.
constexpr int kRoundsPerTurn = 8;

[[noreturn]] void throw_errno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

void no_delay(int fd) {
  // Each side's small writes (a SOCKS exchange, a TLS handshake) go on at once.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// A direction that has carried this many bytes carries the rest by splice().
constexpr std::size_t kSpliceAfter = 1 << 20;

// One direction of a connection: what was taken from its source and not yet written to its
// destination. The first bytes go through the loop's buffer (a connection's requests and answers
// are mostly small); a direction that has carried kSpliceAfter bytes, a download, goes on through
// a pipe of its own (splice: the kernel moves the bytes, no copy passes through the relay), unless
// no pipe can be had (no descriptors to spare).
struct Direction {
  Socket pipe_read, pipe_write;
  std::size_t piped = 0;  // bytes in the pipe
  std::size_t carried = 0;
  bool no_pipe = false;
  std::string pending;   // the buffer's bytes
  std::size_t sent = 0;  // of pending
  bool ended = false;    // the source has ended
  // The buffer's bytes wait for the source's first bytes, to go on with them in one write.
  bool held = false;
  bool shut = false;  // the destination's writing side has been shut down after it
  bool idle() const { return piped == 0 && sent == pending.size(); }
};

// What a read's or a write's result means for a direction: bytes went, try again at once
// (EINTR, or the source has just ended), nothing more for now, or the pair fails.
enum class Step { Bytes, Again, Later, Failed };

Step step_of(ssize_t n) {
  if (n > 0) return Step::Bytes;
  if (n == 0 || errno == EINTR) return Step::Again;
  return errno == EAGAIN || errno == EWOULDBLOCK ? Step::Later : Step::Failed;
}

// A read's result; a source that has ended marks the direction.
Step read_step(ssize_t got, Direction& d) {
  if (got == 0) d.ended = true;
  return step_of(got);
}

struct Pair;
struct RouteWatch;
// What an epoll event names: one socket of a pair, a route's end, the listener or the wake-up.
struct Tag {
  Pair* pair = nullptr;
  RouteWatch* watch = nullptr;
};

// A route whose process's end closes its connections, while some use it: its descriptor is in the
// epoll set.
struct RouteWatch {
  std::shared_ptr<const RelayRoute> route;
  std::size_t pairs = 0;
  Tag tag{nullptr, this};
};

enum class Stage {
  Connecting,  // to the route's port; the client is not read
  LoggingIn,   // the far end has the route's login; the client's greeting is read here
  Relaying,
};

constexpr std::string_view kLoginAnswer{"\x05\x02\x01\x00", 4};  // user/password; accepted

// The greeting and the user/password request in one; the client's request goes on behind them.
std::string login_message(const SocksLogin& login) {
  std::string message{'\x05', '\x01', '\x02', '\x01', static_cast<char>(login.username.size())};
  message += login.username;
  message.push_back(static_cast<char>(login.password.size()));
  message += login.password;
  return message;
}

enum Voice : int { kSilent, kSpoken, kEvicted };

// A connection of kova's own user that has sent nothing yet, as the accepting thread counts it.
struct Silent {
  Pair* pair;
  int fd;  // the client's: open while the entry is listed (its worker takes it out first)
  Clock::time_point accepted;
};

struct Pair {
  Socket client;    // accepted on the relay's port
  Socket upstream;  // to the route's port
  std::shared_ptr<const RelayRoute> route;
  RouteWatch* watch = nullptr;  // the route's, when its end is watched
  Stage stage = Stage::Connecting;
  bool closed = false;
  // While the client has sent nothing: its place among the silent ones (guarded by the shared
  // mutex: the accepting thread takes it out when it closes the connection as one too many).
  std::optional<std::list<Silent>::iterator> silent;
  // Whether the client has spoken, as its worker and the accepting thread agree on it: the worker
  // takes none of the client's bytes before it has claimed them here, and the accepting thread
  // shuts the client's socket down as a silent one too many (or one past its time) only while none
  // are claimed; the worker closes the pair then.
  std::atomic<int> voice{kSilent};
  bool may_be_silent = true;                        // the worker's: the connection may still be listed as silent
  std::list<std::unique_ptr<Pair>>::iterator self;  // its place among its worker's pairs
  std::string greeting;                             // the client's, as far as it came (LoggingIn)
  bool greeted = false;                             // the client's greeting is whole
  std::string answer;                               // the far end's answer to the login, as far as it came
  bool logging_in = false;                          // that answer is still to come
  Direction up;                                     // client to upstream
  Direction down;                                   // upstream to client
  std::uint32_t client_events = 0;
  std::uint32_t upstream_events = 0;
  // A side whose peer has hung up is no longer watched (its hang-up would be reported again and
  // again while the other side is slow); what it left unread is still read as the other side's
  // events come.
  bool client_hung_up = false;
  bool upstream_hung_up = false;
  Tag client_tag{this};
  Tag upstream_tag{this};
};

// The connections the accepting thread has handed to a worker and the worker hasn't taken yet.
struct Inbox {
  Socket wake;  // an eventfd, written when the first of them comes
  std::mutex mutex;
  std::vector<std::unique_ptr<Pair>> arrived;  // guarded by mutex
};

// The processors this process may run on (a process held to some by its affinity runs on those
// alone).
unsigned usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return std::thread::hardware_concurrency();
  return static_cast<unsigned>(CPU_COUNT(&set));
}

void block_pipe_signal() {
  // A write into a socket whose peer has gone fails with EPIPE; splice() would also raise
  // SIGPIPE, which stays blocked (and pending) on the relay's threads.
  sigset_t pipe_signal;
  ::sigemptyset(&pipe_signal);
  ::sigaddset(&pipe_signal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
}

}  // namespace

struct RelayShared {
  std::mutex mutex;
  std::list<Silent> silent;                     // oldest first; guarded by mutex
  std::vector<std::unique_ptr<Inbox>> inboxes;  // one per worker
};

// A worker: carries the bytes of the connections handed to it.
class RelayLoop {
 public:
  RelayLoop(Relay& relay, Inbox& inbox) : relay_(relay), inbox_(inbox) {}
  void run();

 private:
  void take_arrived();
  void start_pair(Pair& pair);
  void finish_connect(Pair& pair);
  void log_in(Pair& pair);
  bool read_greeting(Pair& pair);
  bool read_login_answer(Pair& pair);
  enum class Claim { Read, Wait, Evicted };
  Claim claim_spoken(Pair& pair);
  void serve(Pair& pair);
  bool pump(int source, int destination, Direction& direction);
  bool copy(int source, int destination, Direction& direction);
  bool take_held(int source, Direction& direction);
  static bool flush(int destination, Direction& direction);
  void update(Pair& pair);
  void watch(int fd, std::uint32_t& registered, std::uint32_t wanted, Tag* tag);
  void close(Pair& pair);
  void spoke(Pair& pair);
  void watch_route_end(Pair& pair);
  void route_ended(RouteWatch& watch);

  Relay& relay_;
  Inbox& inbox_;
  int epoll_ = -1;
  std::list<std::unique_ptr<Pair>> pairs_;
  std::list<RouteWatch> watches_;
  std::vector<std::list<std::unique_ptr<Pair>>::iterator> ended_;
  std::vector<char> scratch_ = std::vector<char>(Relay::kBacklogLimit);  // for copy()
  Tag inbox_tag_;
  Tag wake_tag_;
};

// The accepting thread: asks who connects, keeps the bound on the silent connections and hands
// each of kova's own to a worker, in turn.
class RelayAcceptor {
 public:
  explicit RelayAcceptor(Relay& relay) : relay_(relay), shared_(*relay.shared_) {}
  void run();

 private:
  void accept_all();
  void hand_off(std::unique_ptr<Pair> pair);
  void keep_silent_within_bounds(Clock::time_point now);
  int next_timeout(Clock::time_point now);
  void listen_again_if_rested();

  Relay& relay_;
  RelayShared& shared_;
  int epoll_ = -1;
  platform::SocketDiagnostics diagnostics_;
  std::size_t next_worker_ = 0;
  bool listening_ = true;
  Clock::time_point rest_until_{};
};

void RelayLoop::watch(int fd, std::uint32_t& registered, std::uint32_t wanted, Tag* tag) {
  if (registered == wanted) return;
  epoll_event e{};
  e.events = wanted;
  e.data.ptr = tag;
  ::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &e);
  registered = wanted;
}

void RelayLoop::update(Pair& pair) {
  if (pair.stage == Stage::Connecting) return;
  const auto wanted = [](const Direction& in, const Direction& out) {
    std::uint32_t events = 0;
    if (!in.ended && (in.idle() || in.held)) events |= EPOLLIN;
    if (!out.idle() && !out.held) events |= EPOLLOUT;
    return events;
  };
  if (!pair.client_hung_up) watch(pair.client.fd(), pair.client_events, wanted(pair.up, pair.down), &pair.client_tag);
  if (!pair.upstream_hung_up)
    watch(pair.upstream.fd(), pair.upstream_events, wanted(pair.down, pair.up), &pair.upstream_tag);
}

void RelayLoop::close(Pair& pair) {
  if (pair.closed) return;
  pair.closed = true;
  spoke(pair);  // no longer among the silent ones
  if (pair.watch && --pair.watch->pairs == 0) {
    std::shared_ptr<const RelayRoute> current;
    {
      std::lock_guard lock(relay_.mutex_);
      current = relay_.route_;
    }
    // A watch of a route that is no longer given to new connections goes with its last one.
    if (pair.watch->route != current) route_ended(*pair.watch);
  }
  pair.watch = nullptr;
  // Out of the epoll set before they are closed: closing a descriptor takes a socket out only once
  // no other descriptor holds it, and a child being started (between its fork and its exec) holds
  // a copy of each; its events would then name the pair after it has gone. The pair itself goes
  // once this round of events is over, as a later event of the round may still name it.
  for (const Socket* socket : {&pair.client, &pair.upstream}) {
    if (socket->valid()) ::epoll_ctl(epoll_, EPOLL_CTL_DEL, socket->fd(), nullptr);
  }
  pair.client.reset();
  pair.upstream.reset();
  ended_.push_back(pair.self);
}

// Sends what the direction holds in its buffer; false when the destination failed.
bool RelayLoop::flush(int destination, Direction& d) {
  while (d.sent < d.pending.size()) {
    const ssize_t n =
        ::send(destination, d.pending.data() + d.sent, d.pending.size() - d.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    switch (step_of(n)) {
      case Step::Bytes:
        d.sent += static_cast<std::size_t>(n);
        break;
      case Step::Again:
        break;
      case Step::Later:
        return true;
      case Step::Failed:
        return false;
    }
  }
  d.pending.clear();
  d.sent = 0;
  return true;
}

// Puts the source's first bytes behind the buffer's held ones; false when the source ended or
// failed before it sent any (the pair ends: the held bytes were waiting for them).
bool RelayLoop::take_held(int source, Direction& d) {
  const ssize_t got = ::recv(source, scratch_.data(), scratch_.size(), MSG_DONTWAIT);
  const Step step = read_step(got, d);
  if (step == Step::Bytes) {
    d.pending.append(scratch_.data(), static_cast<std::size_t>(got));
    d.carried += static_cast<std::size_t>(got);
    d.held = false;
  }
  return step == Step::Bytes || (step != Step::Failed && !d.ended);
}

// Moves what the source has to the destination; false when either failed (the pair ends).
bool RelayLoop::pump(int source, int destination, Direction& d) {
  if (!d.pipe_read.valid() && !d.no_pipe && d.carried >= kSpliceAfter && d.sent == d.pending.size()) {
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
      d.pipe_read = Socket(fds[0]);
      d.pipe_write = Socket(fds[1]);
      ::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(Relay::kBacklogLimit));  // a smaller pipe still works
    } else {
      d.no_pipe = true;
    }
  }
  if (!d.pipe_read.valid()) return copy(source, destination, d);
  for (int round = 0; round < kRoundsPerTurn; ++round) {
    while (d.piped > 0) {
      const ssize_t n =
          ::splice(d.pipe_read.fd(), nullptr, destination, nullptr, d.piped, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      const Step step = step_of(n);
      if (step == Step::Later) return true;
      if (step == Step::Failed || n == 0) return false;
      if (step == Step::Bytes) d.piped -= static_cast<std::size_t>(n);
    }
    if (d.ended) {
      if (!d.shut) ::shutdown(destination, SHUT_WR);
      d.shut = true;
      return true;
    }
    const ssize_t got =
        ::splice(source, nullptr, d.pipe_write.fd(), nullptr, Relay::kBacklogLimit, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    switch (read_step(got, d)) {
      case Step::Bytes:
        d.piped += static_cast<std::size_t>(got);
        break;
      case Step::Again:
        break;
      case Step::Later:
        return true;
      case Step::Failed:
        return false;
    }
  }
  return true;
}

// The same through the loop's buffer; ends its turn once the direction may take to a pipe.
bool RelayLoop::copy(int source, int destination, Direction& d) {
  for (int round = 0; round < kRoundsPerTurn; ++round) {
    if (d.held) {
      if (!take_held(source, d)) return false;
      if (d.held) return true;  // the source has sent nothing yet
    }
    if (!flush(destination, d)) return false;
    if (!d.idle()) return true;  // the destination is full
    if (d.ended) {
      if (!d.shut) ::shutdown(destination, SHUT_WR);
      d.shut = true;
      return true;
    }
    const ssize_t got = ::recv(source, scratch_.data(), scratch_.size(), MSG_DONTWAIT);
    switch (read_step(got, d)) {
      case Step::Bytes:
        break;
      case Step::Again:
        continue;
      case Step::Later:
        return true;
      case Step::Failed:
        return false;
    }
    const auto size = static_cast<std::size_t>(got);
    d.carried += size;
    ssize_t written = ::send(destination, scratch_.data(), size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (step_of(written) == Step::Failed) return false;
    if (written < 0) written = 0;
    if (static_cast<std::size_t>(written) < size) {
      // The destination is full: the rest waits for it, and the source isn't read meanwhile.
      d.pending.assign(scratch_.data() + written, size - static_cast<std::size_t>(written));
      return true;
    }
    if (d.carried >= kSpliceAfter && !d.no_pipe) return pump(source, destination, d);
  }
  return true;
}

// Whether the client's bytes may be taken: they may once the client has sent some (or ended) and
// its worker has claimed that before the accepting thread shut it down as a silent one.
RelayLoop::Claim RelayLoop::claim_spoken(Pair& pair) {
  if (!pair.may_be_silent) return Claim::Read;
  char byte;
  const ssize_t n = ::recv(pair.client.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Claim::Wait;
  int silent = kSilent;
  if (!pair.voice.compare_exchange_strong(silent, kSpoken, std::memory_order_acq_rel) && silent == kEvicted)
    return Claim::Evicted;
  spoke(pair);
  return Claim::Read;
}

void RelayLoop::serve(Pair& pair) {
  const Claim claim = claim_spoken(pair);
  if (claim == Claim::Evicted) {
    close(pair);
    return;
  }
  bool going = claim == Claim::Wait || pump(pair.client.fd(), pair.upstream.fd(), pair.up);
  if (going && pair.logging_in) {
    // The far end's answers to the login come first, and go no further; the client's greeting
    // has had its answer.
    going = flush(pair.client.fd(), pair.down) && read_login_answer(pair);
    if (going && pair.answer.size() == kLoginAnswer.size()) pair.logging_in = false;
  }
  if (!going || (!pair.logging_in && !pump(pair.upstream.fd(), pair.client.fd(), pair.down))) {
    close(pair);
    return;
  }
  if (pair.up.carried > 0 || pair.up.ended) spoke(pair);
  if (pair.up.shut && pair.down.shut) {
    close(pair);
    return;
  }
  update(pair);
}

// What reading a message of a known length came to.
enum class Fill { Whole, Later, Failed };

// Reads from the socket until `into` holds `whole` bytes, and no byte more: Later when the rest
// hasn't come yet, Failed when the source ended first or failed.
Fill fill(int fd, std::string& into, std::size_t whole) {
  while (into.size() < whole) {
    char buffer[256];
    const ssize_t got = ::recv(fd, buffer, std::min(sizeof buffer, whole - into.size()), MSG_DONTWAIT);
    switch (step_of(got)) {
      case Step::Bytes:
        into.append(buffer, static_cast<std::size_t>(got));
        break;
      case Step::Again:
        if (got == 0) return Fill::Failed;
        break;
      case Step::Later:
        return Fill::Later;
      case Step::Failed:
        return Fill::Failed;
    }
  }
  return Fill::Whole;
}

// Reads the client's greeting (version 5, the number of methods, the methods) and no byte more.
// False when the pair ends: a greeting of another protocol, or one without the method that needs
// no authentication (answered as a SOCKS5 server answers it: no acceptable method).
bool RelayLoop::read_greeting(Pair& pair) {
  while (!pair.greeted) {
    const bool head = pair.greeting.size() < 2;  // the version and the number of methods
    const std::size_t whole = head ? 2 : 2 + static_cast<std::size_t>(static_cast<unsigned char>(pair.greeting[1]));
    const Fill filled = fill(pair.client.fd(), pair.greeting, whole);
    if (!pair.greeting.empty()) spoke(pair);
    if (filled != Fill::Whole) return filled == Fill::Later;
    if (head) continue;  // the methods follow
    if (pair.greeting[0] != '\x05') return false;
    if (pair.greeting.find('\x00', 2) == std::string::npos) {
      ::send(pair.client.fd(), "\x05\xFF", 2, MSG_NOSIGNAL | MSG_DONTWAIT);
      return false;
    }
    pair.greeted = true;
  }
  return true;
}

// Reads the far end's answers to the login and no byte more. False when the pair ends: the far
// end refused the login, or ended.
bool RelayLoop::read_login_answer(Pair& pair) {
  const Fill filled = fill(pair.upstream.fd(), pair.answer, kLoginAnswer.size());
  return filled != Fill::Failed && kLoginAnswer.starts_with(pair.answer);
}

void RelayLoop::log_in(Pair& pair) {
  const Claim claim = claim_spoken(pair);
  if (claim == Claim::Evicted || (claim == Claim::Read && !read_greeting(pair))) {
    close(pair);
    return;
  }
  if (pair.greeted) {
    // The client's greeting is answered at once; its request goes on with the login, in one write,
    // and the far end's answers to the login are taken out of what comes back.
    pair.stage = Stage::Relaying;
    pair.down.pending.assign("\x05\x00", 2);
    serve(pair);
    return;
  }
  watch(pair.client.fd(), pair.client_events, EPOLLIN, &pair.client_tag);
  watch(pair.upstream.fd(), pair.upstream_events, 0, &pair.upstream_tag);  // a hang-up is still reported
}

void RelayLoop::finish_connect(Pair& pair) {
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(pair.upstream.fd(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
    close(pair);
    return;
  }
  // Connected: nothing has been read from either side yet.
  if (pair.route->admits && !pair.route->admits(true)) {
    close(pair);
    return;
  }
  if (pair.route->login) {
    pair.stage = Stage::LoggingIn;
    pair.logging_in = true;
    // The greeting and the login wait for the client's request: the far end gets the three in one
    // write (a SOCKS5 server reads them one after the other from what has come) and answers them
    // in one turn.
    pair.up.pending = login_message(*pair.route->login);
    pair.up.held = true;
    pair.route.reset();
    log_in(pair);
    return;
  }
  pair.stage = Stage::Relaying;
  pair.route.reset();
  serve(pair);
}

void RelayLoop::watch_route_end(Pair& pair) {
  if (!pair.route->ended) return;
  auto it = std::find_if(watches_.begin(), watches_.end(),
                         [&](const RouteWatch& w) { return w.route == pair.route && w.route; });
  if (it == watches_.end()) {
    RouteWatch& added = watches_.emplace_back();
    added.route = pair.route;
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.ptr = &added.tag;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, pair.route->ended->fd(), &e);
    it = std::prev(watches_.end());
  }
  pair.watch = &*it;
  ++it->pairs;
}

void RelayLoop::route_ended(RouteWatch& watch) {
  if (!watch.route) return;
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, watch.route->ended->fd(), nullptr);
  watch.route.reset();  // erased once this round of events is over
  for (const auto& each : pairs_) {
    Pair& pair = *each;
    if (pair.watch != &watch) continue;
    pair.watch = nullptr;
    close(pair);
  }
}

void RelayLoop::start_pair(Pair& pair) {
  const std::shared_ptr<const RelayRoute>& route = pair.route;
  // Closed unread: one silent connection too many already, or a far end refused.
  if (pair.voice.load(std::memory_order_acquire) == kEvicted || (route->admits && !route->admits(false))) {
    close(pair);
    return;
  }
  Socket upstream(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!upstream.valid()) {
    close(pair);
    return;
  }
  no_delay(upstream.fd());  // the client's socket has it from the listener
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(kLoopback);
  a.sin_port = htons(route->port);
  int rc = ::connect(upstream.fd(), reinterpret_cast<const sockaddr*>(&a), sizeof a);
  if (rc != 0 && errno != EINPROGRESS) {
    close(pair);
    return;
  }
  if (rc != 0) {
    // On loopback the handshake is mostly over by now: no round through the loop for it then.
    pollfd done{upstream.fd(), POLLOUT, 0};
    if (::poll(&done, 1, 0) == 1) rc = 0;
  }

  pair.upstream = std::move(upstream);
  watch_route_end(pair);
  // The client is not read until the far end has been let through; a hang-up is still reported.
  epoll_event e{};
  e.events = 0;
  e.data.ptr = &pair.client_tag;
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, pair.client.fd(), &e);
  e.events = EPOLLOUT;
  e.data.ptr = &pair.upstream_tag;
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, pair.upstream.fd(), &e);
  pair.upstream_events = EPOLLOUT;
  if (rc == 0) finish_connect(pair);
}

void RelayLoop::spoke(Pair& pair) {
  if (!pair.may_be_silent) return;
  pair.may_be_silent = false;
  RelayShared& shared = *relay_.shared_;
  std::lock_guard lock(shared.mutex);
  if (!pair.silent) return;  // the accepting thread has taken it out already
  shared.silent.erase(*pair.silent);
  pair.silent.reset();
}

void RelayLoop::take_arrived() {
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t n = ::read(inbox_.wake.fd(), &count, sizeof count);
  std::vector<std::unique_ptr<Pair>> arrived;
  {
    std::lock_guard lock(inbox_.mutex);
    arrived.swap(inbox_.arrived);
  }
  for (auto& each : arrived) {
    Pair& pair = *pairs_.emplace_back(std::move(each));
    pair.self = std::prev(pairs_.end());
    start_pair(pair);
  }
}

void RelayLoop::run() {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0) return;
  const Socket epoll_owner(epoll_);
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.ptr = &inbox_tag_;
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, inbox_.wake.fd(), &e);
  e.data.ptr = &wake_tag_;
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, relay_.wake_workers_.fd(), &e);

  epoll_event events[64];
  for (;;) {
    const int n = ::epoll_wait(epoll_, events, 64, -1);
    if (n < 0 && errno != EINTR) return;
    for (int i = 0; i < n; ++i) {
      auto* tag = static_cast<Tag*>(events[i].data.ptr);
      if (tag == &wake_tag_) return;  // stopping: the accepting thread has ended
      if (tag == &inbox_tag_) {
        take_arrived();
        continue;
      }
      if (tag->watch) {
        route_ended(*tag->watch);
        continue;
      }
      Pair& pair = *tag->pair;
      if (pair.closed) continue;
      if ((events[i].events & EPOLLERR) != 0 || pair.voice.load(std::memory_order_acquire) == kEvicted) {
        close(pair);  // reset, or a silent one too many: nothing more goes either way
        continue;
      }
      if (pair.stage == Stage::Connecting) {
        if (tag == &pair.upstream_tag) {
          finish_connect(pair);
        } else {
          close(pair);  // the client hung up before its far end was let through
        }
        continue;
      }
      if (pair.stage == Stage::LoggingIn) {
        if ((events[i].events & EPOLLHUP) != 0) {
          close(pair);  // a side that can neither send nor take anything more
        } else {
          log_in(pair);
        }
        continue;
      }
      if ((events[i].events & EPOLLHUP) != 0) {
        const bool client = tag == &pair.client_tag;
        (client ? pair.client_hung_up : pair.upstream_hung_up) = true;
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, client ? pair.client.fd() : pair.upstream.fd(), nullptr);
      }
      serve(pair);
      // Both sides hung up: no event will come for the pair again.
      if (!pair.closed && pair.client_hung_up && pair.upstream_hung_up) close(pair);
    }
    for (const auto& it : ended_) pairs_.erase(it);
    ended_.clear();
    watches_.remove_if([](const RouteWatch& w) { return !w.route; });
  }
}

// Shuts down the silent connections that are over the bound (the oldest first) or past the time
// for their first byte; their workers close them. A connection whose first bytes are waiting
// unread (its far end was not let through yet, or is still being logged into) has spoken. The
// shared mutex is held.
void RelayAcceptor::keep_silent_within_bounds(Clock::time_point now) {
  while (!shared_.silent.empty()) {
    const Silent oldest = shared_.silent.front();
    if (shared_.silent.size() <= relay_.limits_.silent && now - oldest.accepted < relay_.limits_.first_byte) return;
    shared_.silent.pop_front();
    oldest.pair->silent.reset();
    int waiting = 0;
    if (::ioctl(oldest.fd, FIONREAD, &waiting) == 0 && waiting > 0) continue;
    int silent = kSilent;
    if (!oldest.pair->voice.compare_exchange_strong(silent, kEvicted, std::memory_order_acq_rel)) continue;  // spoken
    ::shutdown(oldest.fd, SHUT_RDWR);  // the worker hears of it
  }
}

int RelayAcceptor::next_timeout(Clock::time_point now) {
  std::optional<Clock::time_point> next;
  if (!listening_) next = rest_until_;
  {
    std::lock_guard lock(shared_.mutex);
    if (!shared_.silent.empty()) {
      const auto due = shared_.silent.front().accepted + relay_.limits_.first_byte;
      if (!next || due < *next) next = due;
    }
  }
  if (!next) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

void RelayAcceptor::hand_off(std::unique_ptr<Pair> pair) {
  Inbox& inbox = *shared_.inboxes[next_worker_];
  next_worker_ = (next_worker_ + 1) % shared_.inboxes.size();
  bool first = false;
  {
    std::lock_guard lock(inbox.mutex);
    first = inbox.arrived.empty();
    inbox.arrived.push_back(std::move(pair));
  }
  // The worker takes all that has come once it wakes: one wake-up for them.
  if (!first) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(inbox.wake.fd(), &one, sizeof one);
}

void RelayAcceptor::accept_all() {
  for (;;) {
    const int fd = ::accept4(relay_.listener_.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      // Out of descriptors or memory: rest, without the listener in the set.
      ::epoll_ctl(epoll_, EPOLL_CTL_DEL, relay_.listener_.fd(), nullptr);
      listening_ = false;
      rest_until_ = Clock::now() + kAcceptRest;
      return;
    }
    Socket client(fd);
    // Another user's connection is closed at once: nothing read or sent, and it counts for nothing.
    if (!platform::peer_is_own_user(diagnostics_, fd)) continue;
    std::shared_ptr<const RelayRoute> route;
    {
      std::lock_guard lock(relay_.mutex_);
      route = relay_.route_;
    }
    if (!route) continue;  // closed unread
    auto pair = std::make_unique<Pair>();
    pair->client = std::move(client);
    pair->route = std::move(route);
    const auto now = Clock::now();
    {
      std::lock_guard lock(shared_.mutex);
      pair->silent = shared_.silent.insert(shared_.silent.end(), Silent{pair.get(), fd, now});
      keep_silent_within_bounds(now);
    }
    hand_off(std::move(pair));
  }
}

void RelayAcceptor::listen_again_if_rested() {
  if (listening_ || Clock::now() < rest_until_) return;
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.u64 = 0;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, relay_.listener_.fd(), &e) == 0) listening_ = true;
}

void RelayAcceptor::run() {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0) return;
  const Socket epoll_owner(epoll_);
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.u64 = 0;  // the listener
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, relay_.listener_.fd(), &e);
  e.data.u64 = 1;  // the wake-up
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, relay_.wake_.fd(), &e);

  epoll_event events[2];
  for (;;) {
    const int n = ::epoll_wait(epoll_, events, 2, next_timeout(Clock::now()));
    if (n < 0 && errno != EINTR) return;
    for (int i = 0; i < n; ++i) {
      if (events[i].data.u64 == 1) {
        std::lock_guard lock(relay_.mutex_);
        if (relay_.stopping_) return;
      } else {
        accept_all();
      }
    }
    {
      std::lock_guard lock(shared_.mutex);
      keep_silent_within_bounds(Clock::now());
    }
    listen_again_if_rested();
  }
}

Relay::Relay(Listener listener, RelayLimits limits)
    : listener_(std::move(listener.socket)), port_(listener.port), limits_(limits) {
  const auto wake = [] {
    Socket fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!fd.valid()) throw_errno("eventfd");
    return fd;
  };
  wake_ = wake();
  wake_workers_ = wake();
  // A connection gone before accept() must not block the loop.
  const int flags = ::fcntl(listener_.fd(), F_GETFL);
  if (flags < 0 || ::fcntl(listener_.fd(), F_SETFL, flags | O_NONBLOCK) != 0) throw_errno("fcntl");
  no_delay(listener_.fd());  // accepted sockets take it over
  shared_ = std::make_unique<RelayShared>();
  const unsigned workers = std::clamp(usable_processors(), 1U, 4U);
  for (unsigned i = 0; i < workers; ++i) {
    auto inbox = std::make_unique<Inbox>();
    inbox->wake = wake();
    shared_->inboxes.push_back(std::move(inbox));
  }
  for (const auto& inbox : shared_->inboxes) {
    workers_.emplace_back([this, &inbox = *inbox] {
      block_pipe_signal();
      RelayLoop loop(*this, inbox);
      loop.run();
    });
  }
  acceptor_ = std::thread([this] {
    block_pipe_signal();
    RelayAcceptor acceptor(*this);
    acceptor.run();
  });
}

Relay::~Relay() { stop(); }

void Relay::set_route(std::optional<RelayRoute> route) {
  std::shared_ptr<const RelayRoute> next;
  if (route) next = std::make_shared<const RelayRoute>(std::move(*route));
  std::lock_guard lock(mutex_);
  route_ = std::move(next);
}

void Relay::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  // The accepting thread ends first: once it has, no silent connection is touched but by its
  // worker.
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_.fd(), &one, sizeof one);
  if (acceptor_.joinable()) acceptor_.join();
  n = ::write(wake_workers_.fd(), &one, sizeof one);
  for (auto& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
  listener_.reset();
}

}  // namespace kova::net
