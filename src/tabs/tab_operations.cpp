/*
 * Carries out the tab operations on the shared registry and reports their effects to a TabSink.
 * Each operation changes the registry while holding its mutex and copies out what it needs. It
 * then releases the lock and only afterwards calls the sink. select_tab is the common tail that
 * close_tab, cycle_tab and select_tab_by_path end in. Titles pass through clean_title or
 * first_scalars, which count Unicode scalars rather than bytes.
 */
#include "tabs/tab_operations.hpp"

#include <algorithm>
#include <utility>

#include "core/text.hpp"

namespace kova {

namespace {

constexpr int kCloseToMainDelayMs = 80;
constexpr int kCloseDelayMs = 220;
constexpr std::size_t kTitleScalars = 80;
constexpr std::size_t kWebTabTitleScalars = 40;
constexpr std::size_t kMaxPagePathLength = 64;

// The entry with that label, or nullptr. Under the registry lock.
TabEntry* find_entry(TabRegistry& registry, std::string_view label) {
  auto it =
      std::find_if(registry.tabs.begin(), registry.tabs.end(), [&](const TabEntry& t) { return t.label == label; });
  return it == registry.tabs.end() ? nullptr : &*it;
}

// Takes the lock itself, so callers must not hold it; select_tab calls it before locking.
std::vector<std::string> all_labels(TabRegistry& registry) {
  std::lock_guard lock(registry.mutex);
  std::vector<std::string> labels;
  for (const TabEntry& t : registry.tabs) labels.push_back(t.label);
  return labels;
}

bool is_blank(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const kova::text::Scalar s = kova::text::decode_utf8(text, i);
    // An invalid byte sequence counts as non-blank.
    if (!s.valid || !kova::text::is_white_space(s.value)) return false;
    i += s.length;
  }
  return true;
}

// The title a page or the user gives: trimmed, then cut to 80 characters.
std::string clean_title(std::string_view title) { return first_scalars(trim_unicode_space(title), kTitleScalars); }

bool is_page_path_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The remainder of (i + step) by n, never negative; the sum cannot overflow in 64 bits.
std::size_t cycle_index(std::size_t i, std::int32_t step, std::size_t n) {
  const std::int64_t count = static_cast<std::int64_t>(n);
  // Example: i = 0, step = -1, n = 3 gives (0 - 1) % 3 = -1, which becomes 2, the last tab; i = 2,
  // step = 1 gives 0.
  const std::int64_t r = (static_cast<std::int64_t>(i) + step) % count;
  return static_cast<std::size_t>(r < 0 ? r + count : r);
}

}  // namespace

// ---- Scheme, history, state ----

TabSchemeCell& tab_scheme() {
  static TabSchemeCell cell;
  return cell;
}

void store_tab_scheme(TabSchemeCell& cell, const fw::Json& scheme) {
  std::lock_guard lock(cell.mutex);
  cell.value = scheme;
}

bool HistoryFlags::store(bool can_back, bool can_forward) {
  const bool old_back = back.exchange(can_back);
  const bool old_forward = forward.exchange(can_forward);
  return old_back != can_back || old_forward != can_forward;
}

HistoryFlags& history_flags() {
  static HistoryFlags flags;
  return flags;
}

fw::Json tabs_state(TabRegistry& registry, TabSchemeCell& scheme, const HistoryFlags& history) {
  fw::Json state = fw::Json::object();
  fw::Json tabs = fw::Json::array();
  {
    std::lock_guard lock(registry.mutex);
    {
      // Registry lock first, then the scheme lock, as the TabSchemeCell rule requires.
      std::lock_guard scheme_lock(scheme.mutex);
      state["scheme"] = scheme.value ? *scheme.value : fw::Json(nullptr);
    }
    state["active"] = registry.active;
    state["back"] = history.back.load();
    state["forward"] = history.forward.load();
    for (const TabEntry& t : registry.tabs)
      tabs.push_back({{"app", t.app},
                      {"id", t.label},
                      {"kova", t.label == "main"},
                      {"terminal", t.profile.has_value()},
                      {"title", t.title}});
  }
  state["tabs"] = std::move(tabs);
  return state;
}

bool exchange_page_fullscreen(bool value) { return page_fullscreen().exchange(value) != value; }

// ---- Operations ----

