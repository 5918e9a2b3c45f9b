/*
 * Brings up the tunnel. connect_tunnel parses the WireGuard configuration, takes the endpoint of
 * the peer that node_peer picks and resolves its host through the environment. It then builds the
 * IPv4 candidate nodes (first_node in front) and their endpoints (avoided_node's at the back).
 * start_on_first starts wireproxy on each endpoint in turn until one succeeds. Unless a node is
 * preferred, the portal is then asked through that wireproxy's SOCKS port for its primary node,
 * and wireproxy is restarted there when the primary is another candidate. Every start gets a fresh
 * login and the requested port, or else a loopback port that is free at that moment.
 */
#include "tunnel/tunnel_connect.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "build_config.hpp"
#include "core/portal_names.hpp"
#include "core/text.hpp"
#include "framework/json.hpp"
#include "tunnel/port_check.hpp"

namespace kova::tunnel {

namespace {

constexpr std::uint16_t kPortalHttpPort = 80;
// This caps what read_to_end takes from the portal's primary answer.
constexpr std::size_t kMaxPrimaryAnswer = 65536;

std::string_view trim(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  // For " ab\n", first is 1 and the last non-blank is 2, so substr(1, 2) gives "ab"; an all-blank
  // text gives an empty view.
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// A decimal 16-bit number with an optional leading "+".
std::optional<std::uint16_t> parse_port(std::string_view text) {
  // "+443" gives 443; "" and "+" give none. "70000" gives none once the value passes 65535, and
  // that early exit also keeps long digit strings from overflowing.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::string node_of(std::string_view endpoint) { return std::string(endpoint.substr(0, endpoint.rfind(':'))); }

std::string address_text(const sockaddr* address) {
  // The buffer is zero-filled, so a family other than IPv4 or IPv6 yields an empty string, which
  // resolve_with_system drops.
  char text[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
  } else if (address->sa_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
  }
  return text;
}

// Holds one running wireproxy. move_to_primary replaces the child, endpoint, port and login
// together, because the port and login belong to that child.
struct Started {
  platform::ChildProcess child;
  std::string endpoint;
  std::uint16_t socks_port = 0;
  net::SocksLogin login;
};

// The start for one wireproxy: the request's port, or else one that is free now, and a fresh login.
WireproxyStart with_port(WireproxyStart start, std::uint16_t requested) {
  // Every start gets a new login; a requested port of 0 means a free one is picked now.
  start.login = fresh_socks_login();
  if (requested != 0) {
    start.socks_port = requested;
    return start;
  }
  try {
    start.socks_port = net::unbound_loopback_port();
  } catch (const std::system_error& e) {
    throw CommandError("Couldn't find a free port for wireproxy: " + net::os_error_text(e) + ".");
  }
  return start;
}

// Starts wireproxy on each endpoint in turn; the first that carries the portal wins. When all
// fail, the last one's sentence is the answer.
Started start_on_first(const WireproxyStart& common, std::uint16_t port, const std::vector<std::string>& endpoints) {
  std::string last_error;
  for (const auto& endpoint : endpoints) {
    try {
      const WireproxyStart start = with_port(common, port);
      return {start_wireproxy(start, endpoint), endpoint, start.socks_port, start.login};
    } catch (const CommandError& e) {
      // A stop ends the loop at once and rethrows, rather than trying the next endpoint.
      if (common.timing.socks.stopped && common.timing.socks.stopped()) throw;
      last_error = e.what();
    }
  }
  // The endpoints are never empty here, because candidate_nodes throws rather than return no
  // nodes.
  throw CommandError(last_error);
}

// Asks the portal through the tunnel for its primary node; any failure of the exchange means no
// answer. Another program's listener on the port is not asked (ForeignPortHolder).
std::optional<std::string> ask_primary(const WireproxyStart& start, const Started& running) {
  try {
    // Through checked_for, the port's listener has to be this child's. ForeignPortHolder is not a
    // SocksError, so it escapes this catch and ends the whole connect.
    const SocksTimeouts timeouts =
        checked_for(start.timing.socks, running.socks_port, running.child.pid(), running.login);
    TcpStream stream = socks5_connect(running.socks_port, start.portal_domain, kPortalHttpPort, timeouts);
    stream.write_all(primary_request(start.portal_domain));
    const std::string answer = stream.read_to_end(kMaxPrimaryAnswer);
    stream.close();
    return primary_from_answer(answer);
  } catch (const SocksError&) {
    return std::nullopt;
  }
}

// Moves the tunnel to the primary node when it is another candidate; falls back to the node it
// ran on when the primary doesn't carry the portal.
void move_to_primary(Started& running, const WireproxyStart& common, std::uint16_t port,
                     const std::vector<std::string>& endpoints, const std::string& primary,
                     const std::optional<std::string>& avoided_node) {
  // A primary that equals the avoided node is never moved to, even when it is a candidate.
  if (avoided_node && *avoided_node == primary) return;
  const std::string prefix = primary + ":";
  const auto target =
      std::find_if(endpoints.begin(), endpoints.end(), [&](const std::string& e) { return starts_with(e, prefix); });
  if (target == endpoints.end() || *target == running.endpoint) return;
  // The old child is killed and reaped before a new one starts; the new one gets a new login and
  // may get a new port.
  running.child.kill();
  running.child.wait();
  try {
    const WireproxyStart start = with_port(common, port);
    running.child = start_wireproxy(start, *target);
    running.endpoint = *target;
    running.socks_port = start.socks_port;
    running.login = start.login;
  } catch (const CommandError&) {
    // The fallback restarts on the endpoint that worked. If this also throws, the CommandError
    // leaves connect_tunnel.
    const WireproxyStart start = with_port(common, port);
    running.child = start_wireproxy(start, running.endpoint);
    running.socks_port = start.socks_port;
    running.login = start.login;
  }
}

}  // namespace

Resolution resolve_with_system(const std::string& host, std::uint16_t port) {
  // Every family is asked for, so that a host with IPv6 addresses only reads as "no IPv4
  // address" rather than as a failure to resolve; the IPv4 ones are picked out later.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const OwnNameLookup own;  // the Endpoint may well be named under the portal's domain
  const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (rc != 0) {
    // With EAI_SYSTEM, the real cause is in errno; other codes have their own gai_strerror text.
    return {{}, rc == EAI_SYSTEM ? platform::os_error_text(errno) : std::string(::gai_strerror(rc))};
  }
  Resolution resolution;
  for (const addrinfo* item = found; item; item = item->ai_next) {
    std::string text = address_text(item->ai_addr);
    // Entries of any other family give empty text and are skipped.
    if (!text.empty()) resolution.addresses.push_back(std::move(text));
  }
  ::freeaddrinfo(found);
  return resolution;
}

EndpointParts split_endpoint(std::string_view endpoint) {
  const auto bad = [&] { return CommandError("Bad Endpoint: " + std::string(endpoint)); };
  // The last colon separates the port, so "[2001:db8::1]:51820" gives host "2001:db8::1" and port
  // 51820 once the brackets are stripped.
  const auto colon = endpoint.rfind(':');
  if (colon == std::string_view::npos) throw bad();
  std::string_view host = endpoint.substr(0, colon);
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  const auto port = parse_port(endpoint.substr(colon + 1));
  if (!port) throw bad();
  return {std::string(host), *port};
}

std::vector<std::string> candidate_nodes(const std::string& host, const Resolution& resolution,
                                         const std::vector<std::string>& known_nodes,
                                         const std::optional<std::string>& first_node) {
  std::vector<std::string> nodes;
  // When resolution fails, the nodes known from earlier stand in, and without any the failure is
  // the answer.
  if (resolution.error) {
    if (known_nodes.empty()) throw CommandError("Can't resolve " + host + ": " + *resolution.error);
    nodes = known_nodes;
  } else {
    for (const auto& address : resolution.addresses) {
      // Keeps only IPv4 addresses, in the resolver's order, without duplicates.
      if (is_dotted_quad(address) && std::find(nodes.begin(), nodes.end(), address) == nodes.end())
        nodes.push_back(address);
    }
  }
  // The first node goes to the front even when the resolver didn't return it.
  if (first_node && is_dotted_quad(*first_node)) {
    std::erase(nodes, *first_node);
    nodes.insert(nodes.begin(), *first_node);
  }
  // For example, a host with IPv6 addresses only ends here.
  if (nodes.empty()) throw CommandError(host + " has no IPv4 address");
  return nodes;
}

std::pair<std::vector<std::string>, std::vector<std::string>> partition_by_prefix(const std::vector<std::string>& items,
                                                                                  std::string_view prefix) {
  std::pair<std::vector<std::string>, std::vector<std::string>> parts;
  for (const auto& item : items) (starts_with(item, prefix) ? parts.first : parts.second).push_back(item);
  return parts;
}

std::vector<std::string> candidate_endpoints(const std::vector<std::string>& nodes, std::uint16_t port,
                                             const std::optional<std::string>& avoided_node) {
  std::vector<std::string> endpoints;
  for (const auto& node : nodes) endpoints.push_back(node + ":" + std::to_string(port));
  if (!avoided_node) return endpoints;
  // The avoided node's endpoints move to the end in their order, so they are tried last rather
  // than dropped: A, B, C with B avoided gives A, C, B.
  auto [avoided, others] = partition_by_prefix(endpoints, *avoided_node + ":");
  others.insert(others.end(), avoided.begin(), avoided.end());
  return others;
}

std::string primary_request(std::string_view portal_domain) {
  // "Connection: close" makes the server end the stream after its answer, which is where
  // read_to_end stops.
  return "GET /__kova/primary HTTP/1.1\r\nHost: " + std::string(portal_domain) +
         "\r\nAccept: application/json\r\nConnection: close\r\n\r\n";
}

std::optional<std::string> primary_from_answer(std::string_view answer) {
  if (!kova::text::is_valid_utf8(answer)) return std::nullopt;
  const auto head_end = answer.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return std::nullopt;
  const std::string_view status_line = answer.substr(0, answer.find("\r\n"));
  if (status_line.find(" 200 ") == std::string_view::npos) return std::nullopt;
  const fw::Json body = fw::Json::parse(trim(answer.substr(head_end + 4)), nullptr, false);
  if (body.is_discarded() || !body.is_object()) return std::nullopt;
  const auto address = body.find("address");
  if (address == body.end() || !address->is_string()) return std::nullopt;
  std::string text = address->get<std::string>();
  if (!is_dotted_quad(text)) return std::nullopt;
  return text;
}

TunnelConnection connect_tunnel(TunnelRequest request, const TunnelEnvironment& environment) {
  const WireGuardConfig config = parse_wireguard_config(request.config_text);
  const EndpointParts endpoint = split_endpoint(section_value(config.peers[node_peer(config)], "endpoint"));
  const Resolution resolution = environment.resolve(endpoint.host, endpoint.port);
  std::vector<std::string> nodes = candidate_nodes(endpoint.host, resolution, request.known_nodes, request.first_node);
  const std::vector<std::string> endpoints = candidate_endpoints(nodes, endpoint.port, request.avoided_node);

  WireproxyStart start;
  start.config_text = std::move(request.config_text);
  start.wireproxy = std::move(request.wireproxy);
  start.data_folder = std::move(request.data_folder);
  // A single candidate gets its own deadline, since there is no other node to fall back to.
  start.node_deadline = endpoints.size() < 2 ? environment.single_node_deadline : environment.node_deadline;
  start.portal_domain = environment.portal_domain.empty() ? build::kPortalDomain : environment.portal_domain;
  start.clock = environment.clock;
  start.timing = environment.timing;
  // The request's stop goes into the SOCKS timings, which both the start loop and the primary
  // query look at.
  start.timing.socks.stopped = request.stopped;

  Started running = start_on_first(start, request.socks_port, endpoints);
  std::optional<std::string> primary;
  // A preferred node skips the primary query, so the tunnel stays on the first candidate that
  // started.
  if (!request.preferred_node) {
    if (environment.before_primary_query) environment.before_primary_query();
    primary = ask_primary(start, running);
  }
  if (primary) move_to_primary(running, start, request.socks_port, endpoints, *primary, request.avoided_node);
  return {std::move(running.child), node_of(running.endpoint), std::move(primary),
          std::move(nodes),         running.socks_port,        std::move(running.login)};
}

}  // namespace kova::tunnel
