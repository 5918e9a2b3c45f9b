// Which addresses the web views may show, and which go to the user's default program.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "core/navigation.hpp"
#include "core/portal_names.hpp"
#include "support/scoped.hpp"

namespace kova {
namespace {

const std::string kDomain = build::kPortalDomain;

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}
// Every other letter upper case.
std::string mixed(std::string text) {
  for (std::size_t i = 0; i < text.size(); i += 2)
    text[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[i])));
  return text;
}

TEST(Navigation, PortalAndSetupPageAddresses) {
  struct Case {
    std::string url;
    bool portal;
    bool setup;
    bool app_origin;
  };
  const std::vector<Case> cases = {
      {"https://" + kDomain + "/x", true, false, false},
      {"https://" + kDomain, true, false, false},
      {"HTTPS://" + kDomain + ":8443/a?b#c", true, false, false},
      {"https://files." + kDomain + "/", true, false, false},
      {"http://" + kDomain + "/", false, false, false},
      {"https://evil" + kDomain + "/", false, false, false},
      {"https://" + kDomain + ".evil.example/", false, false, false},
      {"https://" + kDomain + "@evil.example/", false, false, false},
      // fully qualified, with the trailing dot: the same server, through the tunnel as well
      {"https://" + kDomain + "./x", true, false, false},
      {"HTTPS://" + kDomain + ".:8443/a?b#c", true, false, false},
      {"https://files." + kDomain + "./", true, false, false},
      {"http://" + kDomain + "./", false, false, false},
      {"https://evil" + kDomain + "./", false, false, false},
      {"https://" + kDomain + ".evil.example./", false, false, false},
      {"https://" + kDomain + "../", false, false, false},
      // any letter case: the engine lower-cases hosts, the handlers must not rely on it
      {"https://A2." + mixed(kDomain) + ":5349/", true, false, false},
      {"https://" + upper(kDomain) + "./", true, false, false},
      {"https://EVIL" + upper(kDomain) + "/", false, false, false},
      {"about:blank", false, true, true},
      {"about:blank#x", false, false, false},
      {"kova://localhost/setup.html", false, true, true},
      {"kova://localhost/setup.html#change", false, true, true},
      {"kova://localhost/setup.html?x=1#switching", false, true, true},
      {"kova://localhost/tabs.html", false, false, true},
      {"kova://localhost:8080/setup.html", false, false, false},
      {"http://localhost/setup.html", false, false, false},
      {"kova://elsewhere/setup.html", false, false, false},
      {"file:///etc/passwd", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_portal_url(c.url), c.portal) << c.url;
    EXPECT_EQ(is_setup_page_url(c.url), c.setup) << c.url;
    EXPECT_EQ(is_app_origin_url(c.url), c.app_origin) << c.url;
  }
}