void select_tab(TabRegistry& registry, TabSink& sink, const std::string& label) {
  // Page full screen ends before the label is checked and before the lock is taken, since
  // all_labels locks the registry itself.
  if (sink.page_fullscreen()) sink.end_page_fullscreen(all_labels(registry));
  std::string previous;
  {
    std::lock_guard lock(registry.mutex);
    if (!find_entry(registry, label)) return;
    previous = std::exchange(registry.active, label);
  }
  sink.tabs_changed();
  // Coming back to "main" from another tab fades it in and focuses it after a delay. Reselecting
  // "main" while it is already active, or selecting any other tab, lays it out and focuses it at
  // once.
  if (label == "main" && previous != "main") {
    sink.fade_in_main();
    sink.focus_main_later();
  } else {
    sink.layout_and_focus(label);
  }
}

void close_tab(TabRegistry& registry, TabSink& sink, const std::string& label) {
  TabEntry removed;
  std::string next_active;
  {
    std::lock_guard lock(registry.mutex);
    auto it =
        std::find_if(registry.tabs.begin(), registry.tabs.end(), [&](const TabEntry& t) { return t.label == label; });
    if (it == registry.tabs.end() || label == "main") return;
    const auto index = static_cast<std::size_t>(it - registry.tabs.begin());
    removed = std::move(*it);
    registry.tabs.erase(it);
    // The next active tab is the one that slid into the closed index, or the new last one.
    // Example: in [main, a, b] with b active, closing b (index 2) leaves size 2, and min(2, 1) = 1
    // picks a; closing a (index 1) picks b. Closing an inactive tab keeps the active one.
    next_active = removed.label == registry.active ? registry.tabs[std::min(index, registry.tabs.size() - 1)].label
                                                   : registry.active;
  }
  if (removed.session) sink.kill_session(*removed.session);
  // Closing back to "main" uses the 80 ms delay and no leave. Otherwise a terminal tab gets
  // "terminal:leave" before its view closes after 220 ms; leave is false for web tabs.
  if (next_active == "main") {
    sink.close_webview(removed.label, kCloseToMainDelayMs, false);
  } else {
    sink.close_webview(removed.label, kCloseDelayMs, !removed.app);
  }
  // This also sends the strip its new state and lays out, even when the active tab is unchanged.
  select_tab(registry, sink, next_active);
}

void cycle_tab(TabRegistry& registry, TabSink& sink, std::int32_t step) {
  std::string label;
  {
    std::lock_guard lock(registry.mutex);
    const auto& tabs = registry.tabs;
    auto it = std::find_if(tabs.begin(), tabs.end(), [&](const TabEntry& t) { return t.label == registry.active; });
    const std::size_t i = it == tabs.end() ? 0 : static_cast<std::size_t>(it - tabs.begin());
    label = tabs[cycle_index(i, step, tabs.size())].label;
  }
  select_tab(registry, sink, label);
}

void move_tab(TabRegistry& registry, TabSink& sink, const std::string& label, std::uint64_t index) {
  {
    std::lock_guard lock(registry.mutex);
    auto& tabs = registry.tabs;
    auto it = std::find_if(tabs.begin(), tabs.end(),
                           [&](const TabEntry& t) { return t.label == label && (t.profile || t.app); });
    if (it == tabs.end()) return;
    TabEntry entry = std::move(*it);
    tabs.erase(it);
    const std::uint64_t n = tabs.size();
    // n is the size after the erase, so index n appends. Example: in [main, a, b, c], moving a to
    // 10 gives n = 3 and position 3, the end; moving it to 0 gives position 1.
    const std::uint64_t position = index == 0 ? 1 : std::min(index, n);
    tabs.insert(tabs.begin() + static_cast<std::ptrdiff_t>(position), std::move(entry));
  }
  sink.tabs_changed();
}

void rename_tab(TabRegistry& registry, TabSink& sink, const std::string& label, const std::string& title) {
  {
    std::lock_guard lock(registry.mutex);
    TabEntry* tab = find_entry(registry, label);
    if (!tab || !tab->profile) return;
    const std::string t = clean_title(title);
    // A fixed title stays pinned whatever is typed. Otherwise a blank name unpins it, so
    // terminal_tab_title can update the shown title again.
    tab->title_pinned = tab->fixed_title || !t.empty();
    tab->title = t.empty() ? tab->base_title : t;
  }
  sink.tabs_changed();
}

