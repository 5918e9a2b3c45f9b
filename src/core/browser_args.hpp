#pragma once
// The browser arguments of this run: every web view is built with the same ones, so they are set
// once, when the proxy script is known, and read back wherever a view is made.
//
// The engine is handed the proxy script itself (a data: address), not the address of a server:
// a loopback server can be held busy by anyone on the machine, and an engine that can't fetch its
// script goes direct, past the tunnel.
//
// The portal is reached only through the tunnel, whose far end resolves its name. The proxy
// script covers what the engine fetches, but a page's WebRTC sends UDP past any proxy and looks
// its ICE servers' names up itself. So WebRTC gets no UDP but through the proxy, which carries
// none (a page's WebRTC works over TCP through the proxy, TURN over TCP, or not at all), and the
// engine's own resolver answers "no such name" for every portal name: a TURN server named after
// the portal is then reached through the proxy by name, and a STUN server so named not at all.
//
// Those rules match a name only as written in lower case, and WebRTC hands the engine's resolver
// a server's or a remote candidate's name as the page spelled it ("turn:A1.PORTAL..."). The
// engine runs its network in kova's own process and asks the system's getaddrinfo, so kova
// answers that call itself (src/app/engine_names.cpp): a portal name in any spelling is "no such
// name" there too, whatever part of the engine or which frame asks, and only kova's own lookups
// (OwnNameLookup) reach the system's resolver with such a name.
//
// The engine reads its arguments once, when the first web view is made: a desktop that is dark at
// that moment gives every page `prefers-color-scheme: dark` (and dark scroll bars and form
// controls where a page allows them) until kova ends.
#include <optional>
#include <string>
#include <string_view>

#include "build_config.hpp"

namespace kova {

// The page colours the desktop asks for.
enum class PageScheme { Light, Dark };

// Three flags, each one argument however the engine splits the text at blanks:
//   --proxy-pac-url=data:application/x-ns-proxy-autoconfig;base64,<the script in base64>
//   --force-webrtc-ip-handling-policy=disable_non_proxied_udp
//   --host-resolver-rules="MAP <name> ~NOTFOUND, MAP *.<name> ~NOTFOUND, ..." for each portal name
// and, for a dark desktop, a fourth: --force-dark-mode.
std::string browser_args(std::string_view pac_script, PageScheme scheme,
                         std::string_view portal_domain = build::kPortalDomain);

// Standard base64 with padding.
std::string base64_text(std::string_view bytes);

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

// Keeps the first text given; later calls change nothing.
void remember_browser_args(const std::string& args);
std::optional<std::string> remembered_browser_args();

}  // namespace kova
