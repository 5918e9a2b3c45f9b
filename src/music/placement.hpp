#pragma once
// Where the flyout goes and how tall it may be: pure arithmetic over the monitors as the desktop
// reports them, in physical pixels. The flyout is 360 logical pixels wide and stands 12 logical
// pixels inside the work area's right edge, and inside its bottom edge, or its top edge when the
// tray lies above the work area (a panel at the top of the screen).
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace kova::music {

inline constexpr double kFlyoutWidth = 360;
inline constexpr double kFlyoutMargin = 12;
inline constexpr double kFlyoutInitialHeight = 400;
inline constexpr double kFlyoutLeastHeight = 120;
inline constexpr double kFlyoutLeastUpperBound = 300;
inline constexpr double kFlyoutUnknownUpperBound = 700;
inline constexpr double kFlyoutHeightAllowance = 24;
inline constexpr std::chrono::milliseconds kReopenGuard{400};

struct PixelRect {
  double left = 0, top = 0, width = 0, height = 0;
  bool contains(double x, double y) const { return x >= left && x < left + width && y >= top && y < top + height; }
};

struct Monitor {
  PixelRect bounds;     // the whole monitor
  PixelRect work_area;  // less the panels
  double scale = 1;     // physical pixels per logical pixel
};

struct PixelPoint {
  std::int32_t x = 0, y = 0;
  bool operator==(const PixelPoint&) const = default;
};

// The middle of the tray icon's top edge.
struct Anchor {
  double x = 0, y = 0;
};
Anchor tray_anchor(const PixelRect& icon);

// The first monitor holding the point, if any.
std::optional<std::size_t> monitor_at(const std::vector<Monitor>& monitors, double x, double y);

// The edge of the work area the flyout stands against: it hangs from the top edge when the tray
// lies above the work area (a panel at the top of the screen), else it stands on the bottom edge.
// A change of its height keeps that edge where it is: the flyout grows away from the panel.
enum class FlyoutEdge { Top, Bottom };
FlyoutEdge flyout_edge(const Monitor& monitor, const Anchor& anchor);

// The flyout's top-left corner for a content height (logical pixels) on that monitor, the tray's
// anchor telling whether it hangs from the top or stands on the bottom. Each coordinate is
// rounded (halves away from zero) and saturated to 32 bits (not-a-number gives 0).
PixelPoint flyout_position(const Monitor& monitor, const Anchor& anchor, double height);

// The height flyout_resize applies for a page's height: at least 120, at most the work area's
// logical height less 24 (but never less than 300), or 700 when no monitor is known; rounded.
double flyout_height_for(double asked, const std::optional<Monitor>& monitor);

// Whether a toggle this soon after a focus loss is the very click that took the focus away.
bool within_reopen_guard(std::chrono::steady_clock::duration since_hidden);

}  // namespace kova::music
