#include "tunnel/connect.hpp"

#include <utility>

#include "core/command_error.hpp"
#include "tunnel/port_check.hpp"
#include "tunnel/wireproxy.hpp"

namespace kova {

namespace {

void terminate(platform::ChildProcess& child) {
  child.kill();
  child.wait();
}

// The relay's route to the wireproxy; none when its listener can't be told from others now (the
// engine's connections then get nothing, and the watchdog's probes fail).
std::optional<net::RelayRoute> route_to(std::uint16_t port, const platform::ChildProcess& wireproxy,
                                        const net::SocksLogin& login) {
  try {
    return tunnel::wireproxy_route(port, wireproxy, login);
  } catch (const CommandError&) {
    return std::nullopt;
  }
}

fw::Json text_or_null(const std::optional<std::string>& text) { return text ? fw::Json(*text) : fw::Json(nullptr); }

[[noreturn]] void stopped_while_connecting() { throw CommandError(std::string(kStoppedWhileConnecting)); }

WatchdogSettings watchdog_settings(const ConnectSettings& settings) {
  WatchdogSettings watchdog = settings.watchdog;
  if (watchdog.portal_domain.empty()) watchdog.portal_domain = settings.tunnel.portal_domain;
  return watchdog;
}

}  // namespace

std::string portal_url(std::string_view domain) { return "https://" + std::string(domain) + "/"; }

fw::Json to_json(const NodeChoice& choice) {
  fw::Json answer = fw::Json::object();
  answer["current"] = text_or_null(choice.current);
  answer["preferred"] = text_or_null(choice.preferred);
  return answer;
}

Connector::Connector(AppState& state, const Prefs& prefs, ConnectHost& host, ConnectSettings settings)
    : state_(state),
      prefs_(prefs),
      host_(host),
      settings_(std::move(settings)),
      watchdogs_(state, watchdog_settings(settings_),
                 WatchdogActions{
                     [this](std::string_view fragment, Guard guard) { host_.show_setup(fragment, std::move(guard)); },
                     [this](std::optional<std::string> leaving) { switch_connect_task(std::move(leaving)); }}) {}

Connector::~Connector() { watchdogs_.close(); }

void Connector::connect(const std::optional<std::string>& avoided_node) {
  const std::uint64_t stops_when_asked = state_.stops.load();
  if (settings_.before_lock) settings_.before_lock();
  std::lock_guard lock(connect_lock_);
  connect_locked(avoided_node, stops_when_asked);
}

bool Connector::overtaken(std::uint64_t stops_when_asked) const {
  return state_.stops.load() != stops_when_asked || host_.exiting();
}

void Connector::connect_locked(const std::optional<std::string>& avoided_node, std::uint64_t stops_when_asked) {
  // A stop that came while this connect waited for the lock ends it before it touches anything.
  if (overtaken(stops_when_asked)) stopped_while_connecting();
  std::optional<std::string> config = host_.stored_config();
  if (!config) throw CommandError(std::string(kNoWireGuardConfig));
  // Ends the previous connection's watchdog and terminates its wireproxy. The generation this
  // stop made is ours: any other value from here on means a stop came after it. A stop that
  // counted itself before this one but changed the generation after it is caught by the second
  // look at the count.
  const std::uint64_t noted = tunnel::end_tunnel(state_);
  if (overtaken(stops_when_asked)) stopped_while_connecting();
  if (settings_.after_own_stop) settings_.after_own_stop();

  tunnel::TunnelRequest request = tunnel_request(std::move(*config), avoided_node);
  request.stopped = [this, noted] { return state_.generation.load() != noted; };
  tunnel::TunnelConnection connection = run_tunnel_connect(std::move(request));
  if (state_.generation.load() != noted) {
    terminate(connection.wireproxy);
    stopped_while_connecting();
  }
  if (settings_.before_commit) settings_.before_commit();
  const std::optional<std::uint64_t> committed = commit(connection, noted);
  if (!committed) stopped_while_connecting();
  if (settings_.after_commit) settings_.after_commit();

  const Guard still_current = [this, generation = *committed] { return state_.generation.load() == generation; };
  if (still_current()) watchdogs_.start(*committed);
  // A stop after the commit has already taken this wireproxy out of the slot; the portal is
  // shown only while the connection is still the current one. Only a connect that showed it
  // records its node and the node hints (while the portal loads: they only speed up the next
  // connect); a stopped one leaves them as they were. The slot's lock is released: the current
  // node has a lock of its own, never held with it.
  if (!host_.open_portal(still_current)) stopped_while_connecting();
  state_.current_node.set(connection.node);
  remember_nodes(connection);
}

tunnel::TunnelRequest Connector::tunnel_request(std::string config_text,
                                                const std::optional<std::string>& avoided_node) {
  tunnel::TunnelRequest request;
  request.config_text = std::move(config_text);
  request.wireproxy = host_.wireproxy_path();
  request.data_folder = host_.data_folder();
  const std::optional<std::string> preferred = prefs_.preferred_node();
  request.first_node = preferred ? preferred : prefs_.primary_node();
  request.known_nodes = prefs_.known_nodes();
  request.avoided_node = avoided_node;
  request.preferred_node = preferred;
  return request;
}

tunnel::TunnelConnection Connector::run_tunnel_connect(tunnel::TunnelRequest request) {
  try {
    return tunnel::connect_tunnel(std::move(request), settings_.tunnel);
  } catch (const CommandError&) {
    throw;
  } catch (const std::exception& e) {
    throw CommandError(e.what());
  }
}

std::optional<std::uint64_t> Connector::commit(tunnel::TunnelConnection& connection, std::uint64_t noted) {
  const bool committed = state_.tunnel.with([&](std::optional<platform::ChildProcess>& slot) {
    // A stop changes the generation before it takes this lock: either it did so already and
    // the exchange fails, or it will find this wireproxy in the slot and terminate it.
    std::uint64_t expected = noted;
    if (!state_.generation.compare_exchange_strong(expected, noted + 1)) return false;
    if (slot) terminate(*slot);
    slot = std::move(connection.wireproxy);
    state_.wireproxy_port.store(connection.socks_port);
    state_.wireproxy_login = connection.login;
    // From here the engine's connections to the relay's port go on to this wireproxy.
    if (state_.relay) state_.relay->set_route(route_to(connection.socks_port, *slot, connection.login));
    return true;
  });
  if (!committed) {
    terminate(connection.wireproxy);
    return std::nullopt;
  }
  return noted + 1;
}

void Connector::remember_nodes(const tunnel::TunnelConnection& connection) {
  // The node hints only speed the next connect up: a failure to write them is not the connect's.
  try {
    if (connection.primary) prefs_.set_primary_node(connection.primary);
  } catch (const std::exception&) {
  }
  try {
    prefs_.set_known_nodes(connection.nodes);
  } catch (const std::exception&) {
  }
}

void Connector::connect_or_show_setup(const std::optional<std::string>& avoided_node) {
  try {
    connect(avoided_node);
  } catch (const std::exception&) {
    // The setup page takes over and connects again by itself.
    host_.show_setup("", nullptr);
  }
}

void Connector::switch_connect_task(std::optional<std::string> leaving) {
  host_.run_blocking([this, leaving = std::move(leaving)] { connect_or_show_setup(leaving); });
}

void Connector::node_connect_task() {
  host_.run_blocking([this] { connect_or_show_setup(std::nullopt); });
}

NodeChoice Connector::get_node() const { return {state_.current_node.get(), prefs_.preferred_node()}; }

NodeChoice Connector::set_node(const std::optional<std::string>& address) {
  if (address && !tunnel::is_dotted_quad(*address)) throw CommandError(std::string(kNotAnAddress));
  prefs_.set_preferred_node(address);
  const std::optional<std::string> current = state_.current_node.get();
  const std::optional<std::string> target = address ? address : prefs_.primary_node();
  if (target != current) node_connect_task();
  return {current, address};
}

}  // namespace kova
