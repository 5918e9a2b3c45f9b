// Where the strip and the tab web views go, and the registry's starting state.
#include <gtest/gtest.h>

#include "tabs/tab_registry.hpp"

namespace kova {
namespace {

// One placement expected from compute_layout: the web view's label, its rectangle in logical
// pixels, and whether it is shown.
struct Expected {
  std::string label;
  double x, y, width, height;
  bool visible;
};

TEST(TabLayout, Placements) {
  // The input fields, in order, are: window width and height in physical pixels, scale, page full
  // screen, whether the strip web view exists, the active label, then each tab's label and
  // readiness.
  struct Case {
    const char* name;
    LayoutInput in;
    std::vector<Expected> out;
  };
  // Worked numbers: 2040x1320 at scale 1.5 is 1360x880, and the strip takes 36, leaving 844. A
  // parked tab sits one width plus 100 to the left: -1460 for 1360 and -1100 for 1000. Main stays
  // at x 0 even when another tab is active, and a window 20 high clamps the height to 0. Without a
  // strip, 800x600 at scale 2 still puts main at y 36 with height 264.
  const std::vector<Case> cases = {
      {"start: main below the strip",
       {1360, 880, 1, false, true, "main", {{"main", true}}},
       {{"tabs", 0, 0, 1360, 36, true}, {"main", 0, 36, 1360, 844, true}}},
      {"scale 1.5, an active ready tab shown, another parked",
       {2040, 1320, 1.5, false, true, "app-1", {{"main", true}, {"app-1", true}, {"term-2", true}}},
       {{"tabs", 0, 0, 1360, 36, true},
        {"main", 0, 36, 1360, 844, true},
        {"app-1", 0, 36, 1360, 844, true},
        {"term-2", -1460, 36, 1360, 844, true}}},
      {"an active tab that is not ready stays parked",
       {1000, 600, 1, false, true, "term-1", {{"main", true}, {"term-1", false}}},
       {{"tabs", 0, 0, 1000, 36, true}, {"main", 0, 36, 1000, 564, true}, {"term-1", -1100, 36, 1000, 564, true}}},
      {"page full screen: strip hidden above, tabs full height",
       {2040, 1320, 1.5, true, true, "main", {{"main", true}, {"app-1", true}}},
       {{"tabs", 0, -36, 1360, 36, false}, {"main", 0, 0, 1360, 880, true}, {"app-1", -1460, 0, 1360, 880, true}}},
      {"a window lower than the strip gives height 0",
       {400, 20, 1, false, true, "main", {{"main", true}}},
       {{"tabs", 0, 0, 400, 36, true}, {"main", 0, 36, 400, 0, true}}},
      {"no strip web view", {800, 600, 2, false, false, "gone", {{"main", true}}}, {{"main", 0, 36, 400, 264, true}}},
  };
  // Results are compared position by position, so the strip must come first and the tabs must
  // follow the input's order; ASSERT_EQ on the count ends the whole test at the first case that
  // differs.
  for (const auto& c : cases) {
    const auto got = compute_layout(c.in);
    ASSERT_EQ(got.size(), c.out.size()) << c.name;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].label, c.out[i].label) << c.name;
      EXPECT_DOUBLE_EQ(got[i].x, c.out[i].x) << c.name << " " << got[i].label;
      EXPECT_DOUBLE_EQ(got[i].y, c.out[i].y) << c.name << " " << got[i].label;
      EXPECT_DOUBLE_EQ(got[i].width, c.out[i].width) << c.name << " " << got[i].label;
      EXPECT_DOUBLE_EQ(got[i].height, c.out[i].height) << c.name << " " << got[i].label;
      EXPECT_EQ(got[i].visible, c.out[i].visible) << c.name << " " << got[i].label;
    }
  }
}

TEST(TabRegistry, StartsWithMainAloneAndRemembersTheFirstBrowserArguments) {
  TabRegistry r;
  init_tab_registry(r);
  ASSERT_EQ(r.tabs.size(), 1u);
  EXPECT_EQ(r.tabs[0].label, "main");
  EXPECT_EQ(r.tabs[0].title, "kova");
  EXPECT_TRUE(r.tabs[0].ready);
  EXPECT_TRUE(r.tabs[0].fixed_title);
  EXPECT_EQ(r.active, "main");
  EXPECT_EQ(r.next_tab_number, 1u);
  // find_tab takes no registry, so r is not what it searches; even main is expected not to be
  // found by it.
  EXPECT_EQ(find_tab("main"), std::nullopt);
  EXPECT_EQ(find_tab("term-9"), std::nullopt);
}

}  // namespace
}  // namespace kova
