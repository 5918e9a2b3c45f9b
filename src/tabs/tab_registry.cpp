/*
 * Holds the process-wide tab list and the pure layout arithmetic; the registry is allocated once
 * and never destroyed.
 */
#include "tabs/tab_registry.hpp"

#include <algorithm>

namespace kova {

void init_tab_registry(TabRegistry& registry) {
  TabEntry main;
  main.label = "main";
  main.title = "kova";
  main.base_title = "kova";
  main.fixed_title = true;
  main.ready = true;
  registry.tabs = {main};
  registry.active = "main";
  registry.next_tab_number = 1;
}

TabRegistry& tab_registry() {
  static TabRegistry* registry = [] {
    auto* r = new TabRegistry;
    init_tab_registry(*r);
    return r;
  }();
  return *registry;
}

std::atomic<bool>& page_fullscreen() {
  static std::atomic<bool> flag{false};
  return flag;
}

std::optional<std::uint64_t> find_tab(std::string_view label) {
  auto& registry = tab_registry();
  std::lock_guard lock(registry.mutex);
  for (const auto& tab : registry.tabs)
    if (tab.label == label) return tab.session;
  return std::nullopt;
}

std::vector<Placement> compute_layout(const LayoutInput& in) {
  std::vector<Placement> out;
  if (in.scale <= 0) return out;
  const double strip = in.fullscreen ? 0 : kStripHeight;
  const double width = in.width_px / in.scale;
  const double height = std::max(in.height_px / in.scale - strip, 0.0);
  // Outside full screen, strip = 36, so the strip sits at y 0 and tabs start at y 36. Example:
  // 1600 × 1000 physical pixels at scale 2 give width 800, tab height 464 and parked x -900. In
  // full screen the strip moves to y -36 and is hidden.
  if (in.strip_exists) out.push_back({"tabs", 0, strip - kStripHeight, width, kStripHeight, !in.fullscreen});
  for (const auto& [label, ready] : in.tabs) {
    const bool shown = label == "main" || (label == in.active && ready);
    out.push_back({label, shown ? 0 : -(100 + width), strip, width, height, true});
  }
  return out;
}

}  // namespace kova
