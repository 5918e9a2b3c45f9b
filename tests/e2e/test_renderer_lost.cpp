// Pages whose renderer process dies, in the real kova under the test desktop, with the portal shown
// through the tunnel (the fake wireproxy beside a copy of kova, as in the connect tests). A
// renderer is taken away with SIGKILL, as the kernel's out-of-memory killer would: the portal
// loads again through the tunnel, the tab strip comes back with the program's tabs, a terminal
// tab ends its shell and closes, and a renderer that keeps dying gives way to a sentence. The
// tunnel, the other pages and the other shells run on, and a quit still cleans up.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "build_config.hpp"
#include "support/cdp.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/kova_e2e.hpp"
#include "support/renderers.hpp"
#include "support/session.hpp"
#include "support/temp_folder.hpp"

namespace kova::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kPortalUrl = std::string("https://") + build::kPortalDomain + "/";
const std::string kSetupUrl = "kova://localhost/setup.html";
const std::string kStripUrl = "kova://localhost/tabs.html";
const std::string kGaveUp = "not loading it again.";

const std::string kConfig = wireguard_config("127.0.0.2:51820");

class RendererLost : public testing::Test {
 protected:
  void SetUp() override {
    clear_keyring();
    write_terminal_profiles(app_, {{"{keys}", "keys", kKeysShell}});
  }
  void TearDown() override {
    app_.stop();
    clear_keyring();
  }

  // Starts kova, imports the configuration and waits until web view "main" shows the portal.
  CdpClient open_portal() {
    portal_.install_ca(app_.home());
    app_.start();
    CdpClient page = app_.attach(url_contains(kSetupUrl), 20s);
    page.wait_for("document.readyState === 'complete' && typeof window.kova === 'object'");
    page.wait_for("!document.getElementById('setup').hidden");
    page.evaluate("document.getElementById('config-text').value = " + js(kConfig) +
                  "; document.getElementById('paste-connect').click(); true");
    return fresh_page(url_contains(kPortalUrl), "document.title === 'Test portal'");
  }

  // A client of a page whose current document passes `condition` once loaded: a page whose
  // renderer died has a new document (and may have a new DevTools target) once it is back.
  CdpClient fresh_page(const TargetPredicate& match, const std::string& condition, Timeout timeout = 40s) {
    std::optional<CdpClient> found;
    std::string last;
    const bool ok = eventually(
        [&] {
          try {
            CdpClient client = app_.attach(match, 2s);
            if (client.evaluate("document.readyState === 'complete' && (" + condition + ")", true, 2s) == true) {
              found.emplace(std::move(client));
              return true;
            }
          } catch (const CdpError& e) {
            last = e.what();
          }
          return false;
        },
        timeout);
    if (!ok) throw CdpTimeout("no page passed " + condition + " (" + last + ")");
    return std::move(*found);
  }

  // Kills the page's renderer with SIGKILL and waits until that process has gone.
  void kill_renderer(CdpClient& page) {
    page.evaluate("window.__beforeKill = true");
    const pid_t renderer = renderer_of(page, app_.pid());
    ASSERT_EQ(::kill(renderer, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return process_gone(renderer); })) << renderer;
  }

  std::size_t tab_count(CdpClient& strip) {
    return strip.evaluate("__FW__.core.invoke('tabs_state').then(s => s.tabs.length)").get<std::size_t>();
  }

  pid_t last_wireproxy() const { return last_wireproxy_pid(record_); }
  std::size_t portal_connects() const {
    return count_of(read_text(record_), std::string("connect ") + build::kPortalDomain + ":443");
  }

  TempFolder bin_folder_{"kova-renderer"};  // removed after kova has ended (members end in reverse)
  fs::path bin_ = bin_folder_.path();
  fs::path record_ = wireproxy_record(bin_);
  TestPortal portal_{PortalOptions{.pages = {{"index.html", kTestPortalPage}}}};
  LaunchedProgram app_{kova_through_fake_tunnel(bin_, portal_)};
};

