#pragma once
// What the end-to-end tests of the real kova share (library kova_e2e; kova_e2e_test in
// tests/e2e/CMakeLists.txt links it):
//
//   - DirectPortalTest, a fixture: kova with the test portal mapped directly (no tunnel: the engine
//     uses no proxy and its host resolver sends the portal's name to the HTTPS test portal on
//     loopback), web view "main" on the setup page, then sent to the portal as a finished connect
//     sends it:
//
//       class PickerTest : public DirectPortalTest {};
//       TEST_F(PickerTest, Something) {
//         launch_kova({.portal = {.pages = {{"index.html", "<title>Home</title>"}}}});
//         open_portal();
//         EXPECT_EQ(invoke(*main_, "clipboard_read_text"), (json{{"ok", "..."}}));
//       }
//
//   - for the tests through the tunnel: a copy of kova with the fake wireproxy beside it, its
//     environment, the WireGuard configuration to import and the portal page they wait for;
//   - js() and invoke() for pages, the portal's origin, terminal profiles for kova's HOME.
//
// Keyring and xdotool helpers are in session.hpp, whole files in files.hpp.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/cdp.hpp"
#include "support/launch.hpp"
#include "support/portal_fixture.hpp"

namespace kova::test {

// Variables set (or, with nullopt, removed) in a program's environment.
using Env = std::map<std::string, std::optional<std::string>>;

// The built kova.
std::filesystem::path kova_program();

// The text as a JavaScript string literal.
std::string js(const std::string& text);

// What the page's call of the command answered: {"ok": value} or {"error": sentence}.
nlohmann::json invoke(CdpClient& page, const std::string& command,
                      const nlohmann::json& args = nlohmann::json::object(), Timeout timeout = kDefaultTimeout);

// "https://<portal domain>": the portal's origin as web view "main" reaches it.
std::string portal_origin();

// QTWEBENGINE_CHROMIUM_FLAGS that send the portal's name (and these sub-domains of it: "other"
// for other.<domain>) straight to the test portal: no proxy, the default HTTPS port mapped to the
// portal's port on loopback.
std::string direct_portal_flags(const TestPortal& portal, const std::vector<std::string>& subdomains = {});

// kova with the test portal mapped directly. Members keep their names in the tests: portal_, app_,
// main_ (web view "main") and strip_ (the tab strip, once attached). kova ends in TearDown, before
// the derived fixture's own members (tray hosts, buses, mounts) go.
class DirectPortalTest : public ::testing::Test {
 protected:
  struct Options {
    PortalOptions portal{};
    Env env{};                              // on top of the engine's flags
    std::vector<std::string> subdomains{};  // also mapped to the portal: "other" for other.<domain>
    Timeout stop_grace = 20s;
  };

  // Makes the test portal and kova, not started yet: its HOME can be furnished now.
  void make_kova(Options options);
  // Trusts the portal's certificate authority in kova's HOME, starts kova and attaches main_ to web
  // view "main" on the setup page, loaded.
  void start_kova();
  // make_kova, then start_kova.
  void launch_kova(Options options);
  // Attaches strip_ to the tab strip once `ready` holds there.
  void attach_strip(const std::string& ready = "document.readyState === 'complete'");
  // Sends web view "main" to the portal's home page and waits until it has loaded with the page API
  // (and, when given, `ready` holds there).
  void open_portal(const std::string& ready = "");
  std::string origin() const { return portal_origin(); }

  void TearDown() override;

  std::unique_ptr<TestPortal> portal_;
  std::unique_ptr<LaunchedProgram> app_;
  std::unique_ptr<CdpClient> strip_;
  std::unique_ptr<CdpClient> main_;
};

// Terminal tabs: the profiles kova offers, from the terminal settings file in its HOME.
struct TerminalProfile {
  std::string guid;         // "{keys}"
  std::string name;         // "keys"
  std::string commandline;  // what the tab runs
};
// Writes the settings file with these profiles, the first one the default, before kova starts.
void write_terminal_profiles(const LaunchedProgram& app, const std::vector<TerminalProfile>& profiles);
// A shell stand-in that names itself ("PID:<pid>" on a line), then prints each byte it reads, in raw
// mode, as two hex digits on a line of its own.
extern const char* const kKeysShell;

// The tunnel's tests: kova reaches the portal through the fake wireproxy.

// A copy of kova in the folder with its kova-hangup helper and the fake wireproxy beside it (kova
// looks for both next to its own file); answers the copy's path.
std::filesystem::path program_with_fake_wireproxy(const std::filesystem::path& folder);

// The copy of kova in the folder (program_with_fake_wireproxy) with the fake sending the portal's
// name to the test portal and recording what it does in wireproxy_record(folder); `env` adds to
// that. Starting waits longer than usual: the first connect comes before the page is there.
LaunchOptions kova_through_fake_tunnel(const std::filesystem::path& folder, const TestPortal& portal, Env env = {});
// The fake wireproxy's record of kova_through_fake_tunnel (FAKE_WIREPROXY_RECORD): a line per
// event, such as "start endpoint=E conf_mode=OOO pid=N" and "connect HOST:PORT".
std::filesystem::path wireproxy_record(const std::filesystem::path& folder);
// The pid of the fake wireproxy that started last, as its record says; -1 before any.
pid_t last_wireproxy_pid(const std::filesystem::path& record);

// A valid WireGuard configuration with the tests' keys and this Endpoint ("127.0.0.2:51820").
std::string wireguard_config(const std::string& endpoint);

// The test portal's home page of the tunnel's tests, titled "Test portal".
extern const char* const kTestPortalPage;

}  // namespace kova::test
