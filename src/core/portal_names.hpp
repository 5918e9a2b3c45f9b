#pragma once
// The portal's names, and the name lookups that must never ask for one.
//
// The portal is reached only through the tunnel, whose far end resolves its name. The proxy
// script covers what the engine fetches, but a page's WebRTC sends UDP past any proxy and looks
// its ICE servers' names up itself. So WebRTC gets no UDP but through the proxy, which carries
// none (a page's WebRTC works over TCP through the proxy, TURN over TCP, or not at all), and the
// engine's own resolver answers "no such name" for every portal name: a TURN server named after
// the portal is then reached through the proxy by name, and a STUN server so named not at all.
//
// The engine's resolver rules match a name only as written in lower case, and WebRTC hands the
// engine's resolver a server's or a remote candidate's name as the page spelled it
// ("turn:A1.PORTAL..."). The engine runs its network in kova's own process and asks the system's
// getaddrinfo, so kova answers that call itself (src/app/engine_names.cpp): a portal name in any
// spelling is "no such name" there too, whatever part of the engine or which frame asks, and only
// kova's own lookups (OwnNameLookup) reach the system's resolver with such a name.
#include <sys/socket.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "build_config.hpp"

namespace kova {

// The names that stand for the portal: the domain as written and fully qualified, with the
// trailing dot that the engine keeps in a host ("portal.example." reaches the same server). A host
// is the portal's when it is one of them or ends with "." and one of them (the proxy script's
// dnsDomainIs). The proxy script sends exactly these hosts through the tunnel, so whatever is
// judged the portal here is carried there.
std::array<std::string, 2> portal_names(std::string_view domain = build::kPortalDomain);
// A host without its port, in any letter case.
bool is_portal_host(std::string_view host, std::string_view domain = build::kPortalDomain);

// The search domains the system's resolver completes a name without its final dot with, as the C
// library (glibc 2.36, res_init.c) reads them. kova reads the files itself rather than asking the
// C library: res_ninit hands over _res.dnsrch, which holds the first six domains only, while the
// resolver completes names with every one. LOCALDOMAIN, when set, is the list (split at blanks and
// tabs, ending at a line feed; the file's "search" and "domain" lines are then not read); else the
// last "search" or "domain" line of resolv.conf that has a value wins (a keyword at the line's
// start followed by a blank or a tab; a line with no value after the keyword is passed over; a
// line ends at a NUL; lines starting with ";" or "#" are comments; "domain" is a list of its first
// word; "search" is split at blanks and tabs, with no limit on the count or length); where that
// gives no domain at all, the part of the host name after its first dot. A domain's leading dot is
// dropped; the root domain ("." or "") completes nothing and is left out.
std::vector<std::string> resolver_search_domains(std::string_view resolv_conf, const char* localdomain,
                                                 std::string_view host_name);

// One line of a host aliases file (the file HOSTALIASES names) as the C library reads it: its first
// field, and the second (none when the line ends after the first). A line with no blank after its
// first field (a last line without a line feed, a NUL there) ends the reading.
struct HostAlias {
  std::string name;
  std::optional<std::string> alias;
  bool ends_reading = false;
};
std::vector<HostAlias> host_aliases(std::string_view file);
// The names each line of a hosts file lists, in the C library's reading (comments from "#", a line
// ends at a NUL, fields split at white space, a line whose first field is not an address skipped).
std::vector<std::vector<std::string>> hosts_file_names(std::string_view file);

// What the system's resolver reads to look a name up.
struct ResolverFiles {
  std::vector<std::string> search;  // resolver_search_domains
  std::vector<HostAlias> aliases;   // the HOSTALIASES file, when it is set and can be read
  std::vector<std::vector<std::string>> hosts;
};
// The same for this machine now: /etc/resolv.conf, /etc/hosts and the HOSTALIASES file are read
// again whenever they have changed (another file, size or time), and the environment's
// LOCALDOMAIN and HOSTALIASES whenever they are others; the host name with them. (The C library
// reads the variables from the environment as kova does: for a setuid program the loader has
// removed them.)
std::shared_ptr<const ResolverFiles> system_resolver_files();

// Whether the system's resolver could ask for a portal name when it looks this name up: the name is
// one in any spelling, or it has no final dot and completed with one of the search domains it is
// one. The C library asks for a name with at least "ndots" dots as it is first and for its
// completions after, and for a shorter name the other way round: either way the completions are
// asked when the name as it is is not found, so ndots changes the order, never whether. The
// completions are asked in the list's order, and one that no question can carry (an empty label, a
// label over 63 bytes, over 255 in all) ends the search there. An address literal is looked up by
// nobody.
bool resolves_to_portal(std::string_view name, const std::vector<std::string>& search_domains,
                        std::string_view portal_domain = build::kPortalDomain);

// The same with all the resolver reads: besides the above, a name that a line of the hosts file
// lists beside a portal name (compared as the C library compares, letter case aside) is the
// portal's; a name without a dot that the host aliases file maps is looked up as its alias (and a
// dotless alias that the file maps again is asked as that, without search domains), and only as
// that. A name that the hosts file gives another address stays judged by the rest: kova does not
// read nsswitch.conf, and holds it the portal's whenever the name server could be asked.
bool resolves_to_portal(std::string_view name, const ResolverFiles& files,
                        std::string_view portal_domain = build::kPortalDomain);
// The names the hosts file and the aliases file make the portal's (lower case, without trailing
// dots): for the proxy script, which compares hosts as texts.
std::vector<std::string> resolver_portal_names(const ResolverFiles& files,
                                               std::string_view portal_domain = build::kPortalDomain);
// An address as a value: its 16 bytes, an IPv4 address as IPv6 maps it (::ffff:a.b.c.d).
using AddressValue = std::array<unsigned char, 16>;

// The address a host spells, in every form that the engine's URL parser or the C library reads as
// one: IPv4 dotted, short ("172.29.11", "172.1900555"), each part decimal, octal ("0254") or hex
// ("0xac"), or one whole number, with a trailing dot; IPv6 in any letter case, compressed or not,
// with brackets or without, with its last 32 bits dotted in any of those IPv4 forms, with a zone
// ("%eth0") left out. None for a name.
std::optional<AddressValue> address_value(std::string_view host);
// The IPv4 address an IPv6 one carries to an IPv4 host: IPv4-mapped (::ffff:a.b.c.d),
// IPv4-compatible (::a.b.c.d) and the NAT64 well-known prefix (64:ff9b::a.b.c.d); as mapped.
std::optional<AddressValue> carried_ipv4(const AddressValue& address);

// The literal addresses the tunnel routes (the host routes written for wireproxy: the portal
// server's and the tunnel's DNS servers'), in their standard text (inet_ntop). Noted by the
// tunnel; kept for the whole run, as an address once routed there stays the portal's.
void note_tunnel_addresses(const std::vector<std::string>& addresses);
std::vector<std::string> tunnel_addresses();
// Whether an address reaches one the tunnel routes: it is one, or carries one (carried_ipv4).
// Addresses are compared by value, never by text; every form below comes to this one rule.
bool is_tunnel_address(const AddressValue& address);
// Whether a host spells such an address (address_value).
bool is_tunnel_address(std::string_view host);
// The same for a socket address (IPv4, IPv6).
bool is_tunnel_address(const sockaddr* address, socklen_t size);

// Whether a host belongs to the portal wherever kova meets it (lookups, the proxy script, the
// addresses handed to another program): a portal name in any spelling, a name the system's
// resolver could complete into one, or an address the tunnel routes.
bool is_portal_bound_host(std::string_view host, std::string_view portal_domain = build::kPortalDomain);

// The name the engine may have the system look up in place of this one: none for a name the
// resolver could turn into a portal name (resolves_to_portal with the system's resolver files);
// else the name itself. Any name when the calling thread is in an OwnNameLookup.
std::optional<std::string> engine_lookup_name(std::string_view name,
                                              std::string_view portal_domain = build::kPortalDomain);
// The resolver's reading of a name: escapes decoded, ASCII letters lower-cased, trailing dots
// dropped.
std::string dns_name_text(std::string_view name);

// While one lives, the calling thread's lookups are kova's own (the Endpoint's host, which may
// well be named under the portal's domain) and go to the system's resolver as they are.
class OwnNameLookup {
 public:
  OwnNameLookup();
  ~OwnNameLookup();
  OwnNameLookup(const OwnNameLookup&) = delete;
  OwnNameLookup& operator=(const OwnNameLookup&) = delete;

 private:
  bool outer_;
};

}  // namespace kova
