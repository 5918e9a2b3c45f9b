// The tab menus as data: their lines, the profile entries, what each menu id asks for, and which
// tabs "Close other tabs" closes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tabs/tab_menus.hpp"
#include "tabs/tab_registry.hpp"
#include "terminal/profiles.hpp"

namespace kova {
namespace {

using fw::Json;

// "item id text [accelerator]" or "---".
std::vector<std::string> render(const std::vector<MenuLine>& lines) {
  // Each line becomes one string, so a whole menu compares with one EXPECT_EQ; the bracketed
  // accelerator appears only when it is non-empty.
  std::vector<std::string> out;
  for (const MenuLine& line : lines) {
    if (line.kind == MenuLine::Kind::Separator) {
      out.push_back("---");
    } else {
      out.push_back(line.id + " " + line.text + (line.accelerator.empty() ? "" : " [" + line.accelerator + "]"));
    }
  }
  return out;
}

TEST(TabMenus, TabMenuForAnyLabel) {
  // The label goes into each id verbatim, even when it is empty or unknown, with no check against
  // any registry.
  for (const std::string label : {"term-3", "main", "", "no-such-tab"}) {
    EXPECT_EQ(render(tab_menu_lines(label)),
              (std::vector<std::string>{"tab-rename:" + label + " Rename", "---",
                                        "tab-close:" + label + " Close tab [CmdOrCtrl+Shift+W]",
                                        "tab-close-others:" + label + " Close other tabs"}))
        << label;
  }
}

TEST(TabMenus, ProfileEntries) {
  // A profile with that id, the name "N " + id, and that order (none when null).
  const auto doc = [](const std::vector<Json>& profiles) { return Json{{"profiles", profiles}}; };
  const auto p = [](const std::string& id, Json order) {
    Json profile = {{"id", id}, {"name", "N " + id}};
    // A null order leaves the key out entirely, which is what the "without order" case below
    // relies on.
    if (!order.is_null()) profile["order"] = order;
    return profile;
  };
  struct Case {
    std::string name;
    Json document;
    std::vector<std::string> lines;
  };
  // A separator goes before an order-4 entry only when the entry emitted just before it has order
  // 0 to 3: after order 3 or 1 there is one. None appears at the head of the list, after another
  // order-4 entry, or after a missing, negative or fractional order. A profile dropped for lacking
  // a name does not count as that previous entry.
  const std::vector<Case> cases = {
      {"orders 0 3 3 4 4: one separator before the order-4 block",
       doc({p("a", 0), p("b", 3), p("c", 3), p("s1", 4), p("s2", 4)}),
       {"new-tab:a N a", "new-tab:b N b", "new-tab:c N c", "---", "new-tab:s1 N s1", "new-tab:s2 N s2"}},
      {"only order 4: no separator", doc({p("s1", 4), p("s2", 4)}), {"new-tab:s1 N s1", "new-tab:s2 N s2"}},
      {"after a profile without order, a negative or a fractional one: no separator",
       doc({p("a", nullptr), p("s1", 4), p("b", -1), p("s2", 4), p("c", 2.5), p("s3", 4)}),
       {"new-tab:a N a", "new-tab:s1 N s1", "new-tab:b N b", "new-tab:s2 N s2", "new-tab:c N c", "new-tab:s3 N s3"}},
      {"a left-out profile does not count as the last one",
       doc({p("a", 1), Json{{"id", "x"}, {"order", 4}}, p("s1", 4)}),
       {"new-tab:a N a", "---", "new-tab:s1 N s1"}},
      {"non-objects and profiles without a string id or name give no entry",
       doc({Json("x"), Json{{"id", 1}, {"name", "n"}}, Json{{"id", "i"}}, Json{{"id", "j"}, {"name", nullptr}},
            p("ok", 0)}),
       {"new-tab:ok N ok"}},
      {"a name with & stays as typed",
       doc({Json{{"id", "{g}"}, {"name", "Tom & Jerry"}, {"order", 3}}}),
       {"new-tab:{g} Tom & Jerry"}},
      {"no profiles array", Json{{"profiles", Json::object()}}, {}},
      {"not an object", Json::array(), {}},
  };
  // Anything but an object holding a profiles array yields no lines at all.
  for (const Case& c : cases) EXPECT_EQ(render(profile_menu_lines(c.document)), c.lines) << c.name;
}

TEST(TabMenus, ProfileEntriesOfTheBuiltInProfiles) {
  // The empty PATH keeps a PowerShell entry out, so only the login shell named from SHELL,
  // /bin/sh, a separator and the two SSH hosts remain.
  const wt::Environment env = {{"HOME", "/home/tester"}, {"SHELL", "/bin/zsh"}, {"PATH", ""}};
  const std::string login(wt::kLoginShellGuid);
  const std::string posix(wt::kPosixShellGuid);
  EXPECT_EQ(render(profile_menu_lines(wt::terminal_profiles_from(std::nullopt, env))),
            (std::vector<std::string>{"new-tab:" + login + " zsh", "new-tab:" + posix + " sh", "---",
                                      "new-tab:ssh:qor ssh qor", "new-tab:ssh:skerlin ssh skerlin"}));
}

TEST(TabMenus, MenuIds) {
  using Kind = TabMenuAction::Kind;
  struct Case {
    std::string id;
    TabMenuAction action;
  };
  // The id splits at its first colon. The kind must match exactly and case-sensitively, and the
  // rest, colons included, is the label or profile id. An id with no colon or an unknown kind
  // gives a default-constructed action.
  const std::vector<Case> cases = {
      {"tab-rename:term-2", {Kind::Rename, "term-2"}},
      {"tab-close:app-1", {Kind::Close, "app-1"}},
      {"tab-close:", {Kind::Close, ""}},
      {"tab-close-others:main", {Kind::CloseOthers, "main"}},
      {"tab-close-others:tab-close:x", {Kind::CloseOthers, "tab-close:x"}},
      {"new-tab:ssh:qor", {Kind::NewTab, "ssh:qor"}},
      {"new-tab:{3f6e1c2a-8b4d-5e07-a1c9-6d2b0f4e7a15}", {Kind::NewTab, "{3f6e1c2a-8b4d-5e07-a1c9-6d2b0f4e7a15}"}},
      {"tab-close", {}},
      {"reload", {}},
      {"TAB-CLOSE:x", {}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_tab_menu_id(c.id), c.action) << c.id;
}

TEST(TabMenus, CloseOthersKeepsMainAndTheNamedTab) {
  TabRegistry registry;
  init_tab_registry(registry);
  for (const std::string label : {"app-1", "term-2", "app-3"}) {
    TabEntry tab;
    tab.label = label;
    registry.tabs.push_back(tab);
  }
  struct Case {
    std::string keep;
    std::vector<std::string> closed;
  };
  // Main is never in the result, and the kept label is left out only when it names an existing
  // tab. An unknown or empty keep label closes every other tab, listed in registry order.
  const std::vector<Case> cases = {
      {"term-2", {"app-1", "app-3"}},
      {"main", {"app-1", "term-2", "app-3"}},
      {"gone-9", {"app-1", "term-2", "app-3"}},
      {"", {"app-1", "term-2", "app-3"}},
  };
  for (const Case& c : cases) EXPECT_EQ(labels_to_close_others(registry, c.keep), c.closed) << c.keep;
  EXPECT_EQ(registry.tabs.size(), 4u);  // only read
}

}  // namespace
}  // namespace kova
