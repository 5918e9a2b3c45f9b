// The launcher count as a dock sees it: Update signals caught on the test session's bus.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "launcher_listener.hpp"
#include "platform/launcher.hpp"

namespace kova {
namespace {

TEST(LauncherCount, UpdateCarriesTheAppUriTheCountAndItsVisibility) {
  test::LauncherListener listener;
  struct Case {
    std::uint32_t count;
    bool visible;
  };
  for (const Case c : {Case{3, true}, Case{0, false}, Case{4294967295u, true}, Case{1, true}}) {
    ASSERT_EQ(platform::publish_launcher_count(c.count), std::nullopt);
    const std::optional<test::LauncherUpdate> update = listener.next();
    ASSERT_TRUE(update) << "no Update for count " << c.count;
    EXPECT_EQ(update->sender, test::LauncherListener::shared_bus_name());
    EXPECT_EQ(update->path, platform::launcher_object_path());
    EXPECT_EQ(update->signature, "(sa{sv})");
    EXPECT_EQ(update->app_uri, "application://kova.desktop");
    EXPECT_EQ(update->count_type, "x");
    EXPECT_EQ(update->count, static_cast<std::int64_t>(c.count));
    EXPECT_EQ(update->count_visible, c.visible);
  }
}

TEST(LauncherCount, ObjectPathIsAStableLauncherEntryPath) {
  const std::string path = platform::launcher_object_path();
  const std::string prefix = "/com/canonical/unity/launcherentry/";
  ASSERT_GT(path.size(), prefix.size());
  EXPECT_EQ(path.substr(0, prefix.size()), prefix);
  EXPECT_TRUE(g_variant_is_object_path(path.c_str())) << path;
  EXPECT_EQ(platform::launcher_object_path(), path);
}

// Another program on the same bus (a second test program run in parallel) sends its own counts:
// the listener takes only this program's.
TEST(LauncherCount, ListenerTakesOnlyThisProgramsUpdates) {
  test::LauncherListener listener;
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  ASSERT_TRUE(address) << error->message;
  GDBusConnection* other = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  ASSERT_TRUE(other) << error->message;
  ASSERT_TRUE(g_dbus_connection_emit_signal(
      other, nullptr, platform::launcher_object_path().c_str(), "com.canonical.Unity.LauncherEntry", "Update",
      g_variant_new_parsed("('application://kova.desktop', {'count': <int64 99>, 'count-visible': <true>})"), &error))
      << error->message;
  // The bus handles one connection's messages in order: once this is answered, the other program's
  // Update has gone out to the listener, ahead of this program's.
  GVariant* reply =
      g_dbus_connection_call_sync(other, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "GetId", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  ASSERT_TRUE(reply) << error->message;
  g_variant_unref(reply);
  g_object_unref(other);

  ASSERT_EQ(platform::publish_launcher_count(5), std::nullopt);
  const std::optional<test::LauncherUpdate> update = listener.next();
  ASSERT_TRUE(update);
  EXPECT_EQ(update->count, 5);
  EXPECT_EQ(update->sender, test::LauncherListener::shared_bus_name());
}

TEST(LauncherCountDeathTest, NoSessionBusIsAnErrorNotACrash) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: no bus connection made yet
  EXPECT_EXIT(
      {
        setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kova-test-bus", 1);
        const std::optional<std::string> error = platform::publish_launcher_count(2);
        std::fprintf(stderr, "error: %s\n", error ? error->c_str() : "(none)");
        std::exit(error && !error->empty() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "error: .+");
}

}  // namespace
}  // namespace kova
