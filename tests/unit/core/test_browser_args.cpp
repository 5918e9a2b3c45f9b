// The browser arguments of a run: the proxy script itself, set once.
#include <gtest/gtest.h>

#include "core/browser_args.hpp"

namespace kova {
namespace {

TEST(BrowserArgs, CarryTheScriptItselfAndNoServerAddress) {
  const std::string script = "function FindProxyForURL(url, host) {\n    return \"DIRECT\";\n}\n";
  const std::string args = browser_args(script, PageScheme::Light);
  EXPECT_EQ(args, "--proxy-pac-url=data:application/x-ns-proxy-autoconfig;base64," + base64_text(script));
  EXPECT_EQ(args.find("127.0.0.1"), std::string::npos);
  EXPECT_EQ(args.find(' '), std::string::npos);  // one argument, whatever the engine splits at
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
