/*
 * Turns monitor geometry in physical pixels into the flyout's corner and height. The tray anchor
 * picks the monitor and whether the flyout hangs from the top or stands on the bottom. The page's
 * asked height is clamped against that monitor's work area.
 */
#include "music/placement.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kova::music {

namespace {

std::int32_t saturate(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);  // halves away from zero
  // The rounded double is compared with the limits before casting, because converting an
  // out-of-range double to int32 is undefined.
  if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(r);
}

}  // namespace

Anchor tray_anchor(const PixelRect& icon) { return {icon.left + icon.width / 2, icon.top}; }

std::optional<std::size_t> monitor_at(const std::vector<Monitor>& monitors, double x, double y) {
  for (std::size_t i = 0; i < monitors.size(); ++i)
    if (monitors[i].bounds.contains(x, y)) return i;
  return std::nullopt;
}

FlyoutEdge flyout_edge(const Monitor& m, const Anchor& anchor) {
  return anchor.y < m.work_area.top ? FlyoutEdge::Top : FlyoutEdge::Bottom;
}

PixelPoint flyout_position(const Monitor& m, const Anchor& anchor, double height) {
  const double s = m.scale;
  const PixelRect& w = m.work_area;
  // Example: work area left 0, width 1920, scale 1 gives max(1920 - 360 - 12, 12) = 1548. The max
  // pins the flyout 12 in from the left when the work area is narrower than it.
  const double x = std::max(w.left + w.width - kFlyoutWidth * s - kFlyoutMargin * s, w.left + kFlyoutMargin * s);
  const double y = flyout_edge(m, anchor) == FlyoutEdge::Top ? w.top + kFlyoutMargin * s
                                                             : w.top + w.height - height * s - kFlyoutMargin * s;
  return {saturate(x), saturate(y)};
}

double flyout_height_for(double asked, const std::optional<Monitor>& monitor) {
  double upper = kFlyoutUnknownUpperBound;
  // Example: a 1080-pixel work area at scale 2 is 540 logical, so upper = max(540 - 24, 300) =
  // 516.
  if (monitor && monitor->scale > 0)
    upper = std::max(monitor->work_area.height / monitor->scale - kFlyoutHeightAllowance, kFlyoutLeastUpperBound);
  // std::clamp would pass NaN through unchanged, so it is replaced first.
  const double value = std::isnan(asked) ? kFlyoutLeastHeight : asked;
  return std::round(std::clamp(value, kFlyoutLeastHeight, upper));
}

bool within_reopen_guard(std::chrono::steady_clock::duration since_hidden) {
  return since_hidden >= std::chrono::steady_clock::duration::zero() && since_hidden < kReopenGuard;
}

}  // namespace kova::music
