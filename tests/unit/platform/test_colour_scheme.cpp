// The desktop's light or dark setting from what each place says: the first that states a
// preference decides.
#include <gtest/gtest.h>

#include "platform/colour_scheme.hpp"

namespace kova::platform {
namespace {

// The portal's number comes first: 1 means dark, 2 means light, and 0 or an undefined number says
// nothing. GNOME's key and a dark GTK_THEME each beat the theme setting, and GNOME's default falls
// through to the theme's name. A light theme name decides nothing, in either place.
TEST(ColourScheme, TheFirstPlaceWithAPreferenceDecides) {
  using S = ColourScheme;
  const struct {
    const char* why;
    ColourSchemeSources sources;
    ColourScheme expected;
  } cases[] = {
      {"nothing said", {}, S::NoPreference},
      {"the portal: dark", {.portal = 1u}, S::Dark},
      {"the portal's light wins over GNOME's dark", {.portal = 2u, .gnome = "prefer-dark"}, S::Light},
      {"no preference at the portal: GNOME's key", {.portal = 0u, .gnome = "prefer-dark"}, S::Dark},
      {"a number the portal does not define says nothing", {.portal = 7u, .gnome = "prefer-light"}, S::Light},
      {"GNOME's default: the theme's name", {.gnome = "default", .gtk_theme = "Adwaita-dark"}, S::Dark},
      {"GNOME's light wins over a dark theme", {.gnome = "prefer-light", .gtk_theme = "Adwaita-dark"}, S::Light},
      {"GTK_THEME before the key", {.gtk_theme_env = "Adwaita:dark", .gtk_theme = "Adwaita"}, S::Dark},
      {"a light GTK_THEME leaves it to the key", {.gtk_theme_env = "Adwaita", .gtk_theme = "Arc-Dark"}, S::Dark},
      {"a light theme says nothing", {.gtk_theme = "Adwaita"}, S::NoPreference},
  };
  for (const auto& c : cases) EXPECT_EQ(decide_colour_scheme(c.sources), c.expected) << c.why;
}

// A name is dark only when some text is followed by -dark or :dark at its very end, in any case.
TEST(ColourScheme, DarkThemeNames) {
  for (const char* name : {"Adwaita-dark", "Adwaita:dark", "Arc-Dark", "HighContrast-DARK"})
    EXPECT_TRUE(dark_theme_name(name)) << name;
  for (const char* name : {"", "dark", "Adwaita", "Darkness", "Adwaita-darker", "Adwaita-dark-blue"})
    EXPECT_FALSE(dark_theme_name(name)) << name;
}

}  // namespace
}  // namespace kova::platform
