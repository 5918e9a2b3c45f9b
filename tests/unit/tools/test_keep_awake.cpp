// Keep-awake against fake inhibitor services: two private dbus-daemons stand in for the system
// bus (logind) and the session bus (the freedesktop PowerManagement service and GNOME's session
// manager). A program of its own: the bus addresses are this process's environment.
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/command_error.hpp"
#include "support/eventually.hpp"
#include "tools/keep_awake.hpp"

extern char** environ;

namespace kova::tools {
namespace {

using namespace std::chrono_literals;
using test::eventually;

// A dbus-daemon of its own, with the session bus's rules (anyone may own any name).
class PrivateBus {
 public:
  PrivateBus() {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    char* argv[] = {const_cast<char*>("dbus-daemon"),       const_cast<char*>("--session"),
                    const_cast<char*>("--nofork"),          const_cast<char*>("--nopidfile"),
                    const_cast<char*>("--print-address=1"), nullptr};
    const int spawned = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
      ::close(out[0]);
      throw std::runtime_error("couldn't start dbus-daemon");
    }
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') address_ += c;
    ::close(out[0]);
    if (address_.empty()) throw std::runtime_error("dbus-daemon gave no address");
  }
  ~PrivateBus() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

enum class Service { Logind, PowerManagement, Gnome };
enum class Answer { Grant, Refuse, Never };

struct ServiceShape {
  const char* name;
  const char* path;
  const char* xml;
};

ServiceShape shape_of(Service service) {
  switch (service) {
    case Service::Logind:
      return {"org.freedesktop.login1", "/org/freedesktop/login1",
              "<node><interface name='org.freedesktop.login1.Manager'><method name='Inhibit'>"
              "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
              "<arg type='s' direction='in'/><arg type='h' direction='out'/></method></interface></node>"};
    case Service::PowerManagement:
      return {"org.freedesktop.PowerManagement", "/org/freedesktop/PowerManagement/Inhibit",
              "<node><interface name='org.freedesktop.PowerManagement.Inhibit'><method name='Inhibit'>"
              "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='u' direction='out'/></method>"
              "<method name='UnInhibit'><arg type='u' direction='in'/></method></interface></node>"};
    case Service::Gnome:
      break;
  }
  return {"org.gnome.SessionManager", "/org/gnome/SessionManager",
          "<node><interface name='org.gnome.SessionManager'><method name='Inhibit'>"
          "<arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>"
          "<arg type='u' direction='in'/><arg type='u' direction='out'/></method>"
          "<method name='Uninhibit'><arg type='u' direction='in'/></method></interface></node>"};
}

constexpr guint32 kCookie = 41;

// One fake service on a bus, served from a thread of its own. It writes down every call it gets
// ("Inhibit sleep|kova|...|block", "UnInhibit 41"). logind's lock is the write end of a pipe whose
// read end the fake keeps, so it sees the lock's last copy closed as a hang-up.
class FakeService {
 public:
  FakeService(Service service, Answer answer, const std::string& bus_address)
      : service_(service), answer_(answer), shape_(shape_of(service)) {
    thread_ = std::thread([this, bus_address] { serve(bus_address); });
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return started_; });
    if (!named_) {
      lock.unlock();
      stop();
      throw std::runtime_error(std::string("the fake couldn't own ") + shape_.name);
    }
  }
  ~FakeService() {
    stop();
    if (lock_read_end_ >= 0) ::close(lock_read_end_);
  }
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  // The calls that were never answered are answered now, granting when `grant`.
  void answer_late(bool grant) {
    late_grant_ = grant;
    g_main_context_invoke(
        context_,
        [](gpointer self) {
          auto* fake = static_cast<FakeService*>(self);
          fake->answer_held(fake->late_grant_);
          return G_SOURCE_REMOVE;
        },
        this);
  }

  // Whether the connection that made the last Inhibit call is still on the bus. Real services
  // drop what they granted to a connection that leaves.
  bool asker_connected() {
    std::string sender;
    {
      std::lock_guard lock(mutex_);
      sender = sender_;
    }
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", sender.c_str()), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!reply) throw std::runtime_error("NameHasOwner got no answer");
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
  }

