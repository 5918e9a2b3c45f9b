#pragma once
// The web engine's command-line flags as one text, the way the engine reads its environment
// variable (QTWEBENGINE_CHROMIUM_FLAGS): flags are parted by blanks outside double quotes, and the
// quotes themselves are dropped wherever they stand.
#include <string>
#include <string_view>
#include <vector>

namespace fw {

// The flags of a text, quotes dropped (an empty flag is no flag).
std::vector<std::string> split_engine_flags(std::string_view text);

// One text again: a flag holding a blank gets its value (after the first "=") in quotes.
std::string join_engine_flags(const std::vector<std::string>& flags);

// The program's flags added after those already in the environment: where a flag is repeated the
// engine takes the last, so the program's win; only host-resolver rules, which the engine applies
// first match first, are joined into one flag, the environment's rules before the program's.
std::string add_engine_flags(std::string_view environment, std::string_view program);

}  // namespace fw
