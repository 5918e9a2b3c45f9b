// Sleep inhibitors through GDBus: logind's descriptor (with GNOME's session manager's cookie beside
// it where that service answers), else a cookie of the freedesktop PowerManagement service or of
// GNOME's session manager.
#include "platform/sleep_inhibitor.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace kova::platform {

namespace {

constexpr int kCallTimeoutMs = static_cast<int>(kInhibitCallTimeout.count());

constexpr const char* kLogindName = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kLogindInterface = "org.freedesktop.login1.Manager";

constexpr const char* kPowerName = "org.freedesktop.PowerManagement";
constexpr const char* kPowerPath = "/org/freedesktop/PowerManagement/Inhibit";
constexpr const char* kPowerInterface = "org.freedesktop.PowerManagement.Inhibit";

constexpr const char* kGnomeName = "org.gnome.SessionManager";
constexpr const char* kGnomePath = "/org/gnome/SessionManager";
constexpr const char* kGnomeInterface = "org.gnome.SessionManager";
// GNOME's inhibitor flag that holds off suspending; its "idle" flag (8) would keep the screen on.
constexpr guint32 kGnomeSuspendFlag = 4;

// A private connection to the bus of that type, or nullptr. Each request has a connection of its
// own: closing it makes the service drop whatever it granted on it, so an answer that comes after
// our time-out cannot leave sleep held off. Making the connection (the handshake and the bus's
// Hello) has the calls' time-out too: a bus that accepts and then says nothing is given up.
GDBusConnection* open_bus(GBusType type) {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(type, nullptr, &error);
  g_clear_error(&error);
  if (!address) return nullptr;
  GCancellable* cancellable = g_cancellable_new();
  std::mutex mutex;
  std::condition_variable changed;
  bool made = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, kInhibitCallTimeout, [&] { return made; })) g_cancellable_cancel(cancellable);
  });
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancellable, &error);
  {
    std::lock_guard lock(mutex);
    made = true;
  }
  changed.notify_one();
  watchdog.join();
  g_object_unref(cancellable);
  g_free(address);
  g_clear_error(&error);
  return bus;
}

void close_bus(GDBusConnection* bus) {
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
}

class LogindInhibitor final : public SleepInhibitor {
 public:
  explicit LogindInhibitor(int fd) : fd_(fd) {}
  ~LogindInhibitor() override { ::close(fd_); }
  LogindInhibitor(const LogindInhibitor&) = delete;
  LogindInhibitor& operator=(const LogindInhibitor&) = delete;
  std::string service() const override { return "logind"; }

 private:
  int fd_;
};

// A cookie of a session-bus service, handed back through `release_method`. The connection that
// asked for it is kept with it and closed after the hand-back: the service drops the cookie when
// that connection goes, even when the hand-back got no answer.
class CookieInhibitor final : public SleepInhibitor {
 public:
  CookieInhibitor(GDBusConnection* bus, const char* name, const char* path, const char* interface,
                  const char* release_method, guint32 cookie, std::string service)
      : bus_(bus),
        name_(name),
        path_(path),
        interface_(interface),
        release_method_(release_method),
        cookie_(cookie),
        service_(std::move(service)) {}
  ~CookieInhibitor() override {
    GError* error = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(bus_, name_, path_, interface_, release_method_, g_variant_new("(u)", cookie_),
                                    nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
    if (reply) g_variant_unref(reply);
    g_clear_error(&error);
    close_bus(bus_);
  }
  CookieInhibitor(const CookieInhibitor&) = delete;
  CookieInhibitor& operator=(const CookieInhibitor&) = delete;
  std::string service() const override { return service_; }

 private:
  GDBusConnection* bus_;
  const char* name_;
  const char* path_;
  const char* interface_;
  const char* release_method_;
  guint32 cookie_;
  std::string service_;
};

// logind's lock and GNOME's cookie, handed back together. logind does not hold a user's own
// request to suspend back for that user's block locks, and GNOME's power daemon decides idle
// suspend by the session manager's inhibitors alone: on that desktop the lock alone would not
// keep the machine awake.
class PairedInhibitor final : public SleepInhibitor {
 public:
  PairedInhibitor(std::unique_ptr<SleepInhibitor> first, std::unique_ptr<SleepInhibitor> second)
      : first_(std::move(first)), second_(std::move(second)) {}
  std::string service() const override { return first_->service() + " and " + second_->service(); }

 private:
  std::unique_ptr<SleepInhibitor> first_;
  std::unique_ptr<SleepInhibitor> second_;
};

std::unique_ptr<SleepInhibitor> ask_logind(const std::string& who, const std::string& why) {
  GDBusConnection* bus = open_bus(G_BUS_TYPE_SYSTEM);
  if (!bus) return nullptr;
  GError* error = nullptr;
  GUnixFDList* fds = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      bus, kLogindName, kLogindPath, kLogindInterface, "Inhibit",
      g_variant_new("(ssss)", "sleep", who.c_str(), why.c_str(), "block"), G_VARIANT_TYPE("(h)"),
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &fds, nullptr, &error);
  close_bus(bus);  // the descriptor alone holds the lock
  g_clear_error(&error);
  if (!reply) {
    if (fds) g_object_unref(fds);
    return nullptr;
  }
  gint32 index = -1;
  g_variant_get(reply, "(h)", &index);
  g_variant_unref(reply);
  int fd = -1;
  if (fds && index >= 0 && index < g_unix_fd_list_get_length(fds)) fd = g_unix_fd_list_get(fds, index, &error);
  g_clear_error(&error);
  if (fds) g_object_unref(fds);  // closes the list's own copies
  if (fd < 0) return nullptr;
  // A program kova starts must not inherit the lock, or closing ours would not release it.
  ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
  return std::make_unique<LogindInhibitor>(fd);
}

std::unique_ptr<SleepInhibitor> ask_for_cookie(const char* name, const char* path, const char* interface,
                                               const char* release_method, GVariant* parameters, std::string service) {
  g_variant_ref_sink(parameters);
  GDBusConnection* bus = open_bus(G_BUS_TYPE_SESSION);
  if (!bus) {
    g_variant_unref(parameters);
    return nullptr;
  }
  GError* error = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(bus, name, path, interface, "Inhibit", parameters, G_VARIANT_TYPE("(u)"),
                                  G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  g_variant_unref(parameters);
  g_clear_error(&error);
  if (!reply) {
    close_bus(bus);
    return nullptr;
  }
  guint32 cookie = 0;
  g_variant_get(reply, "(u)", &cookie);
  g_variant_unref(reply);
  return std::make_unique<CookieInhibitor>(bus, name, path, interface, release_method, cookie, std::move(service));
}

}  // namespace

std::unique_ptr<SleepInhibitor> inhibit_sleep(const std::string& who, const std::string& why) {
  const auto ask_gnome = [&] {
    return ask_for_cookie(kGnomeName, kGnomePath, kGnomeInterface, "Uninhibit",
                          g_variant_new("(susu)", who.c_str(), 0u, why.c_str(), kGnomeSuspendFlag), "GNOME session");
  };
  if (auto held = ask_logind(who, why)) {
    if (auto gnome = ask_gnome()) return std::make_unique<PairedInhibitor>(std::move(held), std::move(gnome));
    return held;
  }
  if (auto held = ask_for_cookie(kPowerName, kPowerPath, kPowerInterface, "UnInhibit",
                                 g_variant_new("(ss)", who.c_str(), why.c_str()), "PowerManagement")) {
    return held;
  }
  return ask_gnome();
}

}  // namespace kova::platform
