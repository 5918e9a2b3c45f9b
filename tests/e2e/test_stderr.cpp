// What kova's standard error holds in a run that uses the screenshot and the colour picker: kova's
// own sentences, and none of the engine's and the toolkit's lines about their inner workings.
#include <gtest/gtest.h>

#include <string>

#include "support/cdp.hpp"
#include "support/eventually.hpp"
#include "support/kova_e2e.hpp"
#include "support/print_key.hpp"
#include "support/session.hpp"
#include "support/x_windows.hpp"

namespace kova::test {
namespace {

using nlohmann::json;

bool visible(const std::string& title) { return !visible_windows(title).empty(); }

// Lines of the web engine and the toolkit that every start, screenshot or picker opening printed.
const char* const kForeignLines[] = {
    "QXcbIntegration: Cannot create platform OpenGL context",
    "No suitable graphics backend found",
    "image_layer_bridge.cc",
    ":ERROR:",
};

class StandardErrorTest : public DirectPortalTest {};

TEST_F(StandardErrorTest, HoldsKovasOwnSentencesAndNoneOfTheEnginesInnerLines) {
  // Another X client holds PrintScreen, so that kova says a sentence of its own at start.
  PrintKeyHeldByOther other;
  // Web view "main" stays on the setup page, a local page that may start both tools.
  launch_kova({.portal = {.pages = {{"index.html", "<!doctype html><title>Home</title><p>Home</p>"}}}});
  const std::string own = PrintKeyHeldByOther::kKovaSays;
  ASSERT_TRUE(eventually([&] { return app_->stderr_text().find(own) != std::string::npos; })) << app_->stderr_text();

  // A screenshot: its page draws the screen's frame.
  ASSERT_EQ(invoke(*main_, "shot_start", json::object(), 30s), json({{"ok", nullptr}}));
  CdpClient shot = app_->attach(url_contains("kova://localhost/shot.html"), 20s);
  shot.wait_for("document.getElementById('canvas').width === 1920 && !document.getElementById('hint').hidden", 20s);
  ASSERT_TRUE(eventually([] { return visible("kova screenshot"); }));
  ASSERT_TRUE(xdotool({"key", "Escape"}));
  ASSERT_TRUE(eventually([] { return !visible("kova screenshot"); }));

  // The colour picker: its page puts the frame under the loupe.
  ASSERT_TRUE(xdotool({"mousemove", "600", "400"}));
  ASSERT_EQ(invoke(*main_, "picker_start", json::object(), 30s), json({{"ok", nullptr}}));
  ASSERT_TRUE(eventually([] { return visible("kova color picker"); }));
  CdpClient picker = app_->attach(url_contains("kova://localhost/picker.html"), 20s);
  picker.wait_for("(() => { const s = document.getElementById('screen'); return !s.hidden && s.width === 1920; })()",
                  20s);
  ASSERT_TRUE(xdotool({"key", "Escape"}));
  ASSERT_TRUE(eventually([] { return !visible("kova color picker"); }));

  // kova ends as a user ends it; then everything it printed is there.
  ASSERT_TRUE(app_->stop().success());
  const std::string text = app_->stderr_text();
  for (const char* line : kForeignLines) EXPECT_EQ(text.find(line), std::string::npos) << line << " in:\n" << text;
  EXPECT_NE(text.find(own), std::string::npos) << text;
}

}  // namespace
}  // namespace kova::test
