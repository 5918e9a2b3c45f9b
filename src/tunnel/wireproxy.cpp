#include "tunnel/wireproxy.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>

#include "core/portal_names.hpp"
#include "core/text.hpp"
#include "platform/folders.hpp"
#include "tunnel/port_check.hpp"

namespace kova::tunnel {

namespace fs = std::filesystem;

namespace {

class RealClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  void sleep(std::chrono::milliseconds duration) const override { std::this_thread::sleep_for(duration); }
};

std::string_view trim(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string text;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text.append(separator);
    text.append(items[i]);
  }
  return text;
}

// The value as it goes into the file; a control character (a line break above all) would let
// the value write lines of its own, so it is refused.
const std::string& checked(const std::string& value, std::string_view key_name) {
  if (has_control_character(value))
    throw CommandError("The config's " + std::string(key_name) + " holds a control character.");
  return value;
}

std::string value_of(const WireGuardSection& section, std::string_view key, std::string_view key_name) {
  return checked(section_value(section, key), key_name);
}

void append_line(std::string& text, std::string_view line) {
  text.append(line);
  text.push_back('\n');
}

// Each item of the user's Address as its host address: wireproxy takes an address with a prefix
// length only, and some versions only /32 (IPv4) and /128 (IPv6), refusing the /24 or /64 that
// wg-quick configurations often carry; the prefix says which other addresses share the
// interface's network, of no use to a tunnel that carries the portal alone.
std::string host_addresses(const WireGuardSection& interface) {
  std::vector<std::string> items = list_items(section_value(interface, "address"));
  for (std::string& item : items) {
    checked(item, "Address");
    item = std::string(trim(std::string_view(item).substr(0, item.find('/'))));
    item += item.find(':') == std::string::npos ? "/32" : "/128";
  }
  return join(items, ", ");
}

void append_interface(std::string& text, const WireGuardSection& interface, const std::vector<std::string>& dns) {
  append_line(text, "[Interface]");
  append_line(text, "PrivateKey = " + value_of(interface, "privatekey", "PrivateKey"));
  append_line(text, "Address = " + host_addresses(interface));
  for (const auto& server : dns) checked(server, "DNS");
  append_line(text, "DNS = " + join(dns, ", "));
  // wireproxy reads a number with a leading 0 as octal: the parser checked the digits, and the
  // number goes in as decimal.
  if (interface.find("mtu") != interface.end())
    append_line(text, "MTU = " + std::to_string(std::stoul(value_of(interface, "mtu", "MTU"))));
}

void append_peer(std::string& text, const WireGuardSection& peer, const std::string& endpoint,
                 const std::string& routes) {
  append_line(text, "");
  append_line(text, "[Peer]");
  append_line(text, "PublicKey = " + value_of(peer, "publickey", "PublicKey"));
  if (peer.find("presharedkey") != peer.end())
    append_line(text, "PresharedKey = " + value_of(peer, "presharedkey", "PresharedKey"));
  append_line(text, "Endpoint = " + endpoint);
  append_line(text, "AllowedIPs = " + routes);
  append_line(text, "PersistentKeepalive = " + std::to_string(kKeepaliveSeconds));
}

fs::path conf_path(const fs::path& folder) { return folder / kWireproxyConf; }

[[noreturn]] void throw_os(int code) { throw CommandError(platform::os_error_text(code)); }
[[noreturn]] void throw_writing(const fs::path& path, int code) {
  throw CommandError(platform::path_error_text("Couldn't write", path.string(), code));
}

// Writes the file afresh: whatever stood at its name (an old file, a planted link) is removed,
// and the new file is created 0600 by this call alone, without following a link.
void write_secret_file(const fs::path& path, std::string_view text) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw_writing(path, errno);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw_writing(path, errno);
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int code = errno;
      ::close(fd);
      ::unlink(path.c_str());
      throw_writing(path, code);
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) {
    const int code = errno;
    ::unlink(path.c_str());
    throw_writing(path, code);
  }
}

void remove_quietly(const fs::path& path) { ::unlink(path.c_str()); }