  // True when logind's lock was handed out and every copy of it has been closed since.
  bool lock_released() {
    std::lock_guard lock(mutex_);
    if (lock_read_end_ < 0) return false;
    pollfd p{lock_read_end_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP);
  }

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
    static_cast<FakeService*>(self)->handle(method, parameters, invocation);
  }

  void handle(const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation) {
    std::string call = method;
    call += ' ';
    for (gsize i = 0; i < g_variant_n_children(parameters); ++i) {
      GVariant* value = g_variant_get_child_value(parameters, i);
      if (i > 0) call += '|';
      if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
        call += g_variant_get_string(value, nullptr);
      } else {
        call += std::to_string(g_variant_get_uint32(value));
      }
      g_variant_unref(value);
    }
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(call);
      if (call.starts_with("Inhibit")) sender_ = g_dbus_method_invocation_get_sender(invocation);
    }
    if (g_strcmp0(method, "Inhibit") != 0) {
      g_dbus_method_invocation_return_value(invocation, nullptr);
      return;
    }
    if (answer_ == Answer::Never) {
      held_.push_back(invocation);
      return;
    }
    answer(invocation, answer_ == Answer::Grant);
  }

  void answer(GDBusMethodInvocation* invocation, bool grant) {
    if (!grant) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.AccessDenied",
                                                 "Permission denied");
      return;
    }
    if (service_ != Service::Logind) {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", kCookie));
      return;
    }
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "pipe");
      return;
    }
    GUnixFDList* fds = g_unix_fd_list_new_from_array(&ends[1], 1);  // takes the write end
    {
      std::lock_guard lock(mutex_);
      lock_read_end_ = ends[0];
    }
    g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", 0), fds);
    g_object_unref(fds);
  }

  void answer_held(bool grant) {
    for (GDBusMethodInvocation* invocation : held_) answer(invocation, grant);
    held_.clear();
  }

  void serve(const std::string& bus_address) {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    bus_ = g_dbus_connection_new_for_address_sync(
        bus_address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    bool named = false;
    if (bus_) {
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(shape_.xml, nullptr);
      static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
      g_dbus_connection_register_object(bus_, shape_.path, info->interfaces[0], &vtable, this, nullptr, nullptr);
      g_dbus_node_info_unref(info);
      GVariant* reply =
          g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                      "RequestName", g_variant_new("(su)", shape_.name, 4u), G_VARIANT_TYPE("(u)"),
                                      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (reply) {
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        named = result == 1;
        g_variant_unref(reply);
      }
    }
    {
      std::lock_guard lock(mutex_);
      named_ = named;
      started_ = true;
    }
    ready_.notify_all();
    g_main_loop_run(loop_);
    answer_held(false);
    if (bus_) {
      g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  void stop() {
    if (!thread_.joinable()) return;
    g_main_context_invoke(
        context_,
        [](gpointer loop) {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
  }

  Service service_;
  Answer answer_;
  ServiceShape shape_;
  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  std::vector<GDBusMethodInvocation*> held_;  // the fake's thread only
  std::atomic<bool> late_grant_{false};
  std::mutex mutex_;
  std::condition_variable ready_;
  bool started_ = false, named_ = false;
  std::vector<std::string> calls_;
  std::string sender_;
  int lock_read_end_ = -1;
};

const std::string kLogindInhibit = "Inhibit sleep|kova|Keep-awake is on|block";
const std::string kPowerInhibit = "Inhibit kova|Keep-awake is on";
const std::string kGnomeInhibit = "Inhibit kova|0|Keep-awake is on|4";

class KeepAwake : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", system_bus.address().c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", session_bus.address().c_str(), 1);
  }
  void TearDown() override { EXPECT_FALSE(keep_awake_on()) << "a test left keep-awake on"; }

  // The toggle's error sentence, or "" when it succeeded.
  static std::string toggle() {
    try {
      toggle_keep_awake();
      return "";
    } catch (const CommandError& e) {
      return e.what();
    }
  }

  PrivateBus system_bus, session_bus;
};

TEST_F(KeepAwake, EachServiceAloneHoldsSleepOffUntilSwitchedOff) {
  struct Case {
    Service service;
    std::string inhibit, release;
  } cases[] = {
      {Service::Logind, kLogindInhibit, ""},
      {Service::PowerManagement, kPowerInhibit, "UnInhibit 41"},
      {Service::Gnome, kGnomeInhibit, "Uninhibit 41"},
  };
  for (const Case& c : cases) {
    const std::string& bus = c.service == Service::Logind ? system_bus.address() : session_bus.address();
    FakeService fake(c.service, Answer::Grant, bus);
    ASSERT_FALSE(keep_awake_on());
    EXPECT_EQ(toggle(), "") << c.inhibit;
    EXPECT_TRUE(keep_awake_on()) << c.inhibit;
    EXPECT_EQ(fake.calls(), std::vector<std::string>{c.inhibit});
    if (c.service == Service::Logind) {
      EXPECT_FALSE(fake.lock_released());
    }

    EXPECT_EQ(toggle(), "");
    EXPECT_FALSE(keep_awake_on());
    if (c.service == Service::Logind) {
      EXPECT_TRUE(eventually([&] { return fake.lock_released(); }));
      EXPECT_EQ(fake.calls().size(), 1u);
    } else {
      EXPECT_EQ(fake.calls(), (std::vector<std::string>{c.inhibit, c.release}));
    }
  }
}

TEST_F(KeepAwake, LogindComesFirstWhenEveryServiceWouldGrant) {
  FakeService logind(Service::Logind, Answer::Grant, system_bus.address());
  FakeService power(Service::PowerManagement, Answer::Grant, session_bus.address());
  ASSERT_EQ(toggle(), "");
  EXPECT_TRUE(keep_awake_on());
  ASSERT_EQ(toggle(), "");
  EXPECT_TRUE(eventually([&] { return logind.lock_released(); }));
  EXPECT_EQ(logind.calls(), std::vector<std::string>{kLogindInhibit});
  EXPECT_TRUE(power.calls().empty());
}

// With logind's lock, GNOME's session manager is asked too: its cookie is held beside the lock
// and handed back with it. Where it refuses, stays silent or is absent, the lock alone holds.
TEST_F(KeepAwake, LogindsLockComesWithGnomesCookieWhereItAnswers) {
  struct Case {
    std::optional<Answer> gnome;  // none: no such service on the bus
    std::vector<std::string> gnome_calls;
  } cases[] = {
      {Answer::Grant, {kGnomeInhibit, "Uninhibit 41"}},
      {Answer::Refuse, {kGnomeInhibit}},
      {Answer::Never, {kGnomeInhibit}},
      {std::nullopt, {}},
  };
  for (const Case& c : cases) {
    FakeService logind(Service::Logind, Answer::Grant, system_bus.address());
    FakeService power(Service::PowerManagement, Answer::Grant, session_bus.address());
    std::optional<FakeService> gnome;
    if (c.gnome) gnome.emplace(Service::Gnome, *c.gnome, session_bus.address());
    ASSERT_EQ(toggle(), "");
    EXPECT_TRUE(keep_awake_on());
    EXPECT_FALSE(logind.lock_released());
    if (c.gnome == Answer::Grant) {
      EXPECT_TRUE(gnome->asker_connected());
    }

    ASSERT_EQ(toggle(), "");
    EXPECT_FALSE(keep_awake_on());
    EXPECT_TRUE(eventually([&] { return logind.lock_released(); }));
    if (gnome) {
      EXPECT_EQ(gnome->calls(), c.gnome_calls);
    }
    EXPECT_TRUE(power.calls().empty());
  }
}

// No inhibitor to be had: the switch says so and stays off, and asks afresh the next time.
TEST_F(KeepAwake, NoInhibitorLeavesTheSwitchOffWithTheSentence) {
  {
    // Buses without any of the services.
    EXPECT_EQ(toggle(), "Can't keep the computer awake here.");
    EXPECT_FALSE(keep_awake_on());
    EXPECT_EQ(toggle(), "Can't keep the computer awake here.");
    EXPECT_FALSE(keep_awake_on());
  }
  {
    // Every service refuses.
    FakeService logind(Service::Logind, Answer::Refuse, system_bus.address());
    FakeService power(Service::PowerManagement, Answer::Refuse, session_bus.address());
    FakeService gnome(Service::Gnome, Answer::Refuse, session_bus.address());
    EXPECT_EQ(toggle(), "Can't keep the computer awake here.");
    EXPECT_FALSE(keep_awake_on());
    EXPECT_EQ(logind.calls(), std::vector<std::string>{kLogindInhibit});
    EXPECT_EQ(power.calls(), std::vector<std::string>{kPowerInhibit});
    EXPECT_EQ(gnome.calls(), std::vector<std::string>{kGnomeInhibit});
  }
  {
    // No buses at all.
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/kova-test-system-bus", 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kova-test-session-bus", 1);
    EXPECT_EQ(toggle(), "Can't keep the computer awake here.");
    EXPECT_FALSE(keep_awake_on());
  }
}

