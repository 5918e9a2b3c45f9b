// JSON text with lone surrogates, as a page's JSON.stringify writes it: each lone half of a pair is
// replaced, whole pairs and other escapes stay, and what comes out parses.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "framework/json.hpp"
#include "framework/json_text.hpp"

namespace fw {
namespace {

TEST(JsonText, LoneSurrogatesAreReplacedAndEverythingElseStays) {
  struct Case {
    std::string text;
    std::optional<std::string> replaced;
    bool json = true;  // whether the text (or what replaced it) is JSON
  } cases[] = {
      {R"({"cmd":"echo","id":1})", std::nullopt},
      {R"("\ud800")", R"("\ufffd")"},
      {R"("a\udc00b")", R"("a\ufffdb")"},
      {R"("\uD800\u0041")", R"("\ufffd\u0041")"},              // a high half before another character
      {R"("\ud83d\ude00")", std::nullopt},                     // a whole pair
      {R"("\ud83d\ud83d\ude00")", R"("\ufffd\ud83d\ude00")"},  // a lone half, then a pair
      {R"("\ude00\ud83d")", R"("\ufffd\ufffd")"},              // the halves the wrong way round
      {R"("\\ud800")", std::nullopt},                          // an escaped backslash, then letters
      {R"("\\\ud800")", R"("\\\ufffd")"},                      // an escaped backslash, then a lone half
      {R"({"cmd":"x\udbff","headers":[["\udfff","v"]]})", R"({"cmd":"x\ufffd","headers":[["\ufffd","v"]]})"},
      {R"("\ud8")", std::nullopt, false},  // cut short: not an escape at all
  };
  for (const Case& c : cases) {
    EXPECT_EQ(replace_lone_surrogates(c.text), c.replaced) << c.text;
    const std::string mended = c.replaced.value_or(c.text);
    EXPECT_EQ(Json::parse(mended, nullptr, false).is_discarded(), !c.json) << mended;
  }
}

}  // namespace
}  // namespace fw