// Removes wireproxy.conf when the start is over, however it ends. A wireproxy that did not make it
// ends with its ChildProcess, which kills and reaps it.
class ConfRemover {
 public:
  explicit ConfRemover(fs::path conf) : conf_(std::move(conf)) {}
  ~ConfRemover() { remove_quietly(conf_); }
  ConfRemover(const ConfRemover&) = delete;
  ConfRemover& operator=(const ConfRemover&) = delete;

 private:
  fs::path conf_;
};

std::string read_file(const fs::path& path, bool& ok) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  ok = static_cast<bool>(in) || in.eof();
  return text.str();
}

// A sentence that ends with a full stop, so that another may follow it.
std::string ended(std::string sentence) {
  if (sentence.empty() || (sentence.back() != '.' && sentence.back() != '!' && sentence.back() != '?'))
    sentence.push_back('.');
  return sentence;
}

// wireproxy has ended. When another program holds what wireproxy was to listen on (127.0.0.1 on
// its port, or a wildcard that covers it), that is why (wireproxy ends when it can't listen there)
// and the sentence names the program; otherwise wireproxy's own last log lines say why, also when
// a listener elsewhere on the port (an IPv6-only one, say) may be another program's.
[[noreturn]] void fail_stopped(const WireproxyStart& start, const fs::path& log, const WireGuardConfig& config) {
  const PortLook look = look_at_port(start.socks_port, std::nullopt);
  if (look.state == PortState::Foreign) throw ForeignPortHolder(look.holder_sentence);
  bool ok = false;
  const std::string text = read_file(log, ok);
  const std::string tail = ok && kova::text::is_valid_utf8(text) ? log_tail(text) : "no output";
  throw CommandError(ended("wireproxy stopped: " + without_keys(tail, config)));
}

// A stop of the connect that runs this start: nothing more is waited for.
void give_up_if_stopped(const WireproxyStart& start) {
  if (start.timing.socks.stopped && start.timing.socks.stopped())
    throw CommandError(std::string(kStoppedWhileConnecting));
}

// Waits until wireproxy listens on its SOCKS port; fails when wireproxy ends, when another
// program's socket takes the port, or when the port stays shut too long. The looks read the
// system's table of listening sockets and send nothing to the port, whose listener may not be
// wireproxy (nor do they leave a line in wireproxy's log, as a connection closed before the SOCKS
// greeting would). wireproxy listens a fraction of a second after its start; the looks come a few
// milliseconds apart, so that it is noticed soon after.
void wait_for_port(const WireproxyStart& start, platform::ChildProcess& child, const fs::path& log,
                   const WireGuardConfig& config) {
  const Clock& clock = *start.clock;
  const auto began = clock.now();
  std::chrono::milliseconds pause = std::min(start.timing.ready_poll_first, start.timing.ready_poll);
  for (;;) {
    give_up_if_stopped(start);
    if (!child_running(child)) fail_stopped(start, log, config);
    const PortLook look = look_at_port(start.socks_port, child.pid());
    if (look.state == PortState::Wireproxy) return;
    if (look.state == PortState::Foreign) {
      // A wireproxy that ended between the two looks into /proc shows as a stranger.
      if (!child_running(child)) fail_stopped(start, log, config);
      throw ForeignPortHolder(look.holder_sentence);
    }
    // Free, or only a socket that may be IPv6-only: wireproxy may yet listen on 127.0.0.1.
    if (clock.now() - began > start.timing.ready_limit) throw CommandError("wireproxy didn't start.");
    clock.sleep(pause);
    pause = std::min(pause * 2, start.timing.ready_poll);
  }
}

// Whether host:port answers through the tunnel (reply code 0) within the probe's time-outs.
bool answers_through_tunnel(const WireproxyStart& start, std::string_view host, std::uint16_t port,
                            const SocksTimeouts& timeouts) {
  try {
    socks5_connect(start.socks_port, host, port, timeouts).close();
    return true;
  } catch (const SocksError&) {
    give_up_if_stopped(start);
    return false;
  }
}

