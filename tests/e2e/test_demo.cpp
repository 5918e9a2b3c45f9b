// The demo and the test desktop leave the user's things alone: each runs here with a throw-away
// HOME (and the XDG folders inside it) standing for the user's, and nothing there may be created or
// changed. The demo's kova reaches its portal page through the fake tunnel, and the page's buttons
// use kova's powers.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "build_config.hpp"
#include "support/cdp.hpp"
#include "support/eventually.hpp"
#include "support/launch.hpp"
#include "support/session.hpp"
#include "support/temp_folder.hpp"
#include "support/x_windows.hpp"

namespace kova::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Every file and folder under root, with its kind, size, permissions and modification time.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> seen;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    seen[fs::relative(it->path(), root).string()] = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) +
                                                    " " + std::to_string(st.st_mtim.tv_sec) + "." +
                                                    std::to_string(st.st_mtim.tv_nsec);
  }
  return seen;
}

std::string differences(const std::map<std::string, std::string>& before,
                        const std::map<std::string, std::string>& after) {
  std::string out;
  for (const auto& [path, what] : after) {
    const auto was = before.find(path);
    if (was == before.end()) {
      out += "created: " + path + "\n";
    } else if (was->second != what) {
      out += "changed: " + path + "\n";
    }
  }
  for (const auto& [path, what] : before)
    if (!after.contains(path)) out += "removed: " + path + "\n";
  return out;
}

// The user's things as a program run by them sees them: their home (with the XDG folders) and their
// runtime folder, where services started for them keep their sockets.
struct UsersThings {
  fs::path home, runtime;
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> seen;
    for (const auto& [name, root] : {std::pair{"~/", home}, std::pair{"runtime/", runtime}})
      for (const auto& [path, what] : kova::test::snapshot(root)) seen[name + path] = what;
    return seen;
  }
};

// A home as a user's looks, with settings and keyrings of its own, and a runtime folder.
UsersThings furnish(const fs::path& home, const fs::path& runtime) {
  fs::create_directories(home / ".config" / "dconf");
  fs::create_directories(home / ".local" / "share" / "keyrings");
  fs::create_directories(home / ".cache");
  std::ofstream(home / ".config" / "dconf" / "user") << "the user's settings";
  std::ofstream(home / ".local" / "share" / "keyrings" / "login.keyring") << "the user's keyring";
  std::ofstream(home / ".profile") << "# the user's profile\n";
  return {home, runtime};
}

