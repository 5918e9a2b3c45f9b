#pragma once
// The unclaimed-picture watchdog of one handed-over picture (private to the shot component).
#include <string>

namespace fw {
class App;
}

namespace kova::shot::detail {

// After the unclaimed wait, drops the picture if nobody took it and tells the editor page.
void start_unclaimed_watchdog(fw::App& app, const std::string& id);

}  // namespace kova::shot::detail