// A service that refuses or never answers is passed over for the next; the switch is on with
// the next one's inhibitor and switching off hands that one back.
TEST_F(KeepAwake, FailingOrSilentServiceFallsThroughToTheNext) {
  struct Case {
    Answer logind, power;
    Service granting;
  } cases[] = {
      {Answer::Refuse, Answer::Grant, Service::PowerManagement},
      {Answer::Never, Answer::Grant, Service::PowerManagement},
      {Answer::Refuse, Answer::Refuse, Service::Gnome},
      {Answer::Refuse, Answer::Never, Service::Gnome},
  };
  for (const Case& c : cases) {
    FakeService logind(Service::Logind, c.logind, system_bus.address());
    FakeService power(Service::PowerManagement, c.power, session_bus.address());
    FakeService gnome(Service::Gnome, Answer::Grant, session_bus.address());
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(toggle(), "");
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(keep_awake_on());
    EXPECT_EQ(logind.calls(), std::vector<std::string>{kLogindInhibit});
    ASSERT_FALSE(power.calls().empty());
    EXPECT_EQ(power.calls().front(), kPowerInhibit);
    // A silent service costs its time-out and no more.
    if (c.logind == Answer::Never || c.power == Answer::Never) {
      EXPECT_GE(waited, 1900ms);
      EXPECT_LT(waited, 15s);
    }

    ASSERT_EQ(toggle(), "");
    EXPECT_FALSE(keep_awake_on());
    if (c.granting == Service::PowerManagement) {
      EXPECT_EQ(power.calls(), (std::vector<std::string>{kPowerInhibit, "UnInhibit 41"}));
      EXPECT_TRUE(gnome.calls().empty());
    } else {
      EXPECT_EQ(power.calls(), std::vector<std::string>{kPowerInhibit});
      EXPECT_EQ(gnome.calls(), (std::vector<std::string>{kGnomeInhibit, "Uninhibit 41"}));
    }
  }
}