TEST(Demo, ShowsThePortalsPowersAndTouchesNothingOfTheUsers) {
  const TempFolder tmp("kova-demo-tmp");
  const TempFolder runtime("kova-demo-runtime");
  LaunchedProgram demo({.program = "/bin/bash",
                        .args = {KOVA_SOURCE_DIR "/scripts/demo.sh", "--built", KOVA_BINARY_DIR},
                        .env = {{"TMPDIR", tmp.path().string()}, {"XDG_RUNTIME_DIR", runtime.path().string()}},
                        .ready_timeout = 120s,
                        .stop_grace = 30s});
  const UsersThings users = furnish(demo.home(), runtime.path());
  const auto before = users.snapshot();
  demo.start();  // returns once the demo's kova answers on DevTools

  CdpClient portal = demo.attach(title_is("Demo portal"), 90s);
  portal.wait_for("document.readyState === 'complete' && typeof window.__FW__ === 'object' && location.href === " +
                      json("https://" + std::string(build::kPortalDomain) + "/").dump(),
                  60s);

  // A folder listed through fm_list.
  const TempFolder folder("kova-demo-list");
  std::ofstream(folder.path() / "alpha.txt") << "a";
  fs::create_directory(folder.path() / "beta");
  portal.evaluate("document.getElementById('folder').value = " + json(folder.path().string()).dump() + "; true");
  portal.click_element("#list");
  portal.wait_for("document.getElementById('list-out').textContent === '2 entries: alpha.txt  beta/'");

  // A web tab opened beside the portal. It says how it closes, and that is how it closes: Ctrl+W,
  // which no web tab answers, stays with its page; a middle click on its tab closes it.
  portal.click_element("#tab");
  portal.wait_for("document.getElementById('tab-out').textContent.startsWith('Opened tab ')");
  CdpClient tab = demo.attach(title_is("Demo tab"), 60s);
  const std::string says = tab.evaluate("document.body.textContent.replace(/\\s+/g, ' ')").get<std::string>();
  EXPECT_EQ(says.find("Ctrl+W"), std::string::npos) << says;
  EXPECT_NE(says.find("a middle click on its tab"), std::string::npos) << says;
  CdpClient strip = demo.attach(url_contains("kova://localhost/tabs.html"));
  const std::string tabs = "__FW__.core.invoke('tabs_state').then(s => s.tabs.map(t => t.title))";
  EXPECT_EQ(strip.evaluate(tabs), json({"kova", "Demo tab"}));
  tab.evaluate("window.keys = []; addEventListener('keydown', e => keys.push(e.key)); true");
  ASSERT_EQ(run_program({"xdotool", "windowactivate", "--sync", visible_window("kova")}).status, 0);
  tab.wait_for("document.hasFocus()");
  ASSERT_EQ(run_program({"xdotool", "key", "ctrl+w"}).status, 0);
  tab.wait_for("keys.includes('w')");
  EXPECT_EQ(strip.evaluate(tabs), json({"kova", "Demo tab"}));
  const json at = strip.evaluate(
      "(() => { const r = document.querySelector('#tabs .tab:not([data-id=\"main\"])').getBoundingClientRect();"
      " return [r.left + r.width / 2, r.top + r.height / 2]; })()");
  strip.mouse_event(MouseEventType::pressed, at[0].get<double>(), at[1].get<double>(), MouseButton::middle, 1);
  strip.mouse_event(MouseEventType::released, at[0].get<double>(), at[1].get<double>(), MouseButton::middle, 1);
  EXPECT_TRUE(eventually([&] { return strip.evaluate(tabs) == json({"kova"}); }));

  // A terminal tab, its shell in a session that kova's hang-up helper (beside the demo's kova) watches.
  const json terminal = strip.evaluate("__FW__.core.invoke('tab_new', {})");
  ASSERT_TRUE(terminal.is_string()) << terminal;
  CdpClient shell = demo.attach(url_contains("terminal.html?tab=" + terminal.get<std::string>()), 30s);
  shell.wait_for("window.__kovaTerminal && window.__kovaTerminal.term !== null");

  // A file downloaded, its events shown.
  portal.click_element("#download");
  portal.wait_for("document.getElementById('download-out').textContent.includes('notes.txt: completed')", 60s);

  // A backup fetched into the storage folder.
  portal.click_element("#fetch");
  portal.wait_for("document.getElementById('fetch-out').textContent.includes('demo.sql (')", 60s);
  const std::string fetched = portal.evaluate("document.getElementById('fetch-out').textContent").get<std::string>();
  EXPECT_NE(fetched.find(tmp.path().string()), std::string::npos)
      << "the storage folder is not the demo's own: " << fetched;

  // A screenshot: PrintScreen, a region dragged out in the editor, Save; the page shows the picture.
  ASSERT_EQ(run_program({"xdotool", "key", "Print"}).status, 0);
  CdpClient editor = demo.attach(url_contains("kova://localhost/shot.html"), 30s);
  editor.wait_for("document.getElementById('canvas').width === 1920 && !document.getElementById('hint').hidden", 30s);
  editor.mouse_event(MouseEventType::moved, 100, 100, MouseButton::none);
  editor.mouse_event(MouseEventType::pressed, 100, 100);
  editor.mouse_event(MouseEventType::moved, 200, 150);
  editor.mouse_event(MouseEventType::moved, 299, 199);
  editor.mouse_event(MouseEventType::released, 299, 199);
  editor.wait_for("!document.getElementById('tools').hidden");
  editor.click_element("#save");
  portal.wait_for("document.getElementById('shot-out').textContent.endsWith('bytes of PNG.')", 30s);
  portal.wait_for("document.getElementById('picture').complete", 30s);
  EXPECT_EQ(portal.evaluate("[document.getElementById('picture').naturalWidth, "
                            "document.getElementById('picture').naturalHeight]"),
            json({200, 100}));

  // The flyout's tiles ask the portal page for its places (kova:quick): the demo page says what a
  // portal would open, and stays as it was, the screenshot it received included.
  portal.evaluate("window.__kept = true");
  for (const char* tile : {"dashboard", "commander", "workspace", "music"}) {
    SCOPED_TRACE(tile);
    EXPECT_EQ(strip.evaluate("__FW__.core.invoke('flyout_quick', {id: '" + std::string(tile) + "'})"), nullptr);
    portal.wait_for("document.getElementById('quick-out')?.textContent.includes('/" + std::string(tile) + "')");
  }
  EXPECT_EQ(strip.evaluate("__FW__.core.invoke('flyout_toggle', {which: 'files'})"), nullptr);
  portal.wait_for("document.getElementById('quick-out')?.textContent.includes('sharing')");
  EXPECT_EQ(portal.evaluate("window.__kept === true && document.getElementById('picture').naturalWidth === 200 && "
                            "document.getElementById('shot-out').textContent.endsWith('bytes of PNG.')"),
            true);

  const ExitStatus ended = demo.stop();
  EXPECT_FALSE(ended.signaled && ended.code == SIGKILL) << "the demo did not end on SIGTERM";
  // kova found its helpers beside it.
  EXPECT_EQ(demo.stderr_text().find("couldn't run"), std::string::npos) << demo.stderr_text();
  EXPECT_EQ(differences(before, users.snapshot()), "");
  EXPECT_TRUE(fs::is_empty(tmp.path())) << "the demo left its folder behind";
}

