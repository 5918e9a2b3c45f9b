#pragma once
// The browser arguments of this run: every web view is built with the same ones, so they are set
// once, when the proxy script is known, and read back wherever a view is made.
//
// The engine is handed the proxy script itself (a data: address), not the address of a server:
// a loopback server can be held busy by anyone on the machine, and an engine that can't fetch its
// script goes direct, past the tunnel.
//
// The portal's names in the resolver rules below are one half of keeping them from the engine's
// resolver; core/portal_names.hpp has the other.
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

// Keeps the first text given; later calls change nothing.
void remember_browser_args(const std::string& args);
std::optional<std::string> remembered_browser_args();

}  // namespace kova
