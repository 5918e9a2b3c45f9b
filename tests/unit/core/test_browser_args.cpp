// The browser arguments of a run: the proxy script itself, WebRTC held to the proxy and the
// portal's names kept from the engine's resolver; set once.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/browser_args.hpp"
#include "framework/engine_flags.hpp"

namespace kova {
namespace {

TEST(BrowserArgs, CarryTheScriptItselfKeepWebRtcToTheProxyAndThePortalsNamesFromTheResolver) {
  const std::string script = "function FindProxyForURL(url, host) {\n    return \"DIRECT\";\n}\n";
  const std::string args = browser_args(script, PageScheme::Light, "portal.example");
  EXPECT_EQ(args.find("127.0.0.1"), std::string::npos);
  // As the engine reads them: three flags, each one argument.
  EXPECT_EQ(fw::split_engine_flags(args),
            (std::vector<std::string>{
                "--proxy-pac-url=data:application/x-ns-proxy-autoconfig;base64," + base64_text(script),
                "--force-webrtc-ip-handling-policy=disable_non_proxied_udp",
                "--host-resolver-rules=MAP portal.example ~NOTFOUND, MAP *.portal.example ~NOTFOUND, "
                "MAP portal.example. ~NOTFOUND, MAP *.portal.example. ~NOTFOUND",
            }));
  // A dark desktop adds the dark mode, after the rest.
  const std::vector<std::string> dark =
      fw::split_engine_flags(browser_args(script, PageScheme::Dark, "portal.example"));
  ASSERT_EQ(dark.size(), 4u);
  EXPECT_EQ(dark.back(), "--force-dark-mode");
}

// The engine's own name lookups: a portal name in any spelling the system's resolver would read as
// one gets no lookup; other names go as they are; kova's own lookups go whatever the name.
TEST(EngineNameLookups, RefuseThePortalsNamesInEverySpelling) {
  const std::string domain = "portal.example";
  const std::vector<std::string> refused = {
      "portal.example",      "portal.example.",    "PORTAL.EXAMPLE",     "A1.PORTAL.example", "A2.Portal.Example.",
      "c2.portal.example..", "x.y.PoRtAl.ExAmPlE", "\\080ortal.example", "p\\ORTAL.example",  "\\112ortal.example.",
  };
  for (const std::string& name : refused) {
    EXPECT_EQ(engine_lookup_name(name, domain), std::nullopt) << name;
    const OwnNameLookup own;
    EXPECT_EQ(engine_lookup_name(name, domain), name) << name;
  }
  for (const std::string name :
       {"example.org", "evilportal.example", "PORTAL.EXAMPLE.evil", "portal.examples", "127.0.0.1", "::1", "localhost"})
    EXPECT_EQ(engine_lookup_name(name, domain), name) << name;
  EXPECT_EQ(dns_name_text("A\\066C.\\.X.."), "abc..x");
}

TEST(BrowserArgs, Base64OfEveryTailLength) {
  const struct {
    std::string_view in, out;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"},
               {"\xff\xfe", "//4="}};
  for (const auto& c : cases) EXPECT_EQ(base64_text(c.in), c.out) << c.in;
}

TEST(BrowserArgs, TheFirstTextStays) {
  remember_browser_args("--first");
  remember_browser_args("--second");
  EXPECT_EQ(remembered_browser_args(), "--first");
}

}  // namespace
}  // namespace kova
