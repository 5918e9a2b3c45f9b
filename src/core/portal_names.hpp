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
#include <array>
#include <optional>
#include <string>
#include <string_view>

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

// The name the engine may have the system look up in place of this one: none for a portal name in
// any spelling (letter case, trailing dots, sub-domains, the resolver's backslash escapes); the
// name made absolute (a final dot) when the resolver would otherwise complete it with a search
// domain that is a portal name; else the name itself. Any name when the calling thread is in an
// OwnNameLookup.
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
