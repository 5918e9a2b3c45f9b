#pragma once
// The unread count on the program's launcher (dock or taskbar entry): the LauncherEntry signal
// on the session bus, which docks and panels follow for the desktop file named by the app URI.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kova::platform {

inline constexpr std::string_view kLauncherAppUri = "application://kova.desktop";
inline constexpr std::string_view kLauncherInterface = "com.canonical.Unity.LauncherEntry";
inline constexpr std::string_view kLauncherSignal = "Update";

// The object path the updates are sent from: "/com/canonical/unity/launcherentry/" and a
// number derived from the app URI, the same in every run.
std::string launcher_object_path();

// Sends Update(app URI, {"count": count, "count-visible": count > 0}) on the session bus.
// Returns the bus's error text when the session bus can't be reached or the signal can't be
// sent, else none. The signal is queued, not waited for: the call blocks only while the first
// connection to the bus is made.
std::optional<std::string> publish_launcher_count(std::uint32_t count);

}  // namespace kova::platform
