#pragma once
// What the tab commands do to the registry, without Qt: selecting, closing, cycling, moving,
// renaming, readiness and titles, the strip's state, the web tabs' path and title rules, and the
// history and page-full-screen flags. Every effect on windows and web views goes to a TabSink,
// always after the registry lock is released; tab_commands.cpp carries them out on the GUI
// thread, and the tests record them.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/json.hpp"
#include "tabs/tab_registry.hpp"

namespace kova {

// The effects of the registry operations, in the order the operations ask for them.
class TabSink {
 public:
  virtual ~TabSink() = default;
  // Whether a page shows an element full screen right now.
  virtual bool page_fullscreen() const = 0;
  // Page full screen ends: the flag goes down (the window follows) and each of these web views
  // that exists leaves its element full screen.
  virtual void end_page_fullscreen(const std::vector<std::string>& labels) = 0;
  // "tabs:changed" with a fresh state to the strip.
  virtual void tabs_changed() = 0;
  // The fade-in script in web view "main".
  virtual void fade_in_main() = 0;
  // Lays out and focuses "main" 60 ms from now.
  virtual void focus_main_later() = 0;
  virtual void layout_and_focus(const std::string& label) = 0;
  virtual void layout() = 0;
  virtual void focus(const std::string& label) = 0;
  // Ends the terminal session of a closed tab.
  virtual void kill_session(std::uint64_t session) = 0;
  // When the tab's web view exists: "terminal:leave" to it first when leave is set, then the web
  // view closes after the delay.
  virtual void close_webview(const std::string& label, int delay_ms, bool leave) = 0;
};

// ---- The strip's colour scheme and state --------------------------------------------------------

// The last scheme the portal set; none at start. Its lock is taken after the registry lock, never
// before it.
struct TabSchemeCell {
  std::mutex mutex;
  std::optional<fw::Json> value;
};
TabSchemeCell& tab_scheme();
void store_tab_scheme(TabSchemeCell& cell, const fw::Json& scheme);

// Whether web view "main" can go back and forward, as its history last said.
struct HistoryFlags {
  std::atomic<bool> back{false};
  std::atomic<bool> forward{false};
  // Stores both; true when either changed.
  bool store(bool can_back, bool can_forward);
};
HistoryFlags& history_flags();

// The strip's view of the registry: {active, back, forward, scheme, tabs: [{app, id, kova,
// terminal, title}]}, built under the registry lock and, inside it, the scheme's lock.
fw::Json tabs_state(TabRegistry& registry, TabSchemeCell& scheme, const HistoryFlags& history);

// Exchanges page_fullscreen() with the value; true when it changed.
bool exchange_page_fullscreen(bool value);

// ---- The operations -----------------------------------------------------------------------------
// An id that names no tab changes nothing and asks for nothing.

void select_tab(TabRegistry& registry, TabSink& sink, const std::string& label);
void close_tab(TabRegistry& registry, TabSink& sink, const std::string& label);
void cycle_tab(TabRegistry& registry, TabSink& sink, std::int32_t step);
// Terminal and web tabs only: index 0 goes to 1 (nothing goes before "main"), a large index last.
void move_tab(TabRegistry& registry, TabSink& sink, const std::string& label, std::uint64_t index);
// Terminal tabs only: the trimmed title cut to 80 characters; blank restores the automatic title.
void rename_tab(TabRegistry& registry, TabSink& sink, const std::string& label, const std::string& title);
void tab_ready(TabRegistry& registry, TabSink& sink, const std::string& label);
// A terminal page's title: the automatic title, and the shown one unless it is pinned or fixed.
void terminal_tab_title(TabRegistry& registry, TabSink& sink, const std::string& label, const std::string& title);
// A web tab's page names its tab; from any other web view nothing happens.
void web_tab_title(TabRegistry& registry, TabSink& sink, const std::string& caller, const std::string& title);
// A web tab's first finished load: it may be shown from now on. True when it became ready.
bool mark_ready(TabRegistry& registry, TabSink& sink, const std::string& label);

// ---- Web tabs -----------------------------------------------------------------------------------

// "/" and 1 to 64 ASCII letters, digits, "-" or "_".
bool is_kova_page_path(std::string_view path);
// The first 40 characters of the title as they are; the path without its "/" when they are blank.
std::string web_tab_display_title(std::string_view path, std::string_view title);
// The next label with that prefix ("app-", "term-"); the number is used up from here on.
std::string take_tab_label(TabRegistry& registry, std::string_view prefix);
// Appends a web tab's entry (titles as given, pinned and fixed, not ready).
void append_web_tab(TabRegistry& registry, const std::string& label, const std::string& title);
// The labels of the web tabs, in strip order.
std::vector<std::string> web_tab_labels(TabRegistry& registry);
// The path p of a web tab's address matches path when p equals it or lies below it.
bool path_matches(std::string_view page_path, std::string_view path);
// Selects the first web tab whose address's path matches; path_of reads a tab's current path
// (none when its web view is gone or its address can't be read). True when one was selected.
bool select_tab_by_path(TabRegistry& registry, TabSink& sink, std::string_view path,
                        const std::function<std::optional<std::string>(const std::string& label)>& path_of);

// ---- Text ---------------------------------------------------------------------------------------

// Unicode white space cut from both ends.
std::string trim_unicode_space(std::string_view text);
// The first n Unicode scalar values (a byte that starts no valid sequence counts as one).
std::string first_scalars(std::string_view text, std::size_t n);

}  // namespace kova