// Why the portal's name got no answer through the tunnel. The name is looked up by wireproxy's DNS
// servers; when the configuration names servers of its own, the portal is also asked for by its
// address in the tunnel, which needs no lookup. When that answers the tunnel works and the
// config's DNS line is what fails, not the WireGuard server nor the internet connection: its
// servers answer nothing through the tunnel (none takes a connection on the DNS port), or they
// answer without knowing the portal's name.
std::string unanswered_sentence(const WireproxyStart& start, const WireGuardConfig& config,
                                const SocksTimeouts& timeouts, const std::string& last_error) {
  const std::vector<std::string> servers = named_dns_servers(config.interface);
  const std::string_view portal = kTunnelRoutes.front().substr(0, kTunnelRoutes.front().find('/'));
  if (servers.empty() || !answers_through_tunnel(start, portal, kPortalHttpsPort, timeouts))
    return "The WireGuard server doesn't answer (" + last_error + "). Check your internet connection, or the config.";
  const bool answering = std::any_of(servers.begin(), servers.end(), [&](const std::string& server) {
    return answers_through_tunnel(start, server, kDnsPort, timeouts);
  });
  const bool one = servers.size() == 1;
  return std::string(one ? "The DNS server" : "The DNS servers") + " in the config (DNS = " + join(servers, ", ") +
         ") " + (one ? "doesn't " : "don't ") +
         (answering ? "know " + start.portal_domain : std::string("answer through the tunnel")) +
         ". Check the DNS line of the config.";
}

// Probes the portal through the tunnel until it answers or the node deadline passes. Each probe
// goes to wireproxy's own listener only (a ForeignPortHolder ends the start).
void wait_for_portal(const WireproxyStart& start, const platform::ChildProcess& child, const WireGuardConfig& config) {
  const Clock& clock = *start.clock;
  const auto began = clock.now();
  const SocksTimeouts timeouts = checked_for(start.timing.socks, start.socks_port, child.pid(), start.login);
  std::string last_error;
  while (clock.now() - began < start.node_deadline) {
    give_up_if_stopped(start);
    try {
      socks5_connect(start.socks_port, start.portal_domain, kPortalHttpsPort, timeouts);
      return;
    } catch (const SocksError& e) {
      last_error = e.what();
    }
    give_up_if_stopped(start);
    clock.sleep(start.timing.probe_retry);
  }
  throw CommandError(unanswered_sentence(start, config, timeouts, last_error));
}

fs::path private_folder(const fs::path& folder) {
  try {
    return platform::ensure_private_folder(folder);
  } catch (const std::system_error& e) {
    throw CommandError(platform::os_error_sentence(e));
  }
}

platform::ChildProcess launch(const WireproxyStart& start, const fs::path& conf, const fs::path& log) {
  try {
    return platform::ChildProcess::spawn({start.wireproxy, {"-c", conf.string()}, log});
  } catch (const std::system_error& e) {
    throw CommandError("Couldn't start wireproxy: " + platform::os_error_text(e.code().value()));
  }
}

}  // namespace

const Clock& real_clock() {
  static const RealClock clock;
  return clock;
}

bool is_dotted_quad(std::string_view text) {
  int parts = 0;
  std::size_t at = 0;
  for (;;) {
    std::size_t digits = 0;
    unsigned value = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 4) {
      value = value * 10 + static_cast<unsigned>(text[at] - '0');
      ++digits;
      ++at;
    }
    if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && text[at - digits] == '0')) return false;
    if (++parts == 4) return at == text.size();
    if (at >= text.size() || text[at] != '.') return false;
    ++at;
  }
}

bool is_ipv6_address(std::string_view text) {
  in6_addr address{};
  return ::inet_pton(AF_INET6, std::string(text).c_str(), &address) == 1;
}

