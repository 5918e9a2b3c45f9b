// The browser arguments of a run: the PAC server's address, set once.
#include <gtest/gtest.h>

#include "core/browser_args.hpp"

namespace kova {
namespace {

TEST(BrowserArgs, NameThePacServerAndTheFirstTextStays) {
  EXPECT_EQ(browser_args(41234), "--proxy-pac-url=http://127.0.0.1:41234/proxy.pac");
  remember_browser_args("--first");
  remember_browser_args("--second");
  EXPECT_EQ(remembered_browser_args(), "--first");
}

}  // namespace
}  // namespace kova
