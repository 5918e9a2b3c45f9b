#pragma once
// The browser arguments of this run: every web view is built with the same ones, so they are set
// once, when the proxy script is known, and read back wherever a view is made.
//
// The engine is handed the proxy script itself (a data: address), not the address of a server:
// a loopback server can be held busy by anyone on the machine, and an engine that can't fetch its
// script goes direct, past the tunnel.
//
// The engine reads its arguments once, when the first web view is made: a desktop that is dark at
// that moment gives every page `prefers-color-scheme: dark` (and dark scroll bars and form
// controls where a page allows them) until kova ends.
#include <optional>
#include <string>
#include <string_view>

namespace kova {

// The page colours the desktop asks for.
enum class PageScheme { Light, Dark };

// "--proxy-pac-url=data:application/x-ns-proxy-autoconfig;base64," and the script in base64; for a
// dark desktop " --force-dark-mode" after it.
std::string browser_args(std::string_view pac_script, PageScheme scheme);

// Standard base64 with padding.
std::string base64_text(std::string_view bytes);

// Keeps the first text given; later calls change nothing.
void remember_browser_args(const std::string& args);
std::optional<std::string> remembered_browser_args();

}  // namespace kova
