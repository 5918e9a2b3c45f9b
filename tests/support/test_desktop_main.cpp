// The main of the GUI and end-to-end test programs: runs the tests only inside the test desktop
// (listing them works anywhere, as the build does it).
#include <gtest/gtest.h>

#include <cstdio>

#include "support/test_desktop.hpp"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (!GTEST_FLAG_GET(list_tests)) {
    if (const std::optional<std::string> why = kova::test::outside_test_desktop()) {
      std::fprintf(stderr, "%s\n", why->c_str());
      return 1;
    }
  }
  return RUN_ALL_TESTS();
}