// The PowerManagement service grants only after kova stopped waiting: the connection that asked
// is gone by then, so the service drops that cookie; the one that granted in time keeps its
// connection until the switch goes off.
TEST_F(KeepAwake, GrantAfterTheTimeOutIsNotKept) {
  FakeService power(Service::PowerManagement, Answer::Never, session_bus.address());
  FakeService gnome(Service::Gnome, Answer::Grant, session_bus.address());
  ASSERT_EQ(toggle(), "");
  power.answer_late(true);
  EXPECT_TRUE(eventually([&] { return !power.asker_connected(); }));
  EXPECT_TRUE(gnome.asker_connected());
  EXPECT_TRUE(keep_awake_on());
  ASSERT_EQ(toggle(), "");
  EXPECT_EQ(gnome.calls(), (std::vector<std::string>{kGnomeInhibit, "Uninhibit 41"}));
  EXPECT_TRUE(eventually([&] { return !gnome.asker_connected(); }));
}

TEST_F(KeepAwake, EverySilentServiceGivesTheSentenceAfterTheirTimeOuts) {
  FakeService logind(Service::Logind, Answer::Never, system_bus.address());
  FakeService power(Service::PowerManagement, Answer::Never, session_bus.address());
  FakeService gnome(Service::Gnome, Answer::Never, session_bus.address());
  EXPECT_EQ(toggle(), "Can't keep the computer awake here.");
  EXPECT_FALSE(keep_awake_on());
  EXPECT_EQ(gnome.calls(), std::vector<std::string>{kGnomeInhibit});
}

// A session bus that takes the connection and then never says a word (and no system bus): the
// toggle gives up on it after its time-out and answers the sentence, instead of hanging.
TEST_F(KeepAwake, ABusThatNeverAnswersItsHandshakeIsGivenUp) {
  const std::string path = "/tmp/kova-mute-bus-" + std::to_string(::getpid());
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ::unlink(path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 8), 0);  // the kernel completes the connects; nobody reads
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/kova-test-system-bus", 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + path).c_str(), 1);
  auto answer = std::async(std::launch::async, [] { return toggle(); });
  ASSERT_EQ(answer.wait_for(30s), std::future_status::ready) << "the toggle still waits on a mute bus";
  EXPECT_EQ(answer.get(), "Can't keep the computer awake here.");
  EXPECT_FALSE(keep_awake_on());
  ::close(listener);
  ::unlink(path.c_str());
}

// Two presses at once, from two threads: one switches on, the other off; nothing stays held.
TEST_F(KeepAwake, TwoQuickPressesLeaveItOffWithNothingHeld) {
  FakeService logind(Service::Logind, Answer::Grant, system_bus.address());
  std::thread other([] { toggle(); });
  const std::string mine = toggle();
  other.join();
  EXPECT_EQ(mine, "");
  EXPECT_FALSE(keep_awake_on());
  EXPECT_EQ(logind.calls(), std::vector<std::string>{kLogindInhibit});
  EXPECT_TRUE(eventually([&] { return logind.lock_released(); }));
}

}  // namespace
}  // namespace kova::tools