TEST(Navigation, HandlersAllowOpenElsewhereOrRefuse) {
  using Handler = bool (*)(std::string_view, const Opener&);
  struct Case {
    const char* handler_name;
    Handler handler;
    std::string url;
    bool allowed;
    bool opened;
  };
  const std::string portal = "https://" + kDomain + "/page";
  const std::vector<Case> cases = {
      {"portal navigation", on_portal_navigation, portal, true, false},
      {"portal navigation", on_portal_navigation, "kova://localhost/setup.html#change", true, false},
      {"portal navigation", on_portal_navigation, "about:blank", true, false},
      {"portal navigation", on_portal_navigation, "https://" + kDomain + "./x", true, false},
      {"portal navigation", on_portal_navigation, "https://a.b." + kDomain + "./", true, false},
      {"portal navigation", on_portal_navigation, "https://example.org/", false, true},
      // http on a portal name, any port or spelling: shown in kova, through the tunnel, never handed over
      {"portal navigation", on_portal_navigation, "http://" + kDomain + "/h1", true, false},
      {"portal navigation", on_portal_navigation, "http://" + kDomain + ":443/h6", true, false},
      {"portal navigation", on_portal_navigation, "http://sub." + kDomain + "./h2", true, false},
      {"portal navigation", on_portal_navigation, "HTTP://SUB." + upper(kDomain) + ".:8080/h3", true, false},
      {"portal navigation", on_portal_navigation, "ftp://" + kDomain + "/x", false, false},
      {"portal navigation", on_portal_navigation, "http://evil" + kDomain + "/", false, true},
      {"portal navigation", on_portal_navigation, "http://" + kDomain + ".evil.example/", false, true},
      {"portal navigation", on_portal_navigation, "MAILTO:someone@example.org", false, true},
      {"portal navigation", on_portal_navigation, "kova://localhost/tabs.html", false, false},
      {"portal navigation", on_portal_navigation, "file:///etc/passwd", false, false},
      {"portal navigation", on_portal_navigation, "javascript:alert(1)", false, false},
      {"web tab navigation", on_web_tab_navigation, portal, true, false},
      {"web tab navigation", on_web_tab_navigation, "about:blank", true, false},
      {"web tab navigation", on_web_tab_navigation, "kova://localhost/setup.html#change", false, false},
      {"web tab navigation", on_web_tab_navigation, "kova://localhost/setup.html", false, false},
      {"web tab navigation", on_web_tab_navigation, "KOVA://LOCALHOST/terminal.html?tab=term-1", false, false},
      {"web tab navigation", on_web_tab_navigation, "https://" + kDomain + "./x", true, false},
      {"web tab navigation", on_web_tab_navigation, "https://example.org/", false, true},
      {"web tab navigation", on_web_tab_navigation, "http://" + kDomain + "/h1", true, false},
      {"web tab navigation", on_web_tab_navigation, "http://" + mixed(kDomain) + ":443/h6", true, false},
      {"web tab navigation", on_web_tab_navigation, "ws://" + kDomain + "/", false, false},
      {"web tab navigation", on_web_tab_navigation, "javascript:alert(1)", false, false},
      {"portal new window", on_portal_new_window, portal, true, false},
      {"portal new window", on_portal_new_window, "about:blank", true, false},
      {"portal new window", on_portal_new_window, "about:blank#blocked", true, false},
      {"portal new window", on_portal_new_window, "kova://localhost/setup.html", false, false},
      {"portal new window", on_portal_new_window, "https://files." + kDomain + "./x", true, false},
      {"portal new window", on_portal_new_window, "https://example.org/", false, true},
      {"portal new window", on_portal_new_window, "http://" + kDomain + "/h1", true, false},
      {"portal new window", on_portal_new_window, "http://" + kDomain + ":443/h6", true, false},
      {"portal new window", on_portal_new_window, "http://sub." + kDomain + "./h2", true, false},
      {"portal new window", on_portal_new_window, "ftp://sub." + upper(kDomain) + "/", false, false},
      {"local navigation", on_local_navigation, "kova://localhost/terminal.html?tab=term-2", true, false},
      {"local navigation", on_local_navigation, "about:blank", true, false},
      {"local navigation", on_local_navigation, portal, false, false},
      {"local navigation", on_local_navigation, "http://sub." + kDomain + "./h2", false, false},
      {"local navigation", on_local_navigation, "https://example.org/", false, true},
      {"local navigation", on_local_navigation, "http://localhost:8080/", false, true},
      {"local navigation", on_local_navigation, "data:text/html,x", false, false},
      {"local new window", on_local_new_window, "kova://localhost/tabs.html", false, false},
      {"local new window", on_local_new_window, "https://example.org/", false, true},
      {"local new window", on_local_new_window, "ftp://example.org/", false, false},
      // a terminal's link on a portal name: refused, never handed over
      {"local new window", on_local_new_window, portal, false, false},
      {"local new window", on_local_new_window, "http://" + kDomain + "/h1", false, false},
      {"local new window", on_local_new_window, "http://" + kDomain + ":443/h6", false, false},
      {"local new window", on_local_new_window, "http://sub." + kDomain + "./h2", false, false},
      {"local new window", on_local_new_window, "HTTPS://WWW." + upper(kDomain) + "/", false, false},
      {"local new window", on_local_new_window, "https://evil" + kDomain + "/", false, true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> opened;
    const bool allowed = c.handler(c.url, [&](const std::string& u) { opened.push_back(u); });
    EXPECT_EQ(allowed, c.allowed) << c.handler_name << " " << c.url;
    EXPECT_EQ(opened, c.opened ? std::vector<std::string>{c.url} : std::vector<std::string>{})
        << c.handler_name << " " << c.url;
  }
}

// Addresses that belong to the portal without its full name in the host: a short name that a
// search domain completes into it, an address the tunnel routes, a mailbox on it (any case, a
// trailing dot, "?to=", several recipients, encoded). None goes to another program, and none is
// the portal's origin; the same spellings elsewhere still go.
TEST(Navigation, ShortNamesTunnelAddressesAndMailboxesOfThePortalStayInKova) {
  const std::string parent = kDomain.substr(kDomain.find('.') + 1);     // "kova.example"
  const std::string grandparent = parent.substr(parent.find('.') + 1);  // "example"
  const std::string label = kDomain.substr(0, kDomain.find('.'));       // "portal"
  const test::ScopedEnv search("LOCALDOMAIN", parent + " " + grandparent);
  note_tunnel_addresses({"172.29.0.11/32", "fd00::53/128"});
  const std::string middle = kDomain.substr(0, kDomain.size() - grandparent.size() - 1);  // "portal.kova"
  const std::vector<std::string> kept = {
      "https://" + label + "/",
      "https://" + upper(label) + "/o1",
      "http://a1." + label + ":8080/",
      "https://" + middle + "/",
      "http://a." + mixed(middle) + "/x",
      "https://172.29.0.11/",
      "http://172.29.0.11:8080/x",
      "https://0xac1d000b/",
      "https://[fd00::53]/",
      "https://[FD00:0::53]:8443/",
      "mailto:x@" + kDomain,
      "MAILTO:X@" + upper(kDomain) + ".",
      "mailto:?to=x@" + kDomain,
      "mailto:a@example.org,x@a1." + kDomain,
      "mailto:a@example.org?cc=x%40" + kDomain + "&subject=hi",
      "mailto:x@" + label,
      "mailto:x@[172.29.0.11]",
  };
  const std::vector<std::string> handed = {
      "https://" + label + "./",             // absolute: never completed
      "https://" + label + ".example.org/",  // completes into nothing of the portal's
      "https://172.29.0.12/",
      "mailto:someone@example.org",
      "mailto:x@" + label + ".",
  };
  using Handler = bool (*)(std::string_view, const Opener&);
  for (const Handler handler :
       {Handler{on_portal_navigation}, Handler{on_web_tab_navigation}, Handler{on_portal_new_window},
        Handler{on_local_navigation}, Handler{on_local_new_window}}) {
    for (const std::string& url : kept) {
      std::vector<std::string> opened;
      EXPECT_FALSE(handler(url, [&](const std::string& u) { opened.push_back(u); })) << url;
      EXPECT_EQ(opened, std::vector<std::string>{}) << url;
      EXPECT_TRUE(names_portal(url)) << url;
      EXPECT_FALSE(is_portal_url(url)) << url;
    }
    for (const std::string& url : handed) {
      std::vector<std::string> opened;
      EXPECT_FALSE(handler(url, [&](const std::string& u) { opened.push_back(u); })) << url;
      EXPECT_EQ(opened, std::vector<std::string>{url}) << url;
    }
  }
  // Another scheme's mailbox on the portal is the portal's too.
  EXPECT_TRUE(names_portal("xmpp:someone@" + kDomain));
  EXPECT_FALSE(names_portal("xmpp:someone@example.org"));
}

// A page's storm of addresses without a gesture starts a few openers, then one every ten seconds;
// what the user asked for always goes.
TEST(OpenerGate, LimitsAddressesWithoutAGestureOnly) {
  std::vector<std::string> opened;
  OpenerGate gate([&](const std::string& url) { opened.push_back(url); });
  const auto t0 = OpenerGate::Clock::time_point{} + std::chrono::hours(1);
  int went = 0;
  for (int i = 0; i < 300; ++i) went += gate.open("https://example.org/" + std::to_string(i), false, t0) ? 1 : 0;
  EXPECT_EQ(went, 3);
  EXPECT_TRUE(gate.open("https://example.org/asked", true, t0));  // a gesture: always
  EXPECT_FALSE(gate.open("https://example.org/x", false, t0 + std::chrono::seconds(5)));
  EXPECT_TRUE(gate.open("https://example.org/y", false, t0 + std::chrono::seconds(11)));
  EXPECT_FALSE(gate.open("https://example.org/z", false, t0 + std::chrono::seconds(12)));
  // A long quiet spell gives back the burst, no more.
  went = 0;
  for (int i = 0; i < 10; ++i)
    went += gate.open("https://example.org/later", false, t0 + std::chrono::hours(1)) ? 1 : 0;
  EXPECT_EQ(went, 3);
  EXPECT_EQ(opened.size(), 3u + 1u + 1u + 3u);
  EXPECT_EQ(opened[3], "https://example.org/asked");
}

}  // namespace
}  // namespace kova
