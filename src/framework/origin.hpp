#pragma once
// The local-page origin: a secure custom scheme with host syntax on which the program's own
// pages are served from its page table. Registered before the application starts.
#include <string_view>

namespace fw {
inline constexpr std::string_view kLocalScheme = "kova";
inline constexpr std::string_view kLocalHost = "localhost";
inline constexpr std::string_view kLocalOrigin = "kova://localhost";
}  // namespace fw
