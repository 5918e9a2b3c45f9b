// ShowItems through GDBus on the session bus.
#include "platform/file_manager.hpp"

#include <gio/gio.h>

#include <mutex>

namespace kova::platform {

namespace {

// Each query to the bus itself waits at most this long; when it runs out, ask_bus gives nullptr
// and the file manager counts as unavailable.
constexpr int kBusTimeoutMs = 2000;
constexpr const char* kBusName = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";
constexpr const char* kFileManagerPath = "/org/freedesktop/FileManager1";

// The bytes file_uri copies unchanged. Every other byte, including each byte of a multi-byte UTF-8
// name, is written as %XX.
bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// The answer of a method of the bus itself, or nullptr.
GVariant* ask_bus(GDBusConnection* bus, const char* method, GVariant* parameters, const char* reply_type) {
  GError* error = nullptr;
  // The expected reply type makes a reply of another shape fail the call, so callers may unpack it
  // with that format.
  GVariant* reply =
      g_dbus_connection_call_sync(bus, kBusName, kBusPath, kBusName, method, parameters, G_VARIANT_TYPE(reply_type),
                                  G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, &error);
  // The error is dropped: a failed or timed-out call shows only as a nullptr reply.
  g_clear_error(&error);
  return reply;
}

bool has_owner(GDBusConnection* bus) {
  // Whether a file manager holds the name right now.
  GVariant* reply = ask_bus(bus, "NameHasOwner", g_variant_new("(s)", kFileManagerName), "(b)");
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

bool can_be_activated(GDBusConnection* bus) {
  // Whether the bus could start a file manager on demand when none is running.
  GVariant* reply = ask_bus(bus, "ListActivatableNames", nullptr, "(as)");
  if (!reply) return false;
  bool found = false;
  GVariantIter* names = nullptr;
  g_variant_get(reply, "(as)", &names);
  const gchar* name = nullptr;
  while (!found && g_variant_iter_loop(names, "&s", &name)) found = g_strcmp0(name, kFileManagerName) == 0;
  g_variant_iter_free(names);
  g_variant_unref(reply);
  return found;
}

bool send_show_items(GDBusConnection* bus, const std::string& uri) {
  GDBusMessage* message =
      g_dbus_message_new_method_call(kFileManagerName, kFileManagerPath, kFileManagerName, "ShowItems");
  // The "^as" format takes a NUL-terminated array of strings.
  const gchar* uris[] = {uri.c_str(), nullptr};
  // The body is one URI in an array, plus an empty string as the second argument.
  g_dbus_message_set_body(message, g_variant_new("(^ass)", uris, ""));
  // No reply is awaited, so success below means only that the message was queued, not that
  // anything was shown.
  g_dbus_message_set_flags(message, G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
  GError* error = nullptr;
  const bool sent = g_dbus_connection_send_message(bus, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, &error);
  g_clear_error(&error);
  g_object_unref(message);
  return sent;
}

// The session bus connection, kept for the run once made (a message queued on a connection whose
// last reference goes may never leave); made anew when it was closed.
GDBusConnection* session_bus() {
  static std::mutex mutex;
  static GDBusConnection* bus = nullptr;
  std::lock_guard lock(mutex);
  // A closed connection is dropped, so the next lines make a fresh one.
  if (bus && g_dbus_connection_is_closed(bus)) g_clear_object(&bus);
  if (!bus) {
    GError* error = nullptr;
    bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    g_clear_error(&error);
    // The bus going away (the session ending) must not end the program from here.
    if (bus) g_dbus_connection_set_exit_on_close(bus, FALSE);
  }
  // The caller gets a reference of its own and must unref it, as show_in_file_manager does.
  return bus ? G_DBUS_CONNECTION(g_object_ref(bus)) : nullptr;
}

}  // namespace

std::string file_uri(const std::filesystem::path& absolute) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (unsigned char c : absolute.native()) {
    if (is_unreserved(c) || c == '/') {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 0xF];
    }
  }
  return uri;
}

bool show_in_file_manager(const std::filesystem::path& file) {
  GDBusConnection* bus = session_bus();
  if (!bus) return false;
  // The activatable names are listed only when nobody owns the name, and nothing is sent unless
  // one of the two checks holds.
  const bool shown = (has_owner(bus) || can_be_activated(bus)) && send_show_items(bus, file_uri(file));
  g_object_unref(bus);
  return shown;
}

}  // namespace kova::platform
