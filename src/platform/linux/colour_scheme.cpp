// The desktop's light or dark setting through GIO: GSettings for GNOME's keys, GDBus for the
// settings portal. The schema is looked up before a GSettings object is made: GLib ends the
// process when asked for a schema or key that is not installed.
#include <gio/gio.h>

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/colour_scheme.hpp"
#include "platform/linux/glib_ptr.hpp"

namespace kova::platform {

struct ColourSchemeProbe::State {
  std::mutex mutex;
  std::condition_variable changed;
  std::chrono::steady_clock::time_point started;
  ColourSchemeSources sources;
  bool done = false;
  bool portal_timed_out = false;
};

namespace {

constexpr const char* kInterfaceSchema = "org.gnome.desktop.interface";
constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettingsInterface = "org.freedesktop.portal.Settings";
constexpr const char* kAppearance = "org.freedesktop.appearance";
constexpr const char* kColourSchemeKey = "color-scheme";
// result() waits this much past the portal's time-out for the reading thread to finish.
constexpr std::chrono::milliseconds kSlack{250};

using glib::SchemaPtr;
using glib::SettingsPtr;
using glib::VariantPtr;
using BusPtr = std::unique_ptr<GDBusConnection, glib::ObjectUnref>;

struct GnomeKeys {
  std::optional<std::string> colour_scheme;
  std::optional<std::string> gtk_theme;
};

std::optional<std::string> string_key(GSettingsSchema* schema, GSettings* settings, const char* key) {
  if (!g_settings_schema_has_key(schema, key)) return std::nullopt;
  gchar* text = g_settings_get_string(settings, key);
  std::optional<std::string> value;
  if (text) value = text;
  g_free(text);
  return value;
}

// GNOME's two keys, where the schema (and the key) is installed.
GnomeKeys read_gnome_keys() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();  // not ours to free
  SchemaPtr schema(source ? g_settings_schema_source_lookup(source, kInterfaceSchema, TRUE) : nullptr);
  if (!schema) return {};
  SettingsPtr settings(g_settings_new_full(schema.get(), nullptr, nullptr));
  return {string_key(schema.get(), settings.get(), kColourSchemeKey),
          string_key(schema.get(), settings.get(), "gtk-theme")};
}

// The number inside the answer's variants (Read wraps the value once more than ReadOne).
std::optional<std::uint32_t> portal_number(GVariant* answer) {
  VariantPtr value(g_variant_get_child_value(answer, 0));
  while (value && g_variant_is_of_type(value.get(), G_VARIANT_TYPE_VARIANT))
    value.reset(g_variant_get_variant(value.get()));
  if (!value || !g_variant_is_of_type(value.get(), G_VARIANT_TYPE_UINT32)) return std::nullopt;
  return g_variant_get_uint32(value.get());
}

struct PortalAnswer {
  std::optional<std::uint32_t> value;
  bool timed_out = false;
};

PortalAnswer call_portal(GDBusConnection* bus, const char* method) {
  GError* error = nullptr;
  VariantPtr answer(g_dbus_connection_call_sync(
      bus, kPortalName, kPortalPath, kSettingsInterface, method, g_variant_new("(ss)", kAppearance, kColourSchemeKey),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, static_cast<int>(ColourSchemeProbe::kPortalTimeout.count()),
      nullptr, &error));
  PortalAnswer out;
  if (answer) out.value = portal_number(answer.get());
  if (error) {
    out.timed_out = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
                    g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
                    g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY);
    // An older portal knows only Read.
    if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) && std::string_view(method) == "ReadOne")
      out = call_portal(bus, "Read");
    g_error_free(error);
  }
  return out;
}

// The portal's answer; none without a session bus, without a portal, or without the setting.
PortalAnswer read_portal() {
  GError* error = nullptr;
  BusPtr bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  g_clear_error(&error);
  if (!bus) return {};
  return call_portal(bus.get(), "ReadOne");
}

void read_desktop(const std::shared_ptr<ColourSchemeProbe::State>& state) {
  const GnomeKeys gnome = read_gnome_keys();
  const char* env_theme = std::getenv("GTK_THEME");
  {
    std::lock_guard lock(state->mutex);
    state->sources.gnome = gnome.colour_scheme;
    state->sources.gtk_theme = gnome.gtk_theme;
    if (env_theme && *env_theme) state->sources.gtk_theme_env = env_theme;
  }
  const PortalAnswer portal = read_portal();
  std::lock_guard lock(state->mutex);
  state->sources.portal = portal.value;
  state->portal_timed_out = portal.timed_out;
  state->done = true;
  state->changed.notify_all();
}

}  // namespace

ColourSchemeProbe ColourSchemeProbe::start() {
  auto state = std::make_shared<State>();
  state->started = std::chrono::steady_clock::now();
  // Left to end by itself: a bus that never answers may hold it until the program ends.
  std::thread([state] { read_desktop(state); }).detach();
  return ColourSchemeProbe(std::move(state));
}

ColourSchemeReading ColourSchemeProbe::result() {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait_until(lock, state_->started + kPortalTimeout + kSlack, [&] { return state_->done; });
  ColourSchemeReading reading;
  reading.scheme = decide_colour_scheme(state_->sources);
  if (!state_->done || state_->portal_timed_out)
    reading.note = "The desktop's settings portal did not answer in " +
                   std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kPortalTimeout).count()) +
                   " s: kova takes its light or dark setting from GSettings and the GTK theme.";
  return reading;
}

}  // namespace kova::platform