void tab_ready(TabRegistry& registry, TabSink& sink, const std::string& label) {
  {
    std::lock_guard lock(registry.mutex);
    TabEntry* tab = find_entry(registry, label);
    if (!tab) return;
    tab->ready = true;
  }
  // The layout is requested without the lock, and the active check takes the lock again
  // afterwards. Focus follows only if the tab is still active at that point.
  sink.layout();
  bool active = false;
  {
    std::lock_guard lock(registry.mutex);
    active = registry.active == label;
  }
  if (active) sink.focus(label);
}

void terminal_tab_title(TabRegistry& registry, TabSink& sink, const std::string& label, const std::string& title) {
  {
    std::lock_guard lock(registry.mutex);
    TabEntry* tab = find_entry(registry, label);
    if (!tab || !tab->profile || tab->fixed_title) return;
    // The title is cut but not trimmed, unlike a rename; the shown title follows only while it is
    // unpinned.
    tab->base_title = first_scalars(title, kTitleScalars);
    if (!tab->title_pinned) tab->title = tab->base_title;
  }
  sink.tabs_changed();
}

void web_tab_title(TabRegistry& registry, TabSink& sink, const std::string& caller, const std::string& title) {
  const std::string t = clean_title(title);
  if (t.empty()) return;
  {
    std::lock_guard lock(registry.mutex);
    TabEntry* tab = find_entry(registry, caller);
    if (!tab || !tab->app) return;
    tab->title = t;
    tab->base_title = t;
  }
  sink.tabs_changed();
}

bool mark_ready(TabRegistry& registry, TabSink& sink, const std::string& label) {
  {
    std::lock_guard lock(registry.mutex);
    TabEntry* tab = find_entry(registry, label);
    if (!tab || tab->ready) return false;
    tab->ready = true;
  }
  sink.layout();
  return true;
}

// ---- Web tabs ----

bool is_kova_page_path(std::string_view path) {
  if (path.size() < 2 || path.size() > 1 + kMaxPagePathLength || path[0] != '/') return false;
  return std::all_of(path.begin() + 1, path.end(), is_page_path_char);
}

std::string web_tab_display_title(std::string_view path, std::string_view title) {
  std::string shown = first_scalars(title, kWebTabTitleScalars);
  if (is_blank(shown)) return std::string(path.substr(path.empty() ? 0 : 1));
  return shown;
}

std::string take_tab_label(TabRegistry& registry, std::string_view prefix) {
  std::lock_guard lock(registry.mutex);
  // One counter serves every prefix: "app-1" is followed by "term-2", never "term-1".
  return std::string(prefix) + std::to_string(registry.next_tab_number++);
}

void append_web_tab(TabRegistry& registry, const std::string& label, const std::string& title) {
  TabEntry entry;
  entry.label = label;
  entry.title = title;
  entry.base_title = title;
  entry.title_pinned = true;
  entry.fixed_title = true;
  entry.app = true;
  std::lock_guard lock(registry.mutex);
  registry.tabs.push_back(std::move(entry));
}

std::vector<std::string> web_tab_labels(TabRegistry& registry) {
  std::lock_guard lock(registry.mutex);
  std::vector<std::string> labels;
  for (const TabEntry& t : registry.tabs)
    if (t.app) labels.push_back(t.label);
  return labels;
}

bool path_matches(std::string_view page_path, std::string_view path) {
  if (page_path == path) return true;
  // Example: "/docs/a" matches "/docs" but "/docsx" doesn't, since the next character must be "/".
  return page_path.size() > path.size() && page_path.substr(0, path.size()) == path && page_path[path.size()] == '/';
}

bool select_tab_by_path(TabRegistry& registry, TabSink& sink, std::string_view path,
                        const std::function<std::optional<std::string>(const std::string& label)>& path_of) {
  // Loops over a copied label list, so path_of runs without the registry lock and select_tab can
  // take it.
  for (const std::string& label : web_tab_labels(registry)) {
    const std::optional<std::string> p = path_of(label);
    if (p && path_matches(*p, path)) {
      select_tab(registry, sink, label);
      return true;
    }
  }
  return false;
}

// ---- Text ----

std::string trim_unicode_space(std::string_view text) { return std::string(kova::text::trim_white_space(text)); }

std::string first_scalars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  // Each step advances by the decoded length, so a multibyte character counts once. Example:
  // "héllo" with n = 2 keeps "hé", which is three bytes.
  for (std::size_t count = 0; i < text.size() && count < n; ++count) i += kova::text::decode_utf8(text, i).length;
  return std::string(text.substr(0, i));
}

}  // namespace kova
