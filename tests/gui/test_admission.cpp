// The program's permission table in real web views: admission_test_app runs the real admission
// check over a command handler that records every call it is handed. Pages on the local-page
// origin and on the portal's https origin, in the windows and web views the program uses, call
// every command of the one command list; the test compares each answer, and the handler's record,
// with what the command's grant says.
//
// The portal is reached at its own origin (https, default port) through the web engine's host
// resolver: "portal.kova.example:443" is mapped to the test portal's loopback port, so no test
// needs to bind port 443. The same server seen at its real port is another origin.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "build_config.hpp"
#include "context/commands.hpp"

#include "support/cdp.hpp"
#include "support/launch.hpp"
#include "support/portal_fixture.hpp"

namespace kova::test {
namespace {

using nlohmann::json;

const std::string kLocalIndex = "kova://localhost/index.html";
const std::string kPortalPage = "<!doctype html><meta charset=\"utf-8\"><title>portal</title><p>portal page</p>";

// Which rights a page has, by where it is.
enum class Rights {
  LocalInMain,       // the local page of web view "main" (the setup page): local-pages, setup-page and
                     // the portal's local context
  LocalStripInMain,  // a local page in another web view of window "main": local-pages and the portal's
                     // local context, not the setup page's commands
  LocalElsewhere,    // local page in another window: local-pages only
  Portal,            // the portal's https origin in window "main": portal only
  None,              // any other origin
};

bool admits(const Command& c, Rights rights) {
  switch (rights) {
    case Rights::LocalInMain:
      return c.grant != Grant::None;
    case Rights::LocalStripInMain:
      return c.grant != Grant::None && c.grant != Grant::SetupPage;
    case Rights::LocalElsewhere:
      return granted_to_local_pages(c);
    case Rights::Portal:
      return granted_to_portal(c);
    case Rights::None:
      return false;
  }
  return false;
}

std::size_t admitted_count(Rights rights) {
  return static_cast<std::size_t>(
      std::count_if(commands().begin(), commands().end(), [&](const Command& c) { return admits(c, rights); }));
}

std::string refusal(std::string_view key) { return "Command " + std::string(key) + " not allowed by ACL"; }

// One page of the layout: where it sits and which rights it should have.
struct Place {
  std::string window;
  std::string webview;
  std::string url;
  Rights rights;
};

json layout_json(const std::vector<Place>& places) {
  json layout = json::array();
  for (const Place& p : places) layout.push_back({{"window", p.window}, {"webview", p.webview}, {"url", p.url}});
  return layout;
}

// Calls every key with no arguments from the page; each answer as {"ok": value} or {"error": text}.
json call_all(CdpClient& page, const std::vector<std::string>& keys) {
  return page.evaluate("Promise.all(" + json(keys).dump() +
                           ".map(k => __FW__.core.invoke(k).then(v => ({ok: v === undefined ? null : v}),"
                           " e => ({error: String(e)}))))"
                           ".then(r => Object.fromEntries(r.map((a, i) => [" +
                           json(keys).dump() + "[i], a])))",
                       true, 30s);
}

// The handler's record: how often each "handled ..." line was written.
std::map<std::string, int> handled_lines(const LaunchedProgram& app) {
  std::map<std::string, int> lines;
  std::istringstream in(app.stderr_text());
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("handled ")) ++lines[line];
  return lines;
}

std::string handled_line(std::string_view cmd, const Place& p, bool local) {
  return "handled " + std::string(cmd) + " window=" + p.window + " webview=" + p.webview +
         " local=" + (local ? "1" : "0");
}

// The handler's lines for calls from this web view on this side (local or not), whatever command.
int lines_from(const std::map<std::string, int>& lines, const Place& p, bool local) {
  const std::string tag = handled_line("", p, local).substr(std::string("handled ").size());
  int n = 0;
  for (const auto& [line, count] : lines)
    if (line.ends_with(tag)) n += count;
  return n;
}

// Calls all program commands and the extra keys (each expected refused) from the page, and
// checks every answer and the handler's record against the place's rights. Mismatches are
// reported together, one per line.
void check_program_commands(const LaunchedProgram& app, CdpClient& page, const Place& p,
                            const std::vector<std::string>& refused_extra = {}) {
  std::vector<std::string> keys;
  for (const Command& c : commands()) keys.emplace_back(c.name);
  keys.insert(keys.end(), refused_extra.begin(), refused_extra.end());
  const json answers = call_all(page, keys);
  const bool local =
      p.rights == Rights::LocalInMain || p.rights == Rights::LocalStripInMain || p.rights == Rights::LocalElsewhere;
  const std::map<std::string, int> lines = handled_lines(app);

  std::vector<std::string> wrong;
  auto expect_answer = [&](const std::string& key, bool admitted) {
    const json want = admitted ? json{{"ok", nullptr}} : json{{"error", refusal(key)}};
    if (answers.value(key, json()) != want) wrong.push_back(key + ": got " + answers.value(key, json()).dump());
    const auto it = lines.find(handled_line(key, p, local));
    const int seen = it == lines.end() ? 0 : it->second;
    if (seen != (admitted ? 1 : 0)) wrong.push_back(key + ": handled " + std::to_string(seen) + " times");
  };
  for (const Command& c : commands()) expect_answer(std::string(c.name), admits(c, p.rights));
  for (const std::string& key : refused_extra) expect_answer(key, false);

  EXPECT_TRUE(wrong.empty()) << p.webview << " at " << p.url << ":\n  " << [&] {
    std::string all;
    for (const std::string& w : wrong) all += w + "\n  ";
    return all;
  }();
  EXPECT_EQ(lines_from(lines, p, local), static_cast<int>(admitted_count(p.rights)))
      << "the handler saw calls from " << p.webview << " that it should not have";
}

// A framework call made through the page API: "admitted" when it resolved, else the error text.
std::string framework_call(CdpClient& page, const std::string& expression) {
  return page.evaluate("(" + expression + ").then(() => 'admitted', e => String(e))").get<std::string>();
}

const std::string kListen = "__FW__.event.listen('admission:probe', () => {})";

// --host-resolver-rules for the portal at its own origin (default https port) and a subdomain,
// both sent to the test portal's port; the bare domain at any other port goes to loopback as is.
// The port-specific rules come first: the first rule that matches wins.
std::string resolver_flag(const TestPortal& portal) {
  const std::string to = "127.0.0.1:" + std::to_string(portal.https_port());
  const std::string d = portal.domain();
  return "--host-resolver-rules=\"MAP " + d + ":443 " + to + ", MAP sub." + d + ":443 " + to + ", MAP " + d +
         " 127.0.0.1\"";
}

LaunchOptions app_options(const std::vector<Place>& places, const TestPortal& portal) {
  return LaunchOptions{
      .program = ADMISSION_TEST_APP,
      .env = {{"ADMISSION_LAYOUT", layout_json(places).dump()}, {"QTWEBENGINE_CHROMIUM_FLAGS", resolver_flag(portal)}}};
}

std::string portal_origin() { return std::string("https://") + build::kPortalDomain; }

std::string view_query(const std::string& webview) { return "?view=" + webview; }

// Waits until the place's own page (not an error page) has loaded at exactly its URL.
void wait_for_page(CdpClient& page, const Place& p) {
  const std::string title = p.url.starts_with("kova:") ? "admission test" : "portal";
  page.wait_for("document.readyState === 'complete' && typeof window.__FW__ === 'object' && document.title === " +
                    json(title).dump(),
                20s);
  ASSERT_EQ(page.evaluate("location.href"), p.url);
}

CdpClient attach_to(const LaunchedProgram& app, const Place& p) {
  CdpClient page = app.attach(url_contains(view_query(p.webview)), 20s);
  wait_for_page(page, p);
  return page;
}

TEST(AdmissionTable, CountsFollowTheCommandList) {
  EXPECT_EQ(commands().size(), 96u);
  EXPECT_EQ(admitted_count(Rights::LocalInMain), 92u);
  EXPECT_EQ(admitted_count(Rights::LocalStripInMain), 91u);
  EXPECT_EQ(admitted_count(Rights::Portal), 46u);
  EXPECT_EQ(admitted_count(Rights::LocalElsewhere), 49u);
}

// One launch: local pages in windows "main" and "music", the portal page in a web tab, and pages
// of origins that only look like the portal's, all in window "main".
class Admission : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    portal_ = new TestPortal(PortalOptions{.pages = {{"index.html", kPortalPage}}, .http = true});
    const std::string d = portal_->domain();
    const std::string port = std::to_string(portal_->https_port());
    places_ = {
        {"main", "main", kLocalIndex + view_query("main"), Rights::LocalInMain},
        {"main", "tabs", kLocalIndex + view_query("tabs"), Rights::LocalStripInMain},
        {"main", "app-1", portal_origin() + "/index.html" + view_query("app-1"), Rights::Portal},
        {"main", "app-2",
         "http://" + d + ":" + std::to_string(portal_->http_port()) + "/index.html" + view_query("app-2"),
         Rights::None},
        {"main", "app-3", "https://sub." + d + "/index.html" + view_query("app-3"), Rights::None},
        {"main", "app-4", "https://" + d + ":" + port + "/index.html" + view_query("app-4"), Rights::None},
        {"main", "app-5", "https://127.0.0.1:" + port + "/index.html" + view_query("app-5"), Rights::None},
        {"music", "music", kLocalIndex + view_query("music"), Rights::LocalElsewhere},
    };
    app_ = new LaunchedProgram(app_options(places_, *portal_));
    portal_->install_ca(app_->home());
    app_->start();
  }
  static void TearDownTestSuite() {
    delete app_;
    delete portal_;
  }
  static const Place& place(const std::string& webview) {
    return *std::find_if(places_.begin(), places_.end(), [&](const Place& p) { return p.webview == webview; });
  }
  static TestPortal* portal_;
  static LaunchedProgram* app_;
  static std::vector<Place> places_;
};
TestPortal* Admission::portal_ = nullptr;
LaunchedProgram* Admission::app_ = nullptr;
std::vector<Place> Admission::places_;