TEST_F(RendererLost, ThePortalLoadsAgainThroughTheTunnelAndNothingElseGoes) {
  CdpClient page = open_portal();
  CdpClient strip = fresh_page(url_contains(kStripUrl), "typeof window.__FW__ === 'object'");
  strip.evaluate("window.__sameStrip = true");
  const pid_t wireproxy = last_wireproxy();
  ASSERT_GT(wireproxy, 0);
  const std::size_t connects = portal_connects();

  kill_renderer(page);
  CdpClient back = fresh_page(url_contains(kPortalUrl), "window.__beforeKill === undefined");
  EXPECT_EQ(back.evaluate("document.getElementById('hello').textContent"), "Portal through the tunnel");
  EXPECT_EQ(back.evaluate("location.href"), kPortalUrl);
  // Loaded through the tunnel, by the same wireproxy; the strip's document is the one it had.
  EXPECT_GT(portal_connects(), connects) << read_text(record_);
  EXPECT_EQ(last_wireproxy(), wireproxy);
  EXPECT_FALSE(process_gone(wireproxy));
  EXPECT_EQ(strip.evaluate("window.__sameStrip === true"), true);
  EXPECT_EQ(app_.stderr_text().find(kGaveUp), std::string::npos) << app_.stderr_text();

  // The exit clean-up runs as ever: kova ends well and takes wireproxy with it.
  ASSERT_EQ(::kill(app_.pid(), SIGTERM), 0);
  const std::optional<ExitStatus> status = app_.wait_exit(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->success()) << status->describe() << "\n" << app_.stderr_text();
  EXPECT_TRUE(eventually([&] { return process_gone(wireproxy); }, 30s)) << wireproxy;
}

TEST_F(RendererLost, TheStripComesBackWithTheProgramsTabs) {
  CdpClient page = open_portal();
  page.evaluate("window.__samePortal = true");
  const json opened = page.evaluate("__FW__.core.invoke('tab_open', {path: '/workspace', title: 'Second'})");
  ASSERT_TRUE(opened.is_string()) << opened;
  CdpClient strip = fresh_page(url_contains(kStripUrl), "document.querySelectorAll('#tabs .tab').length === 2");

  kill_renderer(strip);
  CdpClient back =
      fresh_page(url_contains(kStripUrl),
                 "window.__beforeKill === undefined && document.querySelectorAll('#tabs .tab').length === 2");
  EXPECT_EQ(back.evaluate("[...document.querySelectorAll('#tabs .tab')].map(t => t.dataset.id)"),
            json({"main", opened}));
  // The strip works again: its commands go through, and the program's changes reach it.
  for (const std::string& id : {std::string("main"), opened.get<std::string>()}) {
    back.evaluate("__FW__.core.invoke('tab_select', {id: " + js(id) + "}).then(() => true)");
    back.wait_for("document.querySelector('#tabs .tab.active')?.dataset.id === " + js(id));
  }
  EXPECT_EQ(page.evaluate("window.__samePortal === true"), true);
}

TEST_F(RendererLost, ATerminalTabWhosePageDiedEndsItsShellAndCloses) {
  open_portal();
  CdpClient strip = fresh_page(url_contains(kStripUrl), "typeof window.__FW__ === 'object'");
  const auto open_terminal = [&](pid_t& shell) {
    const std::string label = strip.evaluate("__FW__.core.invoke('tab_new', {profile: '{keys}'})").get<std::string>();
    CdpClient page = fresh_page(url_contains("terminal.html?tab=" + label),
                                "window.__kovaTerminal && window.__kovaTerminal.term !== null");
    const std::string screen =
        "(() => { const b = __kovaTerminal.term.buffer.active; const out = [];"
        " for (let i = 0; i < b.length; i++) out.push(b.getLine(i).translateToString(true));"
        " return out.join('\\n'); })()";
    page.wait_for(screen + ".includes('PID:')");
    const std::string text = page.evaluate(screen).get<std::string>();
    shell = static_cast<pid_t>(std::stol(text.substr(text.find("PID:") + 4)));
    return page;
  };
  pid_t first = 0;
  pid_t second = 0;
  CdpClient lost = open_terminal(first);
  CdpClient kept = open_terminal(second);
  ASSERT_EQ(tab_count(strip), 3u);

  kill_renderer(lost);
  EXPECT_TRUE(eventually([&] { return process_gone(first); })) << first;
  EXPECT_TRUE(eventually([&] { return tab_count(strip) == 2; }));
  // The other terminal's shell runs on and still takes its input.
  EXPECT_FALSE(process_gone(second));
  kept.evaluate("__kovaTerminal.term.focus()");
  kept.insert_text("z");
  kept.wait_for(
      "(() => { const b = __kovaTerminal.term.buffer.active; for (let i = 0; i < b.length; i++)"
      " if (b.getLine(i).translateToString(true).trim() === '7a') return true; return false; })()");
}