// Beside a kova of the user's, the demo (`scripts/run.sh --demo`, the newcomer's way in) can't run
// a kova of its own (one kova runs for each user): it says at once that kova runs and how to quit
// it, starts nothing (no folder of its own, no portal, no kova), and leaves the user's kova as it
// was: running, and not brought to the front.
TEST(Demo, BesideARunningKovaSaysHowToQuitItAndStartsNothing) {
  clear_keyring();  // the user's kova shows its setup page
  LaunchedProgram users_kova(LaunchOptions{.program = KOVA_PROGRAM});
  users_kova.start();
  users_kova.attach(url_contains("kova://localhost/setup.html"))
      .wait_for("document.readyState === 'complete' && typeof window.__FW__ === 'object'");
  ASSERT_TRUE(xdotool({"windowminimize", "--sync", visible_window("kova")}));
  ASSERT_TRUE(eventually([] { return window_state().find("_NET_WM_STATE_HIDDEN") != std::string::npos; }))
      << window_state();

  const TempFolder tmp("kova-demo-tmp");
  const TempFolder runtime("kova-demo-runtime");
  LaunchedProgram demo({.program = "/bin/bash",
                        .args = {KOVA_SOURCE_DIR "/scripts/run.sh", "--demo", "--built", KOVA_BINARY_DIR},
                        .env = {{"TMPDIR", tmp.path().string()}, {"XDG_RUNTIME_DIR", runtime.path().string()}},
                        .devtools = false});
  demo.start();
  const std::optional<ExitStatus> ended = demo.wait_exit(60s);
  ASSERT_TRUE(ended) << "the demo did not end: " << demo.stderr_text();
  EXPECT_EQ(*ended, (ExitStatus{.code = 1})) << ended->describe();
  EXPECT_EQ(demo.stderr_text(),
            "demo: kova is already running, and the demo can't run beside it: one kova runs for each user.\n"
            "demo: quit kova first (right-click its tray icon and choose Quit, or right-click the free space of its "
            "tab strip and choose Quit), then start the demo again.\n");
  EXPECT_TRUE(fs::is_empty(tmp.path())) << "the demo made its folder";
  EXPECT_TRUE(users_kova.running());
  EXPECT_NE(window_state().find("_NET_WM_STATE_HIDDEN"), std::string::npos)
      << "the user's kova was brought to the front: " << window_state();
  EXPECT_TRUE(users_kova.stop().success());
}

// The test desktop itself, with a command that uses GSettings, the keyring and the bus as the tests
// do: all of it stays in the session's own folder.
TEST(TestDesktop, KeepsGSettingsTheKeyringAndTheBusToItself) {
  const std::string probe =
      "set -e\n"
      "test -n \"$KOVA_TEST_DESKTOP\"\n"
      "gsettings set org.gnome.system.proxy mode manual\n"
      "test \"$(gsettings get org.gnome.system.proxy mode)\" = \"'manual'\"\n"
      "printf secret | secret-tool store --label=probe kova-probe one\n"
      "test \"$(secret-tool lookup kova-probe one)\" = secret\n"
      "dbus-send --session --print-reply --dest=ca.desrt.dconf /ca/desrt/dconf/Writer/user "
      "org.freedesktop.DBus.Peer.Ping 2>&1 | grep -o ServiceUnknown || true\n"
      "dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets "
      "org.freedesktop.DBus.Peer.Ping >/dev/null && echo keyring-answers\n"
      "echo probe-done\n";
  const TempFolder tmp("kova-session-tmp");
  const TempFolder runtime("kova-session-runtime");
  LaunchedProgram session({.program = "/bin/bash",
                           .args = {KOVA_SOURCE_DIR "/scripts/test-session.sh", "/bin/bash", "-c", probe},
                           .env = {{"TMPDIR", tmp.path().string()}, {"XDG_RUNTIME_DIR", runtime.path().string()}},
                           .devtools = false});
  const UsersThings users = furnish(session.home(), runtime.path());
  const auto before = users.snapshot();
  session.start();
  const std::optional<ExitStatus> ended = session.wait_exit(120s);
  ASSERT_TRUE(ended) << "the test desktop did not end";
  EXPECT_TRUE(ended->success()) << ended->describe() << "\n" << session.stderr_text();
  EXPECT_EQ(session.stdout_text(), "ServiceUnknown\nkeyring-answers\nprobe-done\n") << session.stderr_text();
  EXPECT_EQ(differences(before, users.snapshot()), "");
  EXPECT_TRUE(fs::is_empty(tmp.path())) << "the test desktop left its folder behind";
}

}  // namespace
}  // namespace kova::test
