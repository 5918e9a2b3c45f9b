// The engine's flags as one text: read as the engine reads its environment variable, and the
// program's flags added to the environment's.
#include "framework/engine_flags.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fw {
namespace {

using Flags = std::vector<std::string>;

// Blanks inside double quotes do not split, and every quote mark is dropped wherever it sits.
// --a="x"y" z" becomes --a=xy z: the first pair closes around x, and the second opens before the
// blank. A token made only of "" yields no flag.
TEST(EngineFlags, SplitAtBlanksOutsideQuotesAndDropTheQuotes) {
  const struct {
    std::string text;
    Flags flags;
  } cases[] = {
      {"", {}},
      {"   ", {}},
      {"--a  --b=1 ", {"--a", "--b=1"}},
      {"--rules=\"MAP a b, MAP c d\" --x", {"--rules=MAP a b, MAP c d", "--x"}},
      {"\"--rules=MAP a b\"", {"--rules=MAP a b"}},
      {"--a=\"x\"y\" z\"", {"--a=xy z"}},
      {"\"\" --a", {"--a"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_engine_flags(c.text), c.flags) << c.text;
}

// Joining quotes a value after "=" that holds a blank, quotes whole a flag with a blank and no
// "=", and leaves the rest bare. Splitting the result gives the same list back.
TEST(EngineFlags, JoinedFlagsSplitBackToThemselves) {
  const Flags flags = {"--a", "--rules=MAP a b, MAP c d", "--plain=x", "with blank"};
  EXPECT_EQ(join_engine_flags(flags), "--a --rules=\"MAP a b, MAP c d\" --plain=x \"with blank\"");
  EXPECT_EQ(split_engine_flags(join_engine_flags(flags)), flags);
}

// The program's flags follow the environment's, so --p=0 then --p=1 leaves the program's last. The
// program's host resolver rules are instead appended with ", " to the last such flag of the
// environment, and an empty one there takes them as its whole value.
TEST(EngineFlags, TheProgramsComeLastAndHostResolverRulesJoinTheEnvironmentsFirst) {
  const struct {
    std::string environment, program, flags;
  } cases[] = {
      {"", "--p=1 --host-resolver-rules=\"MAP a ~NOTFOUND\"", "--p=1 --host-resolver-rules=\"MAP a ~NOTFOUND\""},
      {"--no-sandbox --p=0", "--p=1", "--no-sandbox --p=0 --p=1"},
      {"--host-resolver-rules=\"MAP a:443 127.0.0.1:9\" --x", "--p=1 --host-resolver-rules=\"MAP a ~NOTFOUND\"",
       "--host-resolver-rules=\"MAP a:443 127.0.0.1:9, MAP a ~NOTFOUND\" --x --p=1"},
      // the last of the environment's is the one in force
      {"--host-resolver-rules=\"MAP x y\" --host-resolver-rules=\"MAP b c\"", "--host-resolver-rules=\"MAP a d\"",
       "--host-resolver-rules=\"MAP x y\" --host-resolver-rules=\"MAP b c, MAP a d\""},
      {"--host-resolver-rules=", "--host-resolver-rules=\"MAP a d\"", "--host-resolver-rules=\"MAP a d\""},
  };
  for (const auto& c : cases) EXPECT_EQ(add_engine_flags(c.environment, c.program), c.flags) << c.environment;
}

}  // namespace
}  // namespace fw
