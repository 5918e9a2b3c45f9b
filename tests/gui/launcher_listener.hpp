#pragma once
// Catches the launcher's Update signals on the session bus, on a bus connection of its own, from the
// program under test only: this process's shared session bus connection, the one the program uses.
// Other test programs on the same bus (tests run in parallel) send Updates of their own.
#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace kova::test {

struct LauncherUpdate {
  std::string sender;  // unique bus name of the connection that sent it
  std::string path;
  std::string signature;  // of the whole body
  std::string app_uri;
  std::string count_type;  // GVariant type of "count"
  std::optional<std::int64_t> count;
  std::optional<bool> count_visible;
};

class LauncherListener {
 public:
  LauncherListener() : context_(g_main_context_new()) {
    GError* error = nullptr;
    // Held while listening, so that the program keeps the unique name the match rule names.
    shared_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!shared_) fail("can't connect to the session bus", error);
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!address) fail("no session bus address", error);
    bus_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (!bus_) fail("can't connect to the session bus", error);
    g_main_context_push_thread_default(context_);
    subscription_ = g_dbus_connection_signal_subscribe(bus_, g_dbus_connection_get_unique_name(shared_),
                                                       "com.canonical.Unity.LauncherEntry", "Update", nullptr, nullptr,
                                                       G_DBUS_SIGNAL_FLAGS_NONE, &on_signal, this, nullptr);
    g_main_context_pop_thread_default(context_);
    // The bus handles one connection's messages in order: once this call is answered, the match
    // rule of the subscription is in place.
    GVariant* reply =
        g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "GetId", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!reply) fail("the session bus does not answer", error);
    g_variant_unref(reply);
  }

  ~LauncherListener() {
    g_dbus_connection_signal_unsubscribe(bus_, subscription_);
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
    g_object_unref(shared_);
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_unref(context_);
  }

  LauncherListener(const LauncherListener&) = delete;
  LauncherListener& operator=(const LauncherListener&) = delete;

  // The next update caught, or none when none came within the time.
  std::optional<LauncherUpdate> next(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (updates_.empty() && std::chrono::steady_clock::now() < deadline) {
      if (!g_main_context_iteration(context_, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (updates_.empty()) return std::nullopt;
    LauncherUpdate update = std::move(updates_.front());
    updates_.pop_front();
    return update;
  }

  // The unique name of the process's shared session bus connection (the one the program uses).
  static std::string shared_bus_name() {
    GDBusConnection* shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!shared) return {};
    std::string name = g_dbus_connection_get_unique_name(shared);
    g_object_unref(shared);
    return name;
  }

 private:
  [[noreturn]] static void fail(const std::string& what, GError* error) {
    std::string text = what + ": " + (error ? error->message : "unknown error");
    g_clear_error(&error);
    throw std::runtime_error(text);
  }

  static void on_signal(GDBusConnection*, const gchar* sender, const gchar* path, const gchar*, const gchar*,
                        GVariant* parameters, gpointer self) {
    LauncherUpdate update;
    update.sender = sender ? sender : "";
    update.path = path;
    update.signature = g_variant_get_type_string(parameters);
    if (update.signature == "(sa{sv})") {
      const gchar* uri = nullptr;
      GVariant* properties = nullptr;
      g_variant_get(parameters, "(&s@a{sv})", &uri, &properties);
      update.app_uri = uri;
      if (GVariant* count = g_variant_lookup_value(properties, "count", nullptr)) {
        update.count_type = g_variant_get_type_string(count);
        if (g_variant_is_of_type(count, G_VARIANT_TYPE_INT64)) update.count = g_variant_get_int64(count);
        g_variant_unref(count);
      }
      if (GVariant* visible = g_variant_lookup_value(properties, "count-visible", G_VARIANT_TYPE_BOOLEAN)) {
        update.count_visible = g_variant_get_boolean(visible);
        g_variant_unref(visible);
      }
      g_variant_unref(properties);
    }
    static_cast<LauncherListener*>(self)->updates_.push_back(std::move(update));
  }

  GMainContext* context_;
  GDBusConnection* shared_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  guint subscription_ = 0;
  std::deque<LauncherUpdate> updates_;
};

}  // namespace kova::test