// 127.0.0.0/8 and ::1: the machine's own resolver, which wg-quick then leaves in charge.
bool is_loopback_address(const std::string& text) {
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return ::inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

std::vector<std::string> named_dns_servers(const WireGuardSection& interface) {
  std::vector<std::string> servers;
  for (std::string& item : list_items(section_value(interface, "dns"))) {
    if ((is_dotted_quad(item) || is_ipv6_address(item)) && !is_loopback_address(item))
      servers.push_back(std::move(item));
  }
  return servers;
}

std::vector<std::string> dns_servers(const WireGuardSection& interface) {
  std::vector<std::string> servers = named_dns_servers(interface);
  if (servers.empty()) servers.emplace_back(kTunnelDns);
  return servers;
}

std::vector<std::string> tunnel_routes(const std::vector<std::string>& dns) {
  std::vector<std::string> routes(kTunnelRoutes.begin(), kTunnelRoutes.end());
  for (const auto& server : dns) {
    std::string route = server + (is_dotted_quad(server) ? "/32" : "/128");
    if (std::find(routes.begin(), routes.end(), route) == routes.end()) routes.push_back(std::move(route));
  }
  return routes;
}

namespace {
// The first peer with the same PublicKey: wireguard takes several sections of one key for one peer.
std::size_t first_of_its_key(const WireGuardConfig& config, std::size_t peer) {
  const std::string key = section_value(config.peers[peer], "publickey");
  std::size_t first = 0;
  while (section_value(config.peers[first], "publickey") != key) ++first;
  return first;
}
}  // namespace

std::size_t node_peer(const WireGuardConfig& config) {
  const std::string_view route = kTunnelRoutes.front();
  return first_of_its_key(config, routed_peer(config, route.substr(0, route.find('/'))).value_or(0));
}

std::vector<PeerRoutes> peer_routes(const WireGuardConfig& config, const std::vector<std::string>& routes) {
  const std::size_t node = node_peer(config);
  std::vector<std::vector<std::string>> owned(config.peers.size());
  for (const std::string& route : routes) {
    const auto peer = routed_peer(config, std::string_view(route).substr(0, route.find('/')));
    owned[peer ? first_of_its_key(config, *peer) : node].push_back(route);
  }
  std::vector<PeerRoutes> written;
  for (std::size_t peer = 0; peer < owned.size(); ++peer) {
    if (!owned[peer].empty()) written.push_back({peer, std::move(owned[peer])});
  }
  return written;
}

std::string wireproxy_config_text(const WireGuardConfig& config, std::string_view endpoint, std::uint16_t socks_port,
                                  const std::optional<net::SocksLogin>& login) {
  const std::string endpoint_text = checked(std::string(endpoint), "Endpoint");
  const std::vector<std::string> dns = dns_servers(config.interface);
  std::string text;
  append_interface(text, config.interface, dns);
  // wireproxy keeps each peer's AllowedIPs, gives a peer without any every address (0.0.0.0/0 and
  // ::/0) and sends a packet as wireguard does (longest prefix, the later peer on a tie). Each
  // route written once, as a host route, to the peer wg-quick would use: the portal and its DNS
  // server go where they would through wg-quick, and the user's other ranges stay out of it.
  const std::size_t node = node_peer(config);
  const std::vector<std::string> routes = tunnel_routes(dns);
  note_tunnel_addresses(routes);  // the portal's from now on, wherever kova meets them
  for (const PeerRoutes& peer : peer_routes(config, routes)) {
    const WireGuardSection& section = config.peers[peer.peer];
    append_peer(text, section, peer.peer == node ? endpoint_text : value_of(section, "endpoint", "Endpoint"),
                join(peer.routes, ", "));
  }
  append_line(text, "");
  append_line(text, "[Socks5]");
  append_line(text, "BindAddress = 127.0.0.1:" + std::to_string(socks_port));
  if (login) {
    append_line(text, "Username = " + checked(login->username, "Username"));
    append_line(text, "Password = " + checked(login->password, "Password"));
  }
  return text;
}

std::string without_log_stamp(std::string_view line) {
  // "2024/01/31 12:34:56 " or "2024/01/31 12:34:56.123456 ", perhaps after "ERROR: ".
  const auto stamp_at = [](std::string_view text) -> std::size_t {
    constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd";
    if (text.size() <= kShape.size()) return 0;
    for (std::size_t i = 0; i < kShape.size(); ++i) {
      const bool digit = text[i] >= '0' && text[i] <= '9';
      if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return 0;
    }
    std::size_t end = kShape.size();
    if (text[end] == '.') {
      std::size_t digits = 0;
      while (end + 1 + digits < text.size() && text[end + 1 + digits] >= '0' && text[end + 1 + digits] <= '9') ++digits;
      if (digits == 0) return 0;
      end += 1 + digits;
    }
    return end < text.size() && text[end] == ' ' ? end + 1 : 0;
  };
  std::size_t level = 0;
  while (level < line.size() && line[level] >= 'A' && line[level] <= 'Z') ++level;
  if (level > 0 && line.substr(level, 2) == ": ") {
    if (const std::size_t stamp = stamp_at(line.substr(level + 2)))
      return std::string(line.substr(0, level + 2)) + std::string(line.substr(level + 2 + stamp));
  }
  return std::string(line.substr(stamp_at(line)));
}

std::string log_tail(std::string_view log) {
  std::vector<std::string> lines;
  while (!log.empty()) {
    const auto end = log.find('\n');
    std::string_view line = log.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string shown = without_log_stamp(line);
    if (!trim(shown).empty()) lines.push_back(std::move(shown));
    if (end == std::string_view::npos) break;
    log.remove_prefix(end + 1);
  }
  if (lines.empty()) return "no output";
  const std::size_t keep = std::min<std::size_t>(lines.size(), 3);
  return join(std::vector<std::string>(lines.end() - static_cast<std::ptrdiff_t>(keep), lines.end()), " / ");
}

std::string without_keys(std::string text, const WireGuardConfig& config) {
  std::vector<std::string> keys{section_value(config.interface, "privatekey")};
  for (const auto& peer : config.peers) {
    keys.push_back(section_value(peer, "publickey"));
    keys.push_back(section_value(peer, "presharedkey"));
  }
  for (const std::string& key : keys) {
    if (key.empty()) continue;
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + kHiddenKey.size()))
      text.replace(at, key.size(), kHiddenKey);
  }
  return text;
}

