#include "proxy/pac_server.hpp"

#include <sys/socket.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "build_config.hpp"
#include "core/portal_names.hpp"

namespace kova {

namespace {

constexpr std::size_t kRequestBuffer = 2048;
constexpr std::chrono::seconds kReadTimeout{2};

// One connection: one read of whatever the client sends (never looked at), then the reply.
void serve_one(const net::Socket& connection, const std::string& reply) {
  net::set_read_timeout(connection, kReadTimeout);
  char buffer[kRequestBuffer];
  [[maybe_unused]] const ssize_t n = ::recv(connection.fd(), buffer, sizeof buffer, 0);
  net::write_all(connection, reply);
  // The reply is followed by our end of the stream before anything unread is thrown away.
  ::shutdown(connection.fd(), SHUT_WR);
}

// An address as the script writes it: its eight 16-bit groups in hex, joined by ":".
std::string address_key(const AddressValue& a) {
  std::string key;
  for (std::size_t i = 0; i < a.size(); i += 2) {
    char group[8];
    std::snprintf(group, sizeof group, "%x", static_cast<unsigned>(a[i] << 8 | a[i + 1]));
    key += (i == 0 ? "" : ":") + std::string(group);
  }
  return key;
}

// Whether a host is one of the addresses (as address_key writes them) or carries one, read as
// kova reads an address (core/portal_names.hpp): the engine hands an IPv4 host over in dotted
// decimal and an IPv6 one in its compressed form, another browser following the system's proxy
// setting perhaps as the address was written.
constexpr const char* kTunnelAddressScript = R"JS(function tunnelAddress(host, keys) {
    function v4(t) {
        var parts = t.replace(/\.$/, "").split("."), n = 0;
        if (parts.length > 4) return -1;
        for (var i = 0; i < parts.length; i++) {
            var p = parts[i], v;
            if (/^0[xX][0-9a-fA-F]*$/.test(p)) v = p.length > 2 ? parseInt(p.substring(2), 16) : 0;
            else if (/^0[0-7]*$/.test(p)) v = parseInt(p, 8);
            else if (/^[1-9][0-9]*$/.test(p)) v = parseInt(p, 10);
            else return -1;
            var room = i === parts.length - 1 ? Math.pow(256, 4 - i) : 256;
            if (v >= room) return -1;
            n = n * room + v;
        }
        return n;
    }
    var h = host.replace(/^\[(.*)\]$/, "$1").toLowerCase(), g, n, i;
    if (h.indexOf(":") < 0) {
        n = v4(h);
        if (n < 0) return false;
        g = [0, 0, 0, 0, 0, 65535, Math.floor(n / 65536), n % 65536];
    } else {
        h = h.replace(/%.*$/, "");
        var tail = /^(.*:)([^:]*\.[^:]*)$/.exec(h);
        if (tail) {
            n = v4(tail[2]);
            if (n < 0) return false;
            h = tail[1] + Math.floor(n / 65536).toString(16) + ":" + (n % 65536).toString(16);
        }
        var halves = h.split("::");
        var a = halves[0] ? halves[0].split(":") : [], b = halves.length > 1 && halves[1] ? halves[1].split(":") : [];
        var fill = 8 - a.length - b.length;
        if (halves.length > 2 || (halves.length > 1 ? fill < 1 : fill !== 0)) return false;
        g = a;
        for (i = 0; i < fill; i++) g.push("0");
        g = g.concat(b);
        for (i = 0; i < 8; i++) {
            if (!/^[0-9a-f]{1,4}$/.test(g[i])) return false;
            g[i] = parseInt(g[i], 16);
        }
    }
    var hex = [];
    for (i = 0; i < 8; i++) hex.push(g[i].toString(16));
    if (keys.indexOf(hex.join(":")) >= 0) return true;
    var zero = g[2] === 0 && g[3] === 0 && g[4] === 0;
    var carries = (g[0] === 0 && g[1] === 0 && zero && (g[5] === 65535 || g[5] === 0)) ||
                  (g[0] === 100 && g[1] === 65435 && zero && g[5] === 0);
    return carries && keys.indexOf("0:0:0:0:0:ffff:" + hex[6] + ":" + hex[7]) >= 0;
}
)JS";