// Three deaths in a short time: the portal gives way to the setup page's sentence (whose button
// brings it back), a local page to a plain sentence; standard error says so once for each.
TEST_F(RendererLost, ARendererThatKeepsDyingGivesWayToASentence) {
  CdpClient page = open_portal();
  for (int i = 0; i < 2; ++i) {
    kill_renderer(page);
    page = fresh_page(url_contains(kPortalUrl), "window.__beforeKill === undefined");
  }
  kill_renderer(page);
  // A page that comes up without the page API (as pages of a new renderer can) is loaded again, at
  // most twice in a row before kova leaves it as it is: the page to read is the one kova keeps.
  ASSERT_TRUE(eventually(
      [&] {
        if (app_.stderr_text().find("Web view main: its page came up without the page API 3 times in a row") !=
            std::string::npos)
          return true;
        try {
          return app_.attach(url_contains(kSetupUrl + "#stopped"), 2s)
                     .evaluate("document.readyState === 'complete' && typeof window.__FW__ === 'object'", true, 2s) ==
                 true;
        } catch (const CdpError&) {
          return false;
        }
      },
      60s))
      << app_.stderr_text();
  CdpClient setup = fresh_page(url_contains(kSetupUrl + "#stopped"), "!document.getElementById('retry').hidden");
  EXPECT_EQ(setup.evaluate("document.getElementById('status-text').textContent"), "This page stopped working.");
  EXPECT_EQ(setup.evaluate("document.getElementById('retry').textContent"), "Try again");
  EXPECT_EQ(count_of(app_.stderr_text(), "Web view main: its page's renderer was killed"), 1u) << app_.stderr_text();
  EXPECT_EQ(count_of(app_.stderr_text(), kGaveUp), 1u) << app_.stderr_text();
  setup.click_element("#retry");
  CdpClient back = fresh_page(url_contains(kPortalUrl), "document.title === 'Test portal'");
  EXPECT_EQ(back.evaluate("document.getElementById('hello').textContent"), "Portal through the tunnel");

  CdpClient strip = fresh_page(url_contains(kStripUrl), "typeof window.__FW__ === 'object'");
  for (int i = 0; i < 2; ++i) {
    kill_renderer(strip);
    strip = fresh_page(url_contains(kStripUrl), "window.__beforeKill === undefined");
  }
  kill_renderer(strip);
  // The sentence is the framework's own document, shown without an address of its own.
  CdpClient sentence = fresh_page([](const CdpTarget& t) { return t.type == "page" && t.url == "about:blank"; },
                                  "document.body !== null && window.__beforeKill === undefined");
  EXPECT_EQ(sentence.evaluate("document.body.innerText.trim()"), "This page stopped working.");
  EXPECT_EQ(count_of(app_.stderr_text(), "Web view tabs: its page's renderer was killed"), 1u) << app_.stderr_text();
  EXPECT_EQ(count_of(app_.stderr_text(), kGaveUp), 2u) << app_.stderr_text();
  EXPECT_TRUE(app_.running());
}

}  // namespace
}  // namespace kova::test
