// The launcher count through GDBus on the session bus.
#include <gio/gio.h>

#include <mutex>

#include "platform/launcher.hpp"

namespace kova::platform {
namespace {

// FNV-1a, 32 bits: a stable number for the object path.
std::uint32_t stable_hash(std::string_view text) {
  std::uint32_t hash = 2166136261u;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 16777619u;
  }
  return hash;
}

std::string take_error(GError* error, const char* fallback) {
  std::string text = error && error->message && *error->message ? error->message : fallback;
  g_clear_error(&error);
  return text;
}

GVariant* update_parameters(std::uint32_t count) {
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&properties, "{sv}", "count", g_variant_new_int64(count));
  g_variant_builder_add(&properties, "{sv}", "count-visible", g_variant_new_boolean(count > 0));
  const std::string uri(kLauncherAppUri);
  return g_variant_new("(sa{sv})", uri.c_str(), &properties);
}

// The session bus connection, kept for the run once made; made anew when it was closed.
GDBusConnection* session_bus(GError** error) {
  static std::mutex mutex;
  static GDBusConnection* bus = nullptr;
  std::lock_guard lock(mutex);
  if (bus && g_dbus_connection_is_closed(bus)) g_clear_object(&bus);
  if (!bus) {
    bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error);
    // The bus going away (the session ending) must not end the program from here.
    if (bus) g_dbus_connection_set_exit_on_close(bus, FALSE);
  }
  return bus ? G_DBUS_CONNECTION(g_object_ref(bus)) : nullptr;
}

}  // namespace

std::string launcher_object_path() {
  return "/com/canonical/unity/launcherentry/" + std::to_string(stable_hash(kLauncherAppUri));
}

std::optional<std::string> publish_launcher_count(std::uint32_t count) {
  GError* error = nullptr;
  GDBusConnection* bus = session_bus(&error);
  if (!bus) return take_error(error, "The session bus can't be reached.");
  const std::string path = launcher_object_path();
  const std::string interface(kLauncherInterface), signal(kLauncherSignal);
  const gboolean sent = g_dbus_connection_emit_signal(bus, nullptr, path.c_str(), interface.c_str(), signal.c_str(),
                                                      update_parameters(count), &error);
  g_object_unref(bus);
  if (!sent) return take_error(error, "The launcher count can't be sent.");
  return std::nullopt;
}

}  // namespace kova::platform
