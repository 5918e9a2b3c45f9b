#pragma once
// The browser arguments of this run: every web view is built with the same ones, so they are set
// once, when the PAC server's port is known, and read back wherever a view is made.
#include <cstdint>
#include <optional>
#include <string>

namespace kova {

// "--proxy-pac-url=http://127.0.0.1:<port>/proxy.pac".
std::string browser_args(std::uint16_t pac_port);

// Keeps the first text given; later calls change nothing.
void remember_browser_args(const std::string& args);
std::optional<std::string> remembered_browser_args();

}  // namespace kova
