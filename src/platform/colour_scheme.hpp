#pragma once
// The desktop's light or dark setting, where the desktop offers it: the settings portal
// (org.freedesktop.portal.Settings on the session bus, "org.freedesktop.appearance"
// "color-scheme"), GNOME's GSettings key org.gnome.desktop.interface color-scheme, and the name of
// a dark GTK theme (GTK_THEME, or the key org.gnome.desktop.interface gtk-theme, ending in "-dark"
// or ":dark").
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kova::platform {

enum class ColourScheme { NoPreference, Dark, Light };

// What each place said; none where it is absent or could not be read.
struct ColourSchemeSources {
  std::optional<std::uint32_t> portal{};       // 0 no preference, 1 dark, 2 light
  std::optional<std::string> gnome{};          // "default", "prefer-dark" or "prefer-light"
  std::optional<std::string> gtk_theme_env{};  // GTK_THEME, as in "Adwaita:dark"
  std::optional<std::string> gtk_theme{};      // the gtk-theme key, as in "Adwaita-dark"
};

// The first place that states a preference decides, in this order: the portal (the desktop's own
// answer, whichever desktop it is), GNOME's color-scheme key, GTK_THEME, the gtk-theme key. A theme
// name states dark (dark_theme_name) or nothing.
ColourScheme decide_colour_scheme(const ColourSchemeSources& sources);

// "Adwaita-dark", "Adwaita:dark" (any case): the name ends in "-dark" or ":dark".
bool dark_theme_name(std::string_view name);

// What the desktop said, read while the program goes on starting.
struct ColourSchemeReading {
  ColourScheme scheme = ColourScheme::NoPreference;
  // Set when a settings portal runs but did not answer in time: the sentence for standard error.
  std::optional<std::string> note;
};

// Reads the desktop's setting on a thread of its own: GSettings and GTK_THEME first (files, no
// waiting), then the portal, whose answer is awaited kPortalTimeout at most (a portal that is
// starting, or one that hangs, must not hold up the program's start).
class ColourSchemeProbe {
 public:
  static constexpr std::chrono::milliseconds kPortalTimeout{1000};

  // Starts the thread. Call it after any fork that must happen while the program has one thread.
  static ColourSchemeProbe start();

  // Waits until the reading is done, but never past kPortalTimeout (and a little) after start():
  // whatever has come by then decides.
  ColourSchemeReading result();

  struct State;

 private:
  explicit ColourSchemeProbe(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace kova::platform