fs::path wireproxy_path_for(const fs::path& program_file) {
  const fs::path folder = program_file.parent_path();
  if (folder.empty()) throw CommandError("No app folder");
  fs::path path = folder / kWireproxyProgram;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw CommandError(path.string() + std::string(kWireproxyMissing));
  return path;
}

fs::path wireproxy_path() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) throw_os(ec.value());
  return wireproxy_path_for(self);
}

platform::ChildProcess start_wireproxy(const WireproxyStart& start, std::string_view endpoint) {
  give_up_if_stopped(start);
  const WireGuardConfig config = parse_wireguard_config(start.config_text);
  const std::string text = wireproxy_config_text(config, endpoint, start.socks_port, start.login);
  const fs::path folder = private_folder(start.data_folder);
  const fs::path conf = conf_path(folder);
  const fs::path log = folder / kWireproxyLog;

  const ConfRemover remover(conf);
  write_secret_file(conf, text);
  // wireproxy binds its port itself (nothing can hand it a socket), some 5 to 20 ms after its
  // start, and until then any local program of any user can take the port first. It is then sent
  // nothing (every look at the port checks the listener), it is named, and this start fails. The
  // web engine never sees the port: it talks to kova's relay, which passes a connection on only to
  // wireproxy's own listener. wireproxy takes only the user name and password written for this
  // start: no other program that reaches its port gets anything through it.
  platform::ChildProcess child = launch(start, conf, log);
  wait_for_port(start, child, log, config);
  remove_quietly(conf);  // wireproxy has read it: the key has no business on disk any longer
  wait_for_portal(start, child, config);
  return child;
}

bool child_running(platform::ChildProcess& child) { return child.running(); }

void stop_wireproxy(AppState& state) {
  state.stops.fetch_add(1);
  end_tunnel(state);
}

std::uint64_t end_tunnel(AppState& state) {
  const std::uint64_t made = state.generation.fetch_add(1) + 1;
  state.tunnel.with([&state](std::optional<platform::ChildProcess>& slot) {
    if (state.relay) state.relay->set_route(std::nullopt);
    state.wireproxy_port.store(0);
    state.wireproxy_login = {};
    if (slot) {
      slot->kill();
      slot->wait();
      slot.reset();
    }
  });
  return made;
}

void remove_leftover_wireproxy_conf(const fs::path& data_folder) { remove_quietly(conf_path(data_folder)); }

}  // namespace kova::tunnel
