// Which addresses the web views may show, and which go to the user's default program.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "core/navigation.hpp"
#include "core/portal_names.hpp"
#include "support/scoped.hpp"
#include "support/session.hpp"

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
      // the tunnel's addresses in other spellings: carried in IPv6 too
      "https://[::ffff:ac1d:b]/o",
      "http://[::ffff:ac1d:b]:8080/",
      "https://[::ac1d:b]/",
      "https://[64:ff9b::ac1d:b]/",
      "https://[fd00:0:0::0:53]/",
      "mailto:x@[::ffff:172.29.0.11]",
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

// Percent-encodes every byte but letters, digits and "-._~".
std::string encoded(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
      out += hex;
    }
  }
  return out;
}

std::string hex(const std::string& text) {
  std::string out;
  for (const char c : text) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(c));
    out += two;
  }
  return out;
}

// What Python's mail header parser (RFC 5322, email._header_value_parser) and its IDNA codec make
// of each address list: "portal" when one of its addresses sends to the portal's name or under it,
// or to a domain literal of the tunnel's addresses (IPv4 carried in IPv6 read as IPv4); else
// "other"; "error" when it can't read it.
constexpr const char* kMailReader = R"PY(
import ipaddress, sys
from email._header_value_parser import get_address_list
portal, tunnel = sys.argv[1], [ipaddress.ip_address(a) for a in sys.argv[2].split(",")]
def carried(a):
    if a.version == 6 and a.ipv4_mapped: return a.ipv4_mapped
    if a.version == 6 and (int(a) >> 32 == 0 or int(a) >> 32 == 0x64ff9b << 64):
        return ipaddress.IPv4Address(int(a) & 0xffffffff)
    return a
def literal(text):
    t = text[1:-1]
    if t.lower().startswith("ipv6:"): t = t[5:]
    try: return carried(ipaddress.ip_address(t)) in [carried(a) for a in tunnel]
    except ValueError: return False
for item in sys.argv[3:]:
    try:
        found, _ = get_address_list(bytes.fromhex(item).decode("utf-8"))
        verdict = "other"
        for mailbox in (m for a in found.addresses for m in a.all_mailboxes):
            d = mailbox.domain
            if d is None: continue
            if d.startswith("["): hit = literal(d)
            else:
                name = d.encode("idna").decode("ascii").lower().rstrip(".")
                hit = name == portal or name.endswith("." + portal)
            if hit: verdict = "portal"
    except Exception as e:
        verdict = "error"
    print(verdict)
)PY";

