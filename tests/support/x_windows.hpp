#pragma once
// The test desktop's top-level X windows as a user sees them, found with xdotool and measured with
// xwininfo on the current DISPLAY: the visible windows of a title or a class, and where a window
// is on the screen.
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/session.hpp"

namespace kova::test {

// A window's place on the screen (its upper-left corner, absolute) and its size.
struct WindowBox {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const WindowBox&) const = default;
};
// "WxH+X+Y", as X's geometry strings go.
inline std::ostream& operator<<(std::ostream& out, const WindowBox& b) {
  return out << b.width << "x" << b.height << "+" << b.x << "+" << b.y;
}

namespace detail {

// The ids (decimal, as xdotool prints them) of the visible windows that xdotool's search with
// these options finds, in its order.
inline std::vector<std::string> visible_windows_found(const std::vector<std::string>& options) {
  std::vector<std::string> argv = {"xdotool", "search", "--onlyvisible"};
  argv.insert(argv.end(), options.begin(), options.end());
  const ProgramOutput found = run_program(argv);
  std::vector<std::string> ids;
  if (found.status != 0) return ids;
  std::istringstream lines(found.text);
  for (std::string id; std::getline(lines, id);)
    if (!id.empty()) ids.push_back(id);
  return ids;
}

}  // namespace detail

// The visible windows titled `title` exactly.
inline std::vector<std::string> visible_windows(const std::string& title) {
  std::string pattern = "^";
  for (char c : title) {
    if (std::string_view(".[]()*+?{}|^$\\").find(c) != std::string_view::npos) pattern += '\\';
    pattern += c;
  }
  return detail::visible_windows_found({"--name", pattern + "$"});
}

// The visible windows of that class (WM_CLASS; a part of it matches).
inline std::vector<std::string> visible_windows_of_class(const std::string& window_class) {
  return detail::visible_windows_found({"--class", window_class});
}

// The first visible window titled `title`, or empty.
inline std::string visible_window(const std::string& title) {
  const std::vector<std::string> ids = visible_windows(title);
  return ids.empty() ? std::string() : ids.front();
}

// Where window `id` is and its size, or none when xwininfo doesn't know it.
inline std::optional<WindowBox> window_box(const std::string& id) {
  const ProgramOutput info = run_program({"xwininfo", "-id", id});
  if (info.status != 0) return std::nullopt;
  const auto value = [&](const std::string& key) -> std::optional<int> {
    const auto at = info.text.find(key);
    if (at == std::string::npos) return std::nullopt;
    return std::stoi(info.text.substr(at + key.size()));
  };
  const auto x = value("Absolute upper-left X:"), y = value("Absolute upper-left Y:"), width = value("Width:"),
             height = value("Height:");
  if (!x || !y || !width || !height) return std::nullopt;
  return WindowBox{*x, *y, *width, *height};
}

// The box of the first visible window titled `title`, or none.
inline std::optional<WindowBox> visible_window_box(const std::string& title) {
  const std::string id = visible_window(title);
  return id.empty() ? std::nullopt : window_box(id);
}

// The mean lightness of window `id` as the screen shows it (0 black, 1 white), read with
// ImageMagick; none when the window can't be read.
inline std::optional<double> window_lightness(const std::string& id) {
  const ProgramOutput out = run_program(
      {"bash", "-c", "import -window " + id + " png:- | convert png:- -colorspace Gray -format '%[fx:mean]' info:"});
  if (out.status != 0 || out.text.empty()) return std::nullopt;
  try {
    return std::stod(out.text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace kova::test
