// Browser sharing against a real settings store: GIO's keyfile backend in a temporary
// XDG_CONFIG_HOME, set up in main() before GLib reads either (it does so once per process).
// "Another program" is the gsettings tool, which reads and writes the same keyfile.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/command_error.hpp"
#include "proxy/browser_share.hpp"
#include "support/temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kova::AppState;
using kova::BrowserShare;
using kova::CommandError;
using kova::Prefs;
using kova::platform::ProxyConfig;
using kova::platform::SystemProxySetting;

constexpr std::uint16_t kSocksPort = 4242;
constexpr const char* kSchema = "org.gnome.system.proxy";
const std::string kCorpUrl = "http://corp.example/proxy.pac";
const std::string kMissingSchema =
    "Couldn't change the system proxy setting (the schema org.gnome.system.proxy is not installed)";

using TempFolder = kova::test::TempFolder;

// Runs the gsettings tool (the same store, through the environment main() set) and answers its
// standard output; fails the test when it does not succeed.
std::string run_gsettings(const std::vector<std::string>& args) {
  std::vector<char*> argv{const_cast<char*>("gsettings")};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  gchar* out = nullptr;
  gint status = 0;
  GError* error = nullptr;
  const gboolean ran = g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, nullptr,
                                    &status, &error);
  std::string text = out ? out : "";
  g_free(out);
  EXPECT_TRUE(ran) << (error ? error->message : "");
  g_clear_error(&error);
  EXPECT_TRUE(g_spawn_check_wait_status(status, nullptr)) << "gsettings failed";
  return text;
}

std::string gsettings_string(const std::string& key) {
  const std::string printed = run_gsettings({"get", kSchema, key});
  GVariant* value = g_variant_parse(G_VARIANT_TYPE_STRING, printed.c_str(), nullptr, nullptr, nullptr);
  if (!value) return "<unparsable: " + printed + ">";
  std::string text = g_variant_get_string(value, nullptr);
  g_variant_unref(value);
  return text;
}

// The setting as another program reads it from the store.
ProxyConfig seen_by_others() { return {gsettings_string("mode"), gsettings_string("autoconfig-url")}; }

// Whether the store holds a value of its own for autoconfig-url (rather than the default).
bool url_key_stored() {
  const fs::path file = fs::path(std::getenv("XDG_CONFIG_HOME")) / "glib-2.0" / "settings" / "keyfile";
  GKeyFile* keyfile = g_key_file_new();
  const bool loaded = g_key_file_load_from_file(keyfile, file.c_str(), G_KEY_FILE_NONE, nullptr);
  const bool stored = loaded && g_key_file_has_key(keyfile, "system/proxy", "autoconfig-url", nullptr);
  g_key_file_free(keyfile);
  return stored;
}

// Sets the setting from this process, past the code under test.
void seed(const ProxyConfig& config) {
  GSettings* settings = g_settings_new(kSchema);
  g_settings_set_string(settings, "mode", config.mode.c_str());
  if (config.autoconfig_url.empty()) {
    g_settings_reset(settings, "autoconfig-url");
  } else {
    g_settings_set_string(settings, "autoconfig-url", config.autoconfig_url.c_str());
  }
  g_settings_sync();
  g_object_unref(settings);
}

// Runs this process's main loop until the store's change from another process has reached it.
bool wait_until_read(const SystemProxySetting& proxy, const ProxyConfig& want) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (proxy.read() != want) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::uint16_t free_port() {
  return kova::net::listen_loopback(0).port;  // closed again at once
}