// Mail addresses name the portal when a mail program would send there: comments dropped, quoted
// local parts read whole, display names and groups, Unicode domains mapped as IDNA maps them,
// domain literals by value, controls left out; in the address and in "to", "cc" and "bcc", encoded
// or not. Such a mailto: address never goes to the opener; ordinary ones elsewhere still do. The
// table is Python's mail parser's reading too; a few addresses that kova can't read count as the
// portal's.
TEST(Navigation, MailAddressesAreReadAsAMailProgramReadsThem) {
  const test::ScopedEnv search("LOCALDOMAIN", "");
  note_tunnel_addresses({"172.29.0.11/32", "fd00::53/128"});
  const std::string d = kDomain;
  const std::string label = kDomain.substr(0, kDomain.find('.'));
  const std::string parent = kDomain.substr(kDomain.find('.') + 1);
  const auto dotted_with = [&](const std::string& dot) {
    std::string text;
    for (const char c : kDomain) text += c == '.' ? dot : std::string(1, c);
    return text;
  };
  const std::vector<std::string> portal = {
      "x@" + d,
      "X@" + upper(d),
      "x@a1." + d,
      "x@(c)" + d,
      "x@" + d + "(c)",
      "x@" + label + "(c)." + parent,
      "x@" + label + "(a (nested) comment)." + parent,
      "x@" + label + " ." + parent,
      "\"a@b\"@" + d,
      "\"a b\"@" + d,
      "\"x\\\"@example.org\"@" + d,
      "<x@" + d + ">",
      "A B <x@" + d + ">",
      "\"Doe, J\" <x@" + d + ">",
      "a@example.org, x@" + d,
      "team: a@example.org, x@" + d + ";",
      "x@" + d + "\x0b",
      "x@" + label.substr(0, 2) + "\x0b" + label.substr(2) + "." + parent,
      "x@\xef\xbd\x90" + d.substr(1),                                   // a full-width letter
      "x@" + dotted_with("\xe3\x80\x82"),                               // U+3002 ideographic full stops
      "x@" + dotted_with("\xef\xbc\x8e"),                               // U+FF0E
      "x@" + dotted_with("\xef\xbd\xa1"),                               // U+FF61
      "x@" + label.substr(0, 2) + "\xc2\xad" + d.substr(2),             // a soft hyphen
      "x@" + upper(label.substr(0, 1)) + "\xe2\x80\x8d" + d.substr(1),  // a zero-width joiner
      "x@[172.29.0.11]",
      "x@[IPv6:::ffff:172.29.0.11]",
      "x@[IPv6:fd00::53]",
      "x@[IPv6:64:ff9b::ac1d:b]",
      "x@[IPv6:::ac1d:b]",
  };
  const std::vector<std::string> elsewhere = {
      "x@example.org",
      "\"a b\"@example.org",
      "x@[192.0.2.1]",
      "\"x@" + d + "\"@example.org",
      "x(@" + d + ")@example.org",
      "\"" + d + "\" <x@example.org>",
      "x@" + d + ".example.org",
      "x@evil" + d,
      "x@[IPv6:::ffff:172.29.0.12]",
      "x@[IPv6:fd00::54]",
      std::string("x@b\xc3\xbc") + "cher.example",  // IDNA maps it to a name elsewhere
      "a@example.org, b@example.net",
  };
  // Python reads each list as the table says.
  std::vector<std::string> argv = {"python3", "-c", kMailReader, kDomain, "172.29.0.11,fd00::53"};
  std::string expected;
  for (const auto* list : {&portal, &elsewhere}) {
    for (const std::string& address : *list) {
      argv.push_back(hex(address));
      expected += list == &portal ? "portal\n" : "other\n";
    }
  }
  test::ProgramOutput python;
  ASSERT_NO_THROW(python = test::run_program(argv)) << "python3 is the reference mail reader";
  ASSERT_EQ(python.status, 0) << python.text;
  EXPECT_EQ(python.text, expected);

  // Where a mailto: address carries a list.
  const auto places = [](const std::string& list) {
    const std::string e = encoded(list);
    return std::vector<std::string>{"mailto:" + e, "mailto:?to=" + e, "MAILTO:?TO=" + e + "&subject=hi",
                                    "mailto:a@example.org?cc=" + e, "mailto:?body=hi&bcc=" + e};
  };
  const auto opened_by = [](const std::string& url) {
    std::vector<std::string> opened;
    EXPECT_FALSE(on_portal_navigation(url, [&](const std::string& u) { opened.push_back(u); })) << url;
    return opened;
  };
  std::vector<std::string> kept, handed;
  for (const std::string& list : portal)
    for (const std::string& url : places(list)) kept.push_back(url);
  for (const std::string& list : elsewhere)
    for (const std::string& url : places(list)) handed.push_back(url);
  // Read as kova can't tell: the portal's. Encoded twice, a trailing control, unclosed parts, a
  // domain IDNA can't map.
  kept.insert(kept.end(), {"mailto:?to=x@" + d + "%0B", "mailto:x%2540" + d, "mailto:?to=x%2540" + d,
                           "mailto:x@" + d + "(", "mailto:x@%22" + d, "mailto:x@" + d + "%00",
                           "mailto:x@" + encoded("-\xc3\xa4.example"), "mailto:a@example.org#x@" + d});
  handed.insert(handed.end(),
                {"mailto:a@example.org?subject=x@" + d, "mailto:postmaster", "mailto:a@example.org#top", "mailto:"});
  for (const std::string& url : kept) {
    EXPECT_TRUE(names_portal(url)) << url;
    EXPECT_EQ(opened_by(url), std::vector<std::string>{}) << url;
  }
  for (const std::string& url : handed) {
    EXPECT_FALSE(names_portal(url)) << url;
    EXPECT_EQ(opened_by(url), std::vector<std::string>{url}) << url;
  }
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
