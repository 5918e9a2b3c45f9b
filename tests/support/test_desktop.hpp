#pragma once
// The GUI and end-to-end tests use a D-Bus session bus, a keyring and GSettings: inside the private
// test desktop of scripts/test-session.sh these are the test's own. Outside it they would be the
// user's (a test clears kova's stored configuration, kova stores into whatever keyring the bus
// offers), so such a test program checks first that it runs inside that desktop.
#include <optional>
#include <string>

namespace kova::test {

// Why this process does not run inside the test desktop, as the sentence to print; none when it
// does: KOVA_TEST_DESKTOP names the session's folder, and the session bus address kept there is
// the one this process has.
std::optional<std::string> outside_test_desktop();

// The tests of this program (gtest's flags in argv), run only inside the test desktop: outside it
// they are listed but not run, and the sentence says why. Answers the exit code for main.
int run_tests_in_test_desktop(int argc, char** argv);

}  // namespace kova::test
