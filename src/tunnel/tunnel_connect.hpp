#pragma once
// The tunnel connect: from the stored configuration and the node hints to a running wireproxy
// on one node. The Endpoint's host of the portal's peer (node_peer) is resolved to candidate
// nodes (IPv4 only), wireproxy is started on one candidate after another until one carries the
// portal, and then, unless the user pinned a node, the portal is asked through the tunnel which
// node is its primary one and the tunnel moves there. One blocking routine, run on the blocking
// pool.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/process.hpp"
#include "tunnel/wireproxy.hpp"

namespace kova::tunnel {

struct TunnelRequest {
  std::string config_text;                    // the stored WireGuard configuration
  std::vector<std::string> known_nodes;       // the preference knownNodes (its strings, in order)
  std::filesystem::path wireproxy;            // wireproxy_path()
  std::filesystem::path data_folder;          // the application's local data folder
  std::optional<std::string> first_node;      // preferredNode when set, else primaryNode
  std::optional<std::string> avoided_node;    // the node a switch leaves
  std::optional<std::string> preferred_node;  // preferredNode; when set the portal is not asked
  // wireproxy's SOCKS port for every start; 0, as the connect routine leaves it: a port that is
  // free at that moment, picked afresh for each start.
  std::uint16_t socks_port = 0;
  // True once the connect that asks has been stopped: every wait gives up at once.
  std::function<bool()> stopped{};
};

struct TunnelConnection {
  platform::ChildProcess wireproxy;
  std::string node;                    // the node wireproxy runs on
  std::optional<std::string> primary;  // the portal's primary node, when it named one
  std::vector<std::string> nodes;      // the candidates, first node first: the new knownNodes
  std::uint16_t socks_port = 0;        // the port wireproxy offers SOCKS5 on
  net::SocksLogin login;               // the user name and password it takes there
};

// What the system's resolver said about a host: every address in its order (IPv4 and IPv6 as
// text), or why it failed.
struct Resolution {
  std::vector<std::string> addresses{};
  std::optional<std::string> error{};  // the resolver's own text; set when it failed
};
using Resolver = std::function<Resolution(const std::string& host, std::uint16_t port)>;

// getaddrinfo; a blocking call.
Resolution resolve_with_system(const std::string& host, std::uint16_t port);

// The parts the routine takes from outside, so that tests can replace them.
struct TunnelEnvironment {
  Resolver resolve = resolve_with_system;
  std::string portal_domain = build::kPortalDomain;  // empty counts as the built-in one too
  const Clock* clock = &real_clock();
  StartTiming timing{};
  std::chrono::milliseconds single_node_deadline{20000};  // when there is one endpoint
  std::chrono::milliseconds node_deadline{10000};         // each, when there are several
  // Test hook, empty in the program: right before the primary-node query.
  std::function<void()> before_primary_query{};
};

// Throws CommandError with the sentence of the step that failed (see the steps below and
// start_wireproxy). The primary-node query goes to the running wireproxy's own listener only:
// when another program's socket would take it, nothing is asked and the connect ends with that
// ForeignPortHolder. Leaves no wireproxy of its own running when it fails.
TunnelConnection connect_tunnel(TunnelRequest request, const TunnelEnvironment& environment = {});

// ---- The steps, each on its own ----------------------------------------------------------------

struct EndpointParts {
  std::string host;  // without leading "[" and trailing "]"
  std::uint16_t port = 0;
};
// Splits at the last ":"; throws CommandError "Bad Endpoint: <endpoint>".
EndpointParts split_endpoint(std::string_view endpoint);

// The candidate nodes in their order: the IPv4 results (each once), or the known nodes when the
// resolver failed, with a valid first node moved (or added) to the front. Throws CommandError
// "Can't resolve <host>: <error>" (failed, no known nodes) or "<host> has no IPv4 address".
std::vector<std::string> candidate_nodes(const std::string& host, const Resolution& resolution,
                                         const std::vector<std::string>& known_nodes,
                                         const std::optional<std::string>& first_node);

// "node:port" for each node, those of the avoided node moved to the end.
std::vector<std::string> candidate_endpoints(const std::vector<std::string>& nodes, std::uint16_t port,
                                             const std::optional<std::string>& avoided_node);

// Splits items, keeping order, into those that begin with prefix and the others.
std::pair<std::vector<std::string>, std::vector<std::string>> partition_by_prefix(const std::vector<std::string>& items,
                                                                                  std::string_view prefix);

// The bytes of the primary-node query for the portal domain.
std::string primary_request(std::string_view portal_domain);
// The primary node in the portal's answer (status line, headers, JSON body), when it names a
// valid IPv4 address; none for anything else.
std::optional<std::string> primary_from_answer(std::string_view answer);

}  // namespace kova::tunnel
