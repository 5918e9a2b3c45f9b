#include "tunnel/watchdog.hpp"

#include <cmath>
#include <cstdlib>
#include <utility>

#include "build_config.hpp"
#include "tunnel/port_check.hpp"
#include "tunnel/wireproxy.hpp"

namespace kova {

namespace {

// What one look at the wireproxy slot found.
enum class Look {
  Running,   // this connection's wireproxy runs
  Replaced,  // the generation moved on: a stop or a newer connect owns the slot now
  Gone,      // the slot is empty or its wireproxy has ended; the slot has been emptied
};

struct SlotLook {
  Look look = Look::Gone;
  pid_t wireproxy = -1;          // when Running
  std::uint16_t socks_port = 0;  // its SOCKS port, when Running
  net::SocksLogin login{};       // the login it takes there, when Running
};

// Looks at the slot under its lock. The generation is compared under the same lock: a connect
// commits under it, and a stop changes the generation before it takes it, so an empty slot seen
// while the generation is still ours was not emptied by anyone else. The relay stopped passing
// connections on the moment that wireproxy ended (its route looks at the process); the route is
// dropped here as well.
SlotLook look_at_wireproxy(AppState& state, std::uint64_t generation) {
  return state.tunnel.with([&](std::optional<platform::ChildProcess>& slot) -> SlotLook {
    if (state.generation.load() != generation) return {Look::Replaced};
    if (slot && tunnel::child_running(*slot))
      return {Look::Running, slot->pid(), state.wireproxy_port.load(), state.wireproxy_login};
    slot.reset();  // it has ended and been reaped: nothing is left to terminate
    if (state.relay) state.relay->set_route(std::nullopt);
    return {Look::Gone};
  });
}

}  // namespace

WatchdogSettings program_watchdog_settings() {
  return watchdog_settings_with_scale(build::kTestSeams ? std::getenv("KOVA_TEST_TIME_SCALE") : nullptr);
}

WatchdogSettings watchdog_settings_with_scale(const char* text) {
  WatchdogSettings settings;
  if (text) {
    char* end = nullptr;
    const double scale = std::strtod(text, &end);
    if (end != text && *end == '\0' && scale > 0 && scale <= 1) {
      const auto ms = static_cast<long long>(std::lround(static_cast<double>(settings.tick.count()) * scale));
      settings.tick = std::chrono::milliseconds(ms < 1 ? 1 : ms);
    }
  }
  return settings;
}

bool probe_portal(std::uint16_t socks_port, std::string_view domain, const tunnel::SocksTimeouts& timeouts) {
  try {
    tunnel::socks5_connect(socks_port, domain, tunnel::kPortalHttpsPort, timeouts).close();
    return true;
  } catch (const std::exception&) {
    return false;  // only counted; the reason is not kept
  }
}

Watchdogs::Watchdogs(AppState& state, WatchdogSettings settings, WatchdogActions actions)
    : state_(state), settings_(std::move(settings)), actions_(std::move(actions)) {}

Watchdogs::~Watchdogs() { close(); }

void Watchdogs::start(std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  if (closing_) return;
  join_ended();
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([this, generation, done] {
    tunnel_watchdog(generation);
    done->store(true);
  });
  running_.push_back({std::move(thread), std::move(done)});
}

void Watchdogs::close() {
  std::list<Running> threads;
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    threads.swap(running_);
  }
  wake_.notify_all();
  for (Running& r : threads) {
    if (!r.thread.joinable()) continue;
    // The last owner can let go from a watchdog's own thread (its switch was refused at exit):
    // that thread has nothing left to do but return.
    if (r.thread.get_id() == std::this_thread::get_id()) {
      r.thread.detach();
    } else {
      r.thread.join();
    }
  }
}

std::size_t Watchdogs::watching() const {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (const Running& r : running_) count += r.done->load() ? 0 : 1;
  return count;
}

void Watchdogs::join_ended() {
  for (auto it = running_.begin(); it != running_.end();) {
    if (!it->done->load()) {
      ++it;
      continue;
    }
    it->thread.join();
    it = running_.erase(it);
  }
}

bool Watchdogs::sleep_tick() {
  std::unique_lock lock(mutex_);
  return !wake_.wait_for(lock, settings_.tick, [this] { return closing_; });
}

void Watchdogs::tunnel_watchdog(std::uint64_t generation) {
  const Guard still_current = [this, generation] { return state_.generation.load() == generation; };
  const std::string domain = settings_.portal_domain.empty() ? build::kPortalDomain : settings_.portal_domain;
  const unsigned probe_every = settings_.probe_every == 0 ? 1 : settings_.probe_every;
  // A probe under way gives up as soon as the connection is no longer current (a stop, the exit).
  tunnel::SocksTimeouts probe_timeouts = settings_.probe_timeouts;
  probe_timeouts.stopped =
      still_current ? std::function<bool()>([still_current] { return !still_current(); }) : nullptr;
  std::uint64_t ticks = 0;
  std::uint32_t failures = 0;
  while (sleep_tick()) {
    if (!still_current()) return;
    if (settings_.before_slot_look) settings_.before_slot_look();
    const SlotLook found = look_at_wireproxy(state_, generation);
    switch (found.look) {
      case Look::Replaced:
        return;
      case Look::Gone:
        // A stop that lands from here on wins: the setup page is shown only while this is
        // still the current connection.
        actions_.show_setup("", still_current);
        return;
      case Look::Running:
        break;
    }
    if (++ticks % probe_every != 0) continue;
    // The probe goes to this wireproxy's own listener only: another program's counts as a failure.
    const std::uint16_t port = found.socks_port;
    const bool answered =
        settings_.probe
            ? settings_.probe(port)
            : probe_portal(port, domain, tunnel::checked_for(probe_timeouts, port, found.wireproxy, found.login));
    failures = answered ? 0 : failures + 1;
    if (failures < settings_.failures_to_switch || !still_current()) continue;
    const std::optional<std::string> leaving = state_.current_node.get();
    // Not guarded: the reconnect's own stop changes the generation at once, and the notice
    // must stay while it runs.
    actions_.show_setup("#switching", nullptr);
    actions_.start_switch(leaving);
    return;
  }
}

}  // namespace kova
