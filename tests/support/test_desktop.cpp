/*
 * Decides whether a test program runs inside the private test desktop: the folder named by
 * KOVA_TEST_DESKTOP must keep a bus address equal to this process's session bus, and otherwise the
 * tests refuse to run.
 */
#include "support/test_desktop.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace kova::test {

std::optional<std::string> outside_test_desktop() {
  const std::string how =
      " This test uses the D-Bus session bus, the keyring and GSettings, and runs only inside the private test "
      "desktop, where they are the test's own: run it as `bash scripts/test-session.sh <test program or ctest>`, or "
      "run every test with `bash scripts/test.sh`.";
  const char* folder = std::getenv("KOVA_TEST_DESKTOP");
  // An unset or empty variable both count as outside.
  if (folder == nullptr || *folder == '\0') return "Not inside the test desktop (KOVA_TEST_DESKTOP is not set)." + how;
  std::ifstream file(std::string(folder) + "/bus-address");
  std::string kept;
  if (!file || !std::getline(file, kept) || kept.empty())
    return "Not inside the test desktop (KOVA_TEST_DESKTOP names no running test desktop)." + how;
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Another bus address means the tests would reach a different session's keyring and settings.
  if (bus == nullptr || kept != bus)
    return "Not inside the test desktop (the session bus is not the test desktop's own)." + how;
  return std::nullopt;
}

int run_tests_in_test_desktop(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // Listing tests touches no bus, so it is allowed anywhere; gtest has already parsed its flags
  // above.
  if (!GTEST_FLAG_GET(list_tests)) {
    if (const std::optional<std::string> why = outside_test_desktop()) {
      std::fprintf(stderr, "%s\n", why->c_str());
      return 1;
    }
  }
  return RUN_ALL_TESTS();
}

}  // namespace kova::test