TEST_F(Admission, LocalPageInMainIsAdmittedToEveryGrantedCommand) {
  const Place& p = place("main");
  CdpClient page = attach_to(*app_, p);
  // Keys match byte for byte; framework operations outside the grant are refused too.
  check_program_commands(*app_, page, p,
                         {"FM_LIST", "fm-list", "Save_config", "save-config", "plugin:window|show",
                          "plugin:window|set_size", "plugin:webview|create_webview", "plugin:nothing|at_all"});
  EXPECT_EQ(framework_call(page, kListen), "admitted");
  EXPECT_EQ(page.evaluate("__FW__.window.getCurrentWindow().isVisible()"), true);
  // Granted, but the framework carries no such operation: past admission, then not found.
  EXPECT_EQ(framework_call(page, "__FW__.core.invoke('plugin:path|join')"), "Command plugin:path|join not found");
}

// The tab strip shares window "main" with the setup page but not the setup page's own commands.
TEST_F(Admission, LocalPageOfTheStripHasAllButTheSetupPagesCommands) {
  const Place& p = place("tabs");
  CdpClient page = attach_to(*app_, p);
  check_program_commands(*app_, page, p);  // choose_file among the refused
}

TEST_F(Admission, PortalPageInAWebTabHasThePortalCommandsOnly) {
  const Place& p = place("app-1");
  CdpClient page = attach_to(*app_, p);
  ASSERT_EQ(page.evaluate("location.origin"), portal_origin());
  check_program_commands(*app_, page, p);
  EXPECT_EQ(framework_call(page, kListen), refusal("plugin:event|listen"));
  EXPECT_EQ(framework_call(page, "__FW__.window.getCurrentWindow().minimize()"), refusal("plugin:window|minimize"));
}

