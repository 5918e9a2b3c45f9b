// The main of the GUI and end-to-end test programs: runs the tests only inside the test desktop
// (listing them works anywhere, as the build does it).
#include "support/test_desktop.hpp"

int main(int argc, char** argv) { return kova::test::run_tests_in_test_desktop(argc, argv); }