// One request to the PAC server at port; answers the whole reply.
std::string fetch_pac(std::uint16_t port) {
  const kova::net::Socket s = kova::net::connect_loopback(port, 2s);
  kova::net::write_all(s, "GET /proxy.pac HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  kova::net::set_read_timeout(s, 5s);
  std::string reply;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(s.fd(), buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<size_t>(n));
  return reply;
}

std::string ours(std::uint16_t port) { return kova::pac_url(port); }

class BrowserShareTest : public testing::Test {
 protected:
  void SetUp() override { seed({"none", ""}); }

  // Sharing on this test's own prefs, the real setting, a free port and the real PAC server.
  BrowserShare share() {
    BrowserShare s{.state = state, .prefs = prefs, .proxy = proxy, .pac_port = pac_port};
    s.start_pac = [this](std::uint16_t socks, std::uint16_t port) {
      ++pac_starts;
      return kova::start_pac_server(socks, port);
    };
    s.on_change = [this] { ++changes; };
    return s;
  }
  ProxyConfig shared() const { return {"auto", ours(pac_port)}; }
  bool stored(std::string_view key) const { return prefs.read().contains(key); }

  TempFolder data;
  Prefs prefs{data.path()};
  AppState state{kSocksPort};
  SystemProxySetting proxy;
  std::uint16_t pac_port = free_port();
  int pac_starts = 0;
  int changes = 0;
};

struct RoundTrip {
  const char* name;
  ProxyConfig before;
};

class SharingRoundTrip : public BrowserShareTest, public testing::WithParamInterface<RoundTrip> {};

TEST_P(SharingRoundTrip, TakesTheSettingOverAndGivesTheSameOneBack) {
  const ProxyConfig before = GetParam().before;
  seed(before);

  EXPECT_TRUE(kova::apply_browser_share(share(), true));
  EXPECT_EQ(seen_by_others(), shared());
  EXPECT_TRUE(prefs.share_with_browser());
  const fw::Json json = prefs.read();
  const fw::Json previous_url = before.autoconfig_url.empty() ? fw::Json(nullptr) : fw::Json(before.autoconfig_url);
  EXPECT_EQ(json.at("previousProxyScript"), previous_url);
  EXPECT_EQ(json.at("previousProxyMode"), before.mode);
  EXPECT_EQ(changes, 1);
  const std::string reply = fetch_pac(pac_port);
  EXPECT_NE(reply.find("\"SOCKS5 127.0.0.1:4242\""), std::string::npos) << reply;

  EXPECT_FALSE(kova::apply_browser_share(share(), false));
  EXPECT_EQ(seen_by_others(), before);
  EXPECT_EQ(url_key_stored(), !before.autoconfig_url.empty());  // nothing before: the URL is unset again
  EXPECT_FALSE(prefs.share_with_browser());
  EXPECT_TRUE(stored("previousProxyScript"));  // not cleared
  EXPECT_EQ(changes, 2);
  EXPECT_EQ(pac_starts, 1);
  EXPECT_NO_THROW(fetch_pac(pac_port));  // the server keeps answering
}

INSTANTIATE_TEST_SUITE_P(Before, SharingRoundTrip,
                         testing::Values(RoundTrip{"NothingSet", {"none", ""}},
                                         RoundTrip{"AnotherUrl", {"auto", kCorpUrl}},
                                         RoundTrip{"ManualMode", {"manual", ""}},
                                         RoundTrip{"ManualWithAnUnusedUrl", {"manual", "http://old.example/wpad.dat"}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BrowserShareTest, OnTwiceKeepsWhatTheFirstTakeOverRemembered) {
  seed({"auto", kCorpUrl});
  EXPECT_TRUE(kova::apply_browser_share(share(), true));
  EXPECT_TRUE(kova::apply_browser_share(share(), true));
  EXPECT_EQ(seen_by_others(), shared());
  EXPECT_EQ(prefs.previous_proxy_script(), kCorpUrl);
  EXPECT_EQ(pac_starts, 1);  // the fixed-port server starts once per run
  EXPECT_EQ(changes, 2);

  EXPECT_FALSE(kova::apply_browser_share(share(), false));
  EXPECT_EQ(seen_by_others(), (ProxyConfig{"auto", kCorpUrl}));
}

TEST_F(BrowserShareTest, ExitGivesTheSettingBackAndKeepsTheWishForTheNextStart) {
  seed({"manual", ""});
  ASSERT_TRUE(kova::apply_browser_share(share(), true));

  kova::stop_browser_share(share());  // at exit
  EXPECT_EQ(seen_by_others(), (ProxyConfig{"manual", ""}));
  EXPECT_TRUE(prefs.share_with_browser());

  kova::start_browser_share(share());  // the next start, with the preference on
  EXPECT_EQ(seen_by_others(), shared());
  EXPECT_EQ(prefs.string("previousProxyMode"), "manual");
  EXPECT_EQ(changes, 1);  // start and stop alone send nothing
}

TEST_F(BrowserShareTest, ToggleFlipsThePreference) {
  EXPECT_TRUE(kova::toggle_browser_share(share()));
  EXPECT_EQ(seen_by_others(), shared());
  EXPECT_FALSE(kova::toggle_browser_share(share()));
  EXPECT_FALSE(kova::share_with_browser_pref(prefs));
  EXPECT_EQ(seen_by_others(), (ProxyConfig{"none", ""}));
  EXPECT_EQ(changes, 2);
}

TEST_F(BrowserShareTest, AnUnknownRememberedModeFollowsTheRememberedUrl) {
  ASSERT_TRUE(kova::apply_browser_share(share(), true));
  prefs.set("previousProxyMode", 7);
  prefs.set("previousProxyScript", kCorpUrl);
  EXPECT_FALSE(kova::apply_browser_share(share(), false));
  EXPECT_EQ(seen_by_others(), (ProxyConfig{"auto", kCorpUrl}));
}

struct LaterChange {
  const char* name;
  std::vector<std::string> gsettings_set;  // key, value
  ProxyConfig (*after)(const std::string& our_url);
};

class ChangedByAnotherProgram : public BrowserShareTest, public testing::WithParamInterface<LaterChange> {};

TEST_P(ChangedByAnotherProgram, SwitchingOffLeavesTheSettingAlone) {
  ASSERT_TRUE(kova::apply_browser_share(share(), true));
  std::vector<std::string> args{"set", kSchema};
  args.insert(args.end(), GetParam().gsettings_set.begin(), GetParam().gsettings_set.end());
  run_gsettings(args);
  const ProxyConfig theirs = GetParam().after(ours(pac_port));
  ASSERT_TRUE(wait_until_read(proxy, theirs));

  EXPECT_FALSE(kova::apply_browser_share(share(), false));
  EXPECT_EQ(seen_by_others(), theirs);
  EXPECT_FALSE(prefs.share_with_browser());
  EXPECT_EQ(changes, 2);
}

INSTANTIATE_TEST_SUITE_P(After, ChangedByAnotherProgram,
                         testing::Values(LaterChange{"OtherUrl",
                                                     {"autoconfig-url", "http://other.example/p.pac"},
                                                     [](const std::string&) {
                                                       return ProxyConfig{"auto", "http://other.example/p.pac"};
                                                     }},
                                         LaterChange{"ManualMode",
                                                     {"mode", "manual"},
                                                     [](const std::string& url) {
                                                       return ProxyConfig{"manual", url};
                                                     }}),
                         [](const auto& info) { return std::string(info.param.name); });

// A folder of compiled schemas that lacks the proxy schema.
fs::path compile_unrelated_schema(const fs::path& folder) {
  std::ofstream(folder / "dev.kova.test.unrelated.gschema.xml")
      << "<schemalist><schema id=\"dev.kova.test.unrelated\" path=\"/dev/kova/test/\">"
         "<key name=\"flag\" type=\"b\"><default>false</default></key></schema></schemalist>";
  const std::string command = "glib-compile-schemas " + folder.string();
  EXPECT_EQ(std::system(command.c_str()), 0);
  EXPECT_TRUE(fs::exists(folder / "gschemas.compiled"));
  return folder;
}

class SwitchingOnFails;

struct FailedStart {
  const char* name;
  std::string error;
  bool setting_changed;  // the failure came after the setting was taken over
  std::function<BrowserShare(SwitchingOnFails&, BrowserShare)> adapt;
};

class SwitchingOnFails : public BrowserShareTest, public testing::WithParamInterface<FailedStart> {
 public:
  Prefs no_folder{std::nullopt};
  TempFolder schemas;
  std::optional<SystemProxySetting> other_proxy;
};

TEST_P(SwitchingOnFails, AnswersTheSentenceAndKeepsThePreference) {
  seed({"auto", kCorpUrl});
  const BrowserShare s = GetParam().adapt(*this, share());
  try {
    kova::apply_browser_share(s, true);
    ADD_FAILURE() << "switching on succeeded";
  } catch (const CommandError& e) {
    EXPECT_EQ(std::string(e.what()), GetParam().error);
  }
  EXPECT_FALSE(prefs.share_with_browser());
  EXPECT_EQ(changes, 0);
  if (GetParam().setting_changed) {
    EXPECT_EQ(seen_by_others(), shared());
    kova::stop_browser_share(share());  // and exit gives it back as usual
  } else {
    EXPECT_FALSE(stored("previousProxyScript"));
  }
  EXPECT_EQ(seen_by_others(), (ProxyConfig{"auto", kCorpUrl}));
}

BrowserShare with_prefs(BrowserShare s, const Prefs& prefs) {
  BrowserShare out{s.state, prefs, s.proxy, s.pac_port, s.start_pac, s.ensure_tray, s.on_change};
  return out;
}
BrowserShare with_proxy(BrowserShare s, const kova::platform::ProxySetting& proxy) {
  BrowserShare out{s.state, s.prefs, proxy, s.pac_port, s.start_pac, s.ensure_tray, s.on_change};
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Because, SwitchingOnFails,
    testing::Values(FailedStart{"NoAppFolder", "No app folder", false,
                                [](SwitchingOnFails& f, BrowserShare s) { return with_prefs(s, f.no_folder); }},
                    FailedStart{"NoCompiledSchemas", kMissingSchema, false,
                                [](SwitchingOnFails& f, BrowserShare s) {
                                  return with_proxy(s, f.other_proxy.emplace(f.schemas.path()));
                                }},
                    FailedStart{"SchemaNotInstalled", kMissingSchema, false,
                                [](SwitchingOnFails& f, BrowserShare s) {
                                  return with_proxy(s,
                                                    f.other_proxy.emplace(compile_unrelated_schema(f.schemas.path())));
                                }}),
    [](const auto& info) { return std::string(info.param.name); });

// Stock desktops often have no tray host: sharing still switches on, and the preference holds so
// that it resumes at the next start; the missing tray is one line on standard error.
TEST_F(BrowserShareTest, WithoutATrayHostSharingSwitchesOnAndResumes) {
  seed({"auto", kCorpUrl});
  BrowserShare s = share();
  s.ensure_tray = [] { throw CommandError("This desktop has no system tray, so kova shows no tray icon."); };
  testing::internal::CaptureStderr();
  const bool on = kova::apply_browser_share(s, true);
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(on);
  EXPECT_TRUE(prefs.share_with_browser());
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(seen_by_others(), shared());
  EXPECT_EQ(printed, "Tray: This desktop has no system tray, so kova shows no tray icon.\n");
}

// A run that ended without giving the setting back (a crash) leaves it naming port 47800, which
// another user may hold by the next start. The next start gives it back when it can't serve it.
TEST_F(BrowserShareTest, AStartThatCannotServeTheSharedSettingGivesItBack) {
  seed({"auto", kCorpUrl});
  EXPECT_TRUE(kova::apply_browser_share(share(), true));
  AppState next_run{kSocksPort};  // this run's server never started (its port was taken)
  BrowserShare s = share();
  BrowserShare after_crash{next_run, s.prefs, s.proxy, s.pac_port, s.start_pac, s.ensure_tray, s.on_change};
  const auto told = kova::give_back_unserved_share(after_crash);
  ASSERT_TRUE(told.has_value());
  EXPECT_NE(told->find(ours(pac_port)), std::string::npos) << *told;
  EXPECT_EQ(seen_by_others(), (ProxyConfig{"auto", kCorpUrl}));
  // Nothing to give back a second time, nor while this run serves the script itself.
  EXPECT_FALSE(kova::give_back_unserved_share(after_crash).has_value());
  EXPECT_TRUE(kova::apply_browser_share(share(), true));
  EXPECT_FALSE(kova::give_back_unserved_share(share()).has_value());
  EXPECT_EQ(seen_by_others(), shared());
}

TEST_F(BrowserShareTest, WithoutTheSchemaSwitchingOffStillSucceeds) {
  prefs.set_share_with_browser(true);
  TempFolder empty;
  const SystemProxySetting missing(empty.path());
  EXPECT_THROW(missing.read(), kova::platform::ProxySettingError);
  EXPECT_FALSE(kova::apply_browser_share(with_proxy(share(), missing), false));
  EXPECT_FALSE(prefs.share_with_browser());
}

// The one test that binds the program's own port 47800.
TEST_F(BrowserShareTest, PortTakenFailsUntouchedAndTheNextAttemptBindsAgain) {
  seed({"auto", kCorpUrl});
  pac_port = kova::kBrowserPacPort;
  std::optional<kova::net::Listener> squatter;
  try {
    squatter = kova::net::listen_loopback(kova::kBrowserPacPort);
  } catch (const std::system_error& e) {
    GTEST_FAIL() << "port 47800 is already taken on this machine: " << e.what();
  }

  try {
    kova::apply_browser_share(share(), true);
    ADD_FAILURE() << "switching on succeeded";
  } catch (const CommandError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Port 47800 is in use: the browser can't get the tunnel (" + kova::net::os_error_text(EADDRINUSE) + ")");
  }
  EXPECT_EQ(seen_by_others(), (ProxyConfig{"auto", kCorpUrl}));
  EXPECT_FALSE(prefs.share_with_browser());
  EXPECT_FALSE(stored("previousProxyScript"));
  EXPECT_FALSE(state.browser_pac_started.get());

  squatter.reset();
  EXPECT_TRUE(kova::apply_browser_share(share(), true));
  EXPECT_EQ(seen_by_others(), (ProxyConfig{"auto", "http://127.0.0.1:47800/proxy.pac"}));
  EXPECT_NE(fetch_pac(kova::kBrowserPacPort).find("SOCKS5 127.0.0.1:4242"), std::string::npos);
  EXPECT_EQ(pac_starts, 2);

  EXPECT_FALSE(kova::apply_browser_share(share(), false));
  EXPECT_EQ(seen_by_others(), (ProxyConfig{"auto", kCorpUrl}));
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything touches GLib: the settings store is a keyfile in a folder of our own.
  const TempFolder config;
  ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
  ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