TEST_F(Admission, LocalPageInTheFlyoutWindowHasTheLocalPagesCommandsOnly) {
  const Place& p = place("music");
  CdpClient page = attach_to(*app_, p);
  check_program_commands(*app_, page, p);
  EXPECT_EQ(framework_call(page, kListen), "admitted");
  EXPECT_EQ(page.evaluate("__FW__.window.getCurrentWindow().isVisible()"), true);
  EXPECT_EQ(framework_call(page, "__FW__.core.invoke('plugin:window|show')"), refusal("plugin:window|show"));
}

TEST_F(Admission, OriginsThatOnlyLookLikeThePortalAreRefusedEverything) {
  for (const std::string webview : {"app-2", "app-3", "app-4", "app-5"}) {
    SCOPED_TRACE(webview);
    const Place& p = place(webview);
    CdpClient page = attach_to(*app_, p);
    ASSERT_NE(page.evaluate("location.origin"), portal_origin());
    check_program_commands(*app_, page, p);
    EXPECT_EQ(framework_call(page, kListen), refusal("plugin:event|listen"));
  }
}

// Web view "main" has the rights of the page it shows: the setup page's, then the portal's.
TEST(AdmissionNavigation, WebViewMainChangesRightsWhenItMovesToThePortal) {
  TestPortal portal(PortalOptions{.pages = {{"index.html", kPortalPage}}});
  Place p{"main", "main", kLocalIndex + view_query("main"), Rights::LocalInMain};
  LaunchedProgram app(app_options({p}, portal));
  portal.install_ca(app.home());
  app.start();
  CdpClient page = attach_to(app, p);
  EXPECT_EQ(page.evaluate("__FW__.core.invoke('save_config')"), nullptr);
  EXPECT_EQ(handled_lines(app)[handled_line("save_config", p, true)], 1);

  p.url = portal_origin() + "/index.html" + view_query("main");
  p.rights = Rights::Portal;
  page.call("Page.navigate", {{"url", p.url}});
  wait_for_page(page, p);
  check_program_commands(app, page, p);  // save_config among the refused
  EXPECT_EQ(handled_lines(app)[handled_line("save_config", p, false)], 0);
  EXPECT_EQ(framework_call(page, kListen), refusal("plugin:event|listen"));
}

}  // namespace
}  // namespace kova::test