// The servers started in this run; stop_pac_servers() ends them.
std::mutex servers_mutex;
std::vector<std::unique_ptr<net::ServerThread>>& servers() {
  static std::vector<std::unique_ptr<net::ServerThread>> list;
  return list;
}

}  // namespace

std::string pac_script(std::string_view portal_domain, std::uint16_t socks_port,
                       const std::vector<std::string>& search_domains, const std::vector<std::string>& addresses,
                       const std::vector<std::string>& resolver_names) {
  // The hosts judged the portal elsewhere in kova, and only they, go through the tunnel: each
  // portal name (the name may come fully qualified, with the trailing dot that the engine keeps in
  // the host) and every name under it.
  const auto names = portal_names(portal_domain);
  std::string condition;
  for (const std::string& name : names) condition += "host === \"" + name + "\" || ";
  for (const std::string& name : names) condition += "dnsDomainIs(host, \"." + name + "\") || ";
  // A name without a final dot that a search domain completes into a portal name. A domain that is
  // one (or under one) completes every name but an address literal; one that the portal's name
  // ends with completes the rest of that name and the names under it. The engine hands over a
  // host in lower case, an IPv4 address in dotted decimal and an IPv6 one without brackets.
  const std::string domain = dns_name_text(portal_domain);
  for (const std::string& search : search_domains) {
    const std::string d = dns_name_text(search);
    if (d.empty() || d.find_first_of("\"\\") != std::string::npos) continue;
    if (is_portal_host(d, domain)) {
      condition += "(host.charAt(host.length - 1) !== \".\" && host.indexOf(\":\") < 0 && !/^[0-9.]+$/.test(host)) || ";
    } else if (domain.ends_with("." + d)) {
      const std::string rest = domain.substr(0, domain.size() - d.size() - 1);
      condition += "host === \"" + rest + "\" || dnsDomainIs(host, \"." + rest + "\") || ";
    }
  }
  // The names the hosts file or the host aliases file make the portal's, as the engine hands a host
  // over: in lower case.
  for (const std::string& name : resolver_names) {
    std::string host;
    for (char c : name) host.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (host.empty() || host.find_first_of("\"\\") != std::string::npos) continue;
    condition += "host === \"" + host + "\" || ";
  }
  // The tunnel's addresses, by value: a host that spells one in any form, or carries one.
  std::string keys;
  for (const std::string& address : addresses)
    if (const auto value = address_value(address)) keys += (keys.empty() ? "\"" : ", \"") + address_key(*value) + "\"";
  if (!keys.empty()) condition += "tunnelAddress(host, [" + keys + "]) || ";
  condition.resize(condition.size() - 4);
  return "function FindProxyForURL(url, host) {\n"
         "    if (" +
         condition + ") return \"SOCKS5 127.0.0.1:" + std::to_string(socks_port) + "\";\n" +
         "    return \"DIRECT\";\n" + "}\n" + (keys.empty() ? "" : kTunnelAddressScript);
}

std::string pac_script(std::string_view portal_domain, std::uint16_t socks_port) {
  const std::shared_ptr<const ResolverFiles> files = system_resolver_files();
  return pac_script(portal_domain, socks_port, files->search, tunnel_addresses(),
                    resolver_portal_names(*files, portal_domain));
}

std::string pac_reply(std::string_view script) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig\r\nContent-Length: " +
         std::to_string(script.size()) + "\r\nConnection: close\r\n\r\n" + std::string(script);
}

std::string pac_url(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/proxy.pac"; }

net::PortResult start_pac_server(std::uint16_t socks_port, std::uint16_t port) {
  try {
    net::Listener listener = net::listen_loopback(port);
    const std::uint16_t bound = listener.port;
    auto server = std::make_unique<net::ServerThread>(
        std::move(listener), [reply = pac_reply(pac_script(build::kPortalDomain, socks_port))](
                                 const net::Socket& connection) { serve_one(connection, reply); });
    std::lock_guard lock(servers_mutex);
    servers().push_back(std::move(server));
    return {bound, {}};
  } catch (const std::system_error& e) {
    return {0, net::os_error_text(e)};
  }
}

void stop_pac_servers() {
  std::vector<std::unique_ptr<net::ServerThread>> stopping;
  {
    std::lock_guard lock(servers_mutex);
    stopping.swap(servers());
  }
  stopping.clear();  // each stops and joins its thread
}

}  // namespace kova
