#pragma once
// The proxy auto-config (PAC) server: a tiny HTTP server on 127.0.0.1 that answers every
// connection with one script, which sends the portal's domain (and its sub-domains, the short names
// that complete into it, the tunnel's addresses) to the tunnel's SOCKS5 port and every other host
// direct. The web views name one on a port of the
// system's choice; browser sharing names one on kBrowserPacPort.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/loopback.hpp"

namespace kova {

inline constexpr std::uint16_t kBrowserPacPort = 47800;

// The four-line script, each line ending in a line feed. Through the tunnel go the portal's names
// (core/portal_names.hpp), the short names that a search domain of the list completes into one,
// the address literals given (the tunnel's routes) and the names given (those the hosts file or the
// host aliases file make the portal's: resolver_portal_names); everything else goes direct. The
// script compares texts only: it looks no name up (no dnsResolve, no isInNet).
std::string pac_script(std::string_view portal_domain, std::uint16_t socks_port,
                       const std::vector<std::string>& search_domains, const std::vector<std::string>& addresses,
                       const std::vector<std::string>& resolver_names = {});
// The same with the system's resolver files and the tunnel's addresses as they are now.
std::string pac_script(std::string_view portal_domain, std::uint16_t socks_port);

// The whole HTTP reply that carries the script, headers included.
std::string pac_reply(std::string_view script);

// The URL a browser is given: "http://127.0.0.1:<port>/proxy.pac".
std::string pac_url(std::uint16_t port);

// Binds 127.0.0.1:port (0: a free port of the system's choice) and serves the script for the
// build's portal domain and socks_port on a thread of its own for the rest of the run. Answers
// the bound port, or the system's error text when the bind failed (nothing is left open then).
net::PortResult start_pac_server(std::uint16_t socks_port, std::uint16_t port);

// Stops every PAC server of this run and joins their threads (at exit, before the application
// goes).
void stop_pac_servers();

}  // namespace kova
