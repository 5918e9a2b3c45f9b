// The browser arguments of a run: the proxy script itself, WebRTC held to the proxy and the
// portal's names kept from the engine's resolver rules; set once.
#include <gtest/gtest.h>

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
