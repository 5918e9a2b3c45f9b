/*
 * Reduces the four sources to one scheme. Each raw value becomes an optional verdict, and the
 * first verdict present wins; NoPreference remains when none states one.
 */
#include "platform/colour_scheme.hpp"

#include <algorithm>
#include <cctype>

namespace kova::platform {

namespace {

bool ends_with_case_blind(std::string_view text, std::string_view tail) {
  if (text.size() < tail.size()) return false;
  // Compares the last tail.size() bytes pairwise. Each byte goes through unsigned char so values
  // above 127 never reach tolower as negative numbers.
  return std::equal(tail.begin(), tail.end(), text.end() - static_cast<std::ptrdiff_t>(tail.size()),
                    [](char a, char b) {
                      return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
                    });
}

std::optional<ColourScheme> from_portal(std::optional<std::uint32_t> value) {
  // Value 0 (no preference) and any unknown value give none, so the decision moves on to the GNOME
  // key.
  if (value == 1u) return ColourScheme::Dark;
  if (value == 2u) return ColourScheme::Light;
  return std::nullopt;
}

std::optional<ColourScheme> from_gnome(const std::optional<std::string>& value) {
  if (value == "prefer-dark") return ColourScheme::Dark;
  if (value == "prefer-light") return ColourScheme::Light;
  return std::nullopt;
}

std::optional<ColourScheme> from_theme(const std::optional<std::string>& name) {
  // A theme name can only state dark: a name such as "Adwaita" gives none rather than light.
  if (name && dark_theme_name(*name)) return ColourScheme::Dark;
  return std::nullopt;
}

}  // namespace

bool dark_theme_name(std::string_view name) {
  return ends_with_case_blind(name, "-dark") || ends_with_case_blind(name, ":dark");
}

ColourScheme decide_colour_scheme(const ColourSchemeSources& sources) {
  for (const std::optional<ColourScheme> said : {from_portal(sources.portal), from_gnome(sources.gnome),
                                                 from_theme(sources.gtk_theme_env), from_theme(sources.gtk_theme)})
    if (said) return *said;
  return ColourScheme::NoPreference;
}

}  // namespace kova::platform
