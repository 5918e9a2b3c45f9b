#pragma once
// The tabs of window "main": the one ordered list of tab web views (entry 0 is always the portal
// tab "main"), which one is active, and the counter for new "app-" and "term-" labels; with the
// arithmetic that places them. Qt-free: the placing itself is done by tabs.hpp.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kova {

inline constexpr int kStripHeight = 36;

struct TabEntry {
  std::optional<std::uint64_t> session;  // terminal session of the tab, once its shell runs
  std::string label;
  std::string title;
  std::string base_title;
  std::optional<std::string> profile;  // terminal profile id: present exactly for terminal tabs
  bool title_pinned = false;
  bool fixed_title = false;
  bool ready = false;
  bool app = false;  // a web tab
};

struct TabRegistry {
  std::mutex mutex;
  std::vector<TabEntry> tabs;
  std::string active;
  std::uint64_t next_tab_number = 1;
};

// The process's registry, made on first use with the portal tab alone.
TabRegistry& tab_registry();
// The registry's starting value: "main" titled "kova", active and ready, its title fixed.
void init_tab_registry(TabRegistry& registry);

// A page in a portal web view shows an element full screen: the strip is hidden.
std::atomic<bool>& page_fullscreen();

// The terminal session of the tab with that label, if it has one.
std::optional<std::uint64_t> find_tab(std::string_view label);

// Where a web view goes, in logical pixels.
struct Placement {
  std::string label;
  double x = 0, y = 0, width = 0, height = 0;
  bool visible = true;
};

struct LayoutInput {
  double width_px = 0;  // window's inner size in physical pixels
  double height_px = 0;
  double scale = 1;
  bool fullscreen = false;
  bool strip_exists = true;
  std::string active;
  std::vector<std::pair<std::string, bool>> tabs;  // label and ready, in strip order, web view exists
};

// The strip first (when it exists), then every tab in order. An active tab that is not ready,
// and every inactive tab, is parked at x = -(100 + width); "main" is always at x = 0.
std::vector<Placement> compute_layout(const LayoutInput& in);

}  // namespace kova
