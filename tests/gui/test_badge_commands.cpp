// set_unread, set_rain and set_scheme through the dispatcher, on a real application with a
// window "main" and the program's own default icon: what the window and the tray show, what the
// tab strip gets, and what the launcher hears.
#include <gtest/gtest.h>

// GIO before Qt: Qt defines "signals" as a keyword, which GIO uses as a name.
#include "launcher_listener.hpp"

#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "badge/badge.hpp"
#include "badge/badge_commands.hpp"
#include "context/app_context.hpp"
#include "core/dispatcher.hpp"
#include "core/hooks.hpp"
#include "framework/qt/app.hpp"
#include "framework/qt/window.hpp"

namespace kova {
namespace {

// Decodes the embedded PNG and converts it to RGBA8888 so that pixel reads and whole-image
// comparisons work in one format. A failed decode gives a null image, which the assertion in SetUp
// reports.
QImage compiled_icon() {
  const auto png = default_window_icon_png();
  QImage image;
  image.loadFromData(png.data(), static_cast<int>(png.size()), "PNG");
  return image.convertToFormat(QImage::Format_RGBA8888);
}

// Channels come back as red, green, blue, alpha, so index 0 of the result is red and index 3 is
// alpha, as bright_mark_pixel reads them.
Pixel pixel_of(const QImage& image, int x, int y) {
  const QColor c = image.pixelColor(x, y);
  return {static_cast<std::uint8_t>(c.red()), static_cast<std::uint8_t>(c.green()), static_cast<std::uint8_t>(c.blue()),
          static_cast<std::uint8_t>(c.alpha())};
}

// One fw::App serves the whole suite, built with the compiled icon. Each test gets a fresh hidden
// window "main", a dispatcher and the badge store returned by wire_badge_commands. The installed
// hooks write into the vectors of whichever test current_ points at.
class BadgeCommands : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Kept static so the arguments handed to fw::App stay alive after this function returns.
    static int argc = 1;
    static char name[] = "badge_gui_tests";
    static char* argv[] = {name, nullptr};
    fw::AppConfig config;
    config.product_name = "kova";
    config.default_icon = compiled_icon();
    app_ = new fw::App(argc, argv, std::move(config));
    // The hooks reach the test that runs now; the ones the badge never calls fail loudly.
    Hooks hooks;
    // The image is recorded before the throw, so a failing tray still leaves one entry per call.
    hooks.set_tray_icon = [](fw::App&, const QImage& image) {
      current_->tray_images_.push_back(image);
      if (current_->tray_fails_) throw std::runtime_error("no tray host");
    };
    hooks.set_tabs_scheme = [](fw::App&, const fw::Json& scheme) { current_->tab_schemes_.push_back(scheme); };
    // The generic lambda fits any hook that returns void. The hooks that return a value are
    // written out with their own return types below.
    const auto not_for_the_badge = [](const char* name) {
      return [name](auto&&...) -> void { throw std::logic_error(std::string(name) + " is not the badge's"); };
    };
    hooks.ensure_tray = not_for_the_badge("ensure_tray");
    hooks.terminal_profiles = []() -> fw::Json { throw std::logic_error("terminal_profiles is not the badge's"); };
    hooks.open_terminal_tab = not_for_the_badge("open_terminal_tab");
    hooks.end_terminal_session = not_for_the_badge("end_terminal_session");
    hooks.attach_download_handler = not_for_the_badge("attach_download_handler");
    hooks.start_storage_download = [](const std::string&, std::uint64_t) -> std::optional<std::filesystem::path> {
      throw std::logic_error("start_storage_download is not the badge's");
    };
    hooks.storage_download_path = [](std::uint64_t) -> std::optional<std::filesystem::path> {
      throw std::logic_error("storage_download_path is not the badge's");
    };
    hooks.end_storage_download = not_for_the_badge("end_storage_download");
    hooks.emit_flyout_state = not_for_the_badge("emit_flyout_state");
    hooks.hide_flyout = not_for_the_badge("hide_flyout");
    hooks.close_picker = not_for_the_badge("close_picker");
    install_hooks(*app_, std::move(hooks));
  }
  static void TearDownTestSuite() {
    delete app_;
    app_ = nullptr;
  }

  // current_ is set only after the window, dispatcher and store exist, so a hook never reaches a
  // half-built test.
  void SetUp() override {
    ASSERT_FALSE(app().config().default_icon.isNull());
    fw::WindowOptions options;
    options.label = "main";
    options.visible = false;
    window_ = app().create_window(options);
    dispatcher_ = std::make_unique<Dispatcher>(app());
    store_ = wire_badge_commands(*dispatcher_);
    current_ = this;
  }
  void TearDown() override {
    // current_ is cleared first so that nothing still holding a hook writes into a test that is
    // being torn down.
    current_ = nullptr;
    delete window_;
  }

  static fw::App& app() { return *app_; }

  fw::Answer call(const std::string& command, fw::Json args) {
    fw::Answer answer;
    answer.kind = fw::Answer::Kind::Error;
    answer.text = "(not answered)";
    fw::Invoke invoke;
    invoke.command = command;
    invoke.payload = std::move(args);
    invoke.site = {"main", "main", {false, "https://portal.example/"}};
    invoke.responder = std::make_shared<fw::Responder>(command, [&answer](fw::Answer&& a) { answer = std::move(a); });
    EXPECT_TRUE((*dispatcher_)(invoke)) << command;
    return answer;
  }

  void expect_null(const fw::Answer& answer) {
    // A successful command answers with JSON whose text is "null".
    EXPECT_EQ(answer.kind, fw::Answer::Kind::Json) << answer.text;
    EXPECT_EQ(answer.text, "null");
  }

  // What compose_app_icon gives for these states, as the program would show it.
  QImage expected_icon(const BadgeState& badge, const IconTint& tint) {
    // The default icon goes through from_qimage, compose_app_icon and to_qimage, the same
    // conversion path the program uses, so results can be compared image for image.
    return to_qimage(compose_app_icon(from_qimage(app().config().default_icon), badge, tint));
  }

  // The icon is rendered at 128×128, the size that the badge-quarter coordinates in the tests
  // assume.
  QImage window_icon() const { return window_->windowIcon().pixmap(QSize(128, 128)).toImage(); }

  // A pixel of the compiled icon's bright mark, outside the badge's quarter.
  QPoint bright_mark_pixel() const {
    const QImage& icon = app_->config().default_icon;
    // Only the top half is scanned, so the pixel found always lies outside the bottom-right badge
    // quarter. The result is the first opaque pixel with red at least 224, or {-1, -1} when there
    // is none.
    for (int y = 0; y < icon.height() / 2; ++y)
      for (int x = 0; x < icon.width(); ++x)
        if (pixel_of(icon, x, y)[0] >= 224 && pixel_of(icon, x, y)[3] == 255) return {x, y};
    return {-1, -1};
  }

  inline static fw::App* app_ = nullptr;
  // Static so that the capture-free hook lambdas can reach the running test.
  inline static BadgeCommands* current_ = nullptr;
  fw::Window* window_ = nullptr;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::shared_ptr<BadgeStore> store_;
  std::vector<QImage> tray_images_;
  std::vector<fw::Json> tab_schemes_;
  bool tray_fails_ = false;
};

// The colour of the badge disc.
constexpr Pixel kRedOpaque = {255, 69, 58, 255};

TEST_F(BadgeCommands, UnreadCountReachesWindowTrayAndLauncher) {
  test::LauncherListener listener;
  expect_null(call("set_unread", {{"count", 7}}));

  ASSERT_EQ(tray_images_.size(), 1u);
  // A count of 7 with no rain and an empty tint gives exactly the composed icon.
  EXPECT_EQ(tray_images_[0], expected_icon({7, std::nullopt}, {}));
  // The badge fills the bottom right quarter (64..127) at twice its size: its centre is red,
  // the 7's top-left block (10, 6) white.
  EXPECT_EQ(pixel_of(tray_images_[0], 64 + 32, 64 + 32), kRedOpaque);
  EXPECT_EQ(pixel_of(tray_images_[0], 64 + 20, 64 + 12), (Pixel{255, 255, 255, 255}));
  EXPECT_EQ(pixel_of(window_icon(), 64 + 32, 64 + 32), kRedOpaque);

  const std::optional<test::LauncherUpdate> update = listener.next();
  ASSERT_TRUE(update);
  EXPECT_EQ(update->app_uri, "application://kova.desktop");
  EXPECT_EQ(update->count, 7);
  EXPECT_EQ(update->count_visible, true);

  // A count of 0 restores the default icon exactly, and the launcher still receives an update.
  expect_null(call("set_unread", {{"count", 0}}));
  EXPECT_EQ(tray_images_.back(), app().config().default_icon);  // no badge, no tint
  ASSERT_TRUE((listener.next()));
}

TEST_F(BadgeCommands, SchemeAfterCountKeepsTheBadgeAndFeedsTheTabStrip) {
  const QPoint mark = bright_mark_pixel();
  ASSERT_GE(mark.x(), 0) << "the compiled icon has no bright opaque pixel";
  expect_null(call("set_unread", {{"count", 12}}));
  const fw::Json scheme = {{"icon", "#4DA3FF"}, {"accent", "#112233"}, {"accent2", "#445566"},
                           {"base", "#778899"}, {"bg", "#aabbcc"},     {"other", 1}};
  expect_null(call("set_scheme", {{"scheme", scheme}}));

  ASSERT_EQ(tray_images_.size(), 2u);
  EXPECT_EQ(tray_images_[1], expected_icon({12, std::nullopt}, {kRainToday}));
  // #4DA3FF read as bytes is 0x4D=77, 0xA3=163, 0xFF=255: the requested icon colour lands on the
  // bright mark while the badge stays red.
  EXPECT_EQ(pixel_of(tray_images_[1], mark.x(), mark.y()), (Pixel{77, 163, 255, 255}));
  EXPECT_EQ(pixel_of(tray_images_[1], 64 + 32, 64 + 32), kRedOpaque);
  EXPECT_EQ(pixel_of(window_icon(), mark.x(), mark.y()), (Pixel{77, 163, 255, 255}));
  // Only accent, accent2, base and bg reach the strip; "icon" and "other" are dropped.
  ASSERT_EQ(tab_schemes_.size(), 1u);
  EXPECT_EQ(tab_schemes_[0],
            (fw::Json{{"accent", "#112233"}, {"accent2", "#445566"}, {"base", "#778899"}, {"bg", "#aabbcc"}}));

  // One strip colour that is not hex: the strip keeps its colours, the icon still follows.
  fw::Json bad = scheme;
  // One bad strip colour keeps the whole scheme from the strip. The three-digit "#fff" leaves the
  // icon untinted, as the expected image with an empty tint shows.
  bad["bg"] = "#aabbcx";
  bad["icon"] = "#fff";
  expect_null(call("set_scheme", {{"scheme", bad}}));
  EXPECT_EQ(tab_schemes_.size(), 1u);
  ASSERT_EQ(tray_images_.size(), 3u);
  EXPECT_EQ(tray_images_[2], expected_icon({12, std::nullopt}, {}));
  // A null scheme still redraws the tray, so a fourth image arrives.
  expect_null(call("set_scheme", {{"scheme", nullptr}}));
  EXPECT_EQ(tray_images_.size(), 4u);
}

TEST_F(BadgeCommands, RainTintsTheIconAndShowsTheDotUntilCleared) {
  const QPoint mark = bright_mark_pixel();
  expect_null(call("set_scheme", {{"scheme", {{"icon", "#010203"}}}}));
  expect_null(call("set_rain", {{"rain", "tomorrow"}}));
  // With no count, the badge quarter shows the rain dot, so the badge centre takes the same rain
  // colour as the mark.
  EXPECT_EQ(tray_images_.back(), expected_icon({0, Rain::Tomorrow}, {Colour{1, 2, 3}}));
  EXPECT_EQ(pixel_of(tray_images_.back(), mark.x(), mark.y()), (Pixel{169, 139, 255, 255}));
  EXPECT_EQ(pixel_of(tray_images_.back(), 64 + 32, 64 + 32), (Pixel{169, 139, 255, 255}));

  // Rain names are matched case for case, so "Today" clears the rain just as an absent or null
  // value does below.
  expect_null(call("set_rain", {{"rain", "Today"}}));  // not exactly "today": cleared
  EXPECT_EQ(store_->badge().rain, std::nullopt);
  EXPECT_EQ(pixel_of(tray_images_.back(), mark.x(), mark.y()), (Pixel{1, 2, 3, 255}));

  expect_null(call("set_rain", {{"rain", "today"}}));
  EXPECT_EQ(store_->badge().rain, Rain::Today);
  expect_null(call("set_rain", fw::Json::object()));  // absent: no rain
  EXPECT_EQ(store_->badge().rain, std::nullopt);
  expect_null(call("set_rain", {{"rain", "today"}}));
  expect_null(call("set_rain", {{"rain", nullptr}}));
  EXPECT_EQ(store_->badge().rain, std::nullopt);
  // After every clearing, only the tint from the scheme set at the start remains.
  EXPECT_EQ(tray_images_.back(), expected_icon({}, {Colour{1, 2, 3}}));
}

TEST_F(BadgeCommands, WrongArgumentsAreRefusedBeforeAnythingChanges) {
  struct Case {
    const char* command;
    fw::Json args;
    const char* expected;
  };
  // Each expected text is a prefix, checked by rfind at position 0. 4294967296 is 2^32, one past
  // the largest unsigned 32-bit value.
  const std::vector<Case> cases = {
      {"set_unread", {{"count", -1}}, "invalid args `count` for command `set_unread`: "},
      {"set_unread", {{"count", 4294967296}}, "invalid args `count` for command `set_unread`: "},
      {"set_unread", {{"count", "7"}}, "invalid args `count` for command `set_unread`: "},
      {"set_unread", fw::Json::object(),
       "invalid args `count` for command `set_unread`: command set_unread missing required key count"},
      {"set_rain", {{"rain", 5}}, "invalid args `rain` for command `set_rain`: "},
      {"set_scheme", fw::Json::object(),
       "invalid args `scheme` for command `set_scheme`: command set_scheme missing required key scheme"},
  };
  for (const Case& c : cases) {
    const fw::Answer answer = call(c.command, c.args);
    EXPECT_EQ(answer.kind, fw::Answer::Kind::Error) << c.command << " " << c.args.dump();
    EXPECT_EQ(answer.text.rfind(c.expected, 0), 0u) << answer.text;
  }
  // Every refusal came before any drawing or counting.
  EXPECT_TRUE(tray_images_.empty());
  EXPECT_EQ(store_->badge().unread, 0u);
}

TEST_F(BadgeCommands, WithoutWindowMainEachCommandAnswersNoWindow) {
  test::LauncherListener listener;
  delete window_;
  window_ = nullptr;
  // With window "main" gone, each command answers "No window" and draws nothing.
  for (const auto& [command, args] : std::vector<std::pair<std::string, fw::Json>>{
           {"set_unread", {{"count", 5}}}, {"set_rain", {{"rain", "today"}}}, {"set_scheme", {{"scheme", {}}}}}) {
    const fw::Answer answer = call(command, args);
    EXPECT_EQ(answer.kind, fw::Answer::Kind::Error) << command;
    EXPECT_EQ(answer.text, "No window") << command;
  }
  EXPECT_TRUE(tray_images_.empty());

  // No count went to the launcher: the first Update caught is the one sent once the window is back.
  window_ = app().create_window([] {
    fw::WindowOptions o;
    o.label = "main";
    o.visible = false;
    return o;
  }());
  expect_null(call("set_unread", {{"count", 2}}));
  // If count 5 had gone out earlier, it would be the first update caught instead of 2.
  const std::optional<test::LauncherUpdate> update = listener.next();
  ASSERT_TRUE(update);
  EXPECT_EQ(update->count, 2);
}

TEST_F(BadgeCommands, FailingTrayLeavesTheWindowIconSet) {
  tray_fails_ = true;
  // The tray hook records its image, then throws. The command still answers null, and the window
  // icon keeps its badge.
  expect_null(call("set_unread", {{"count", 3}}));
  EXPECT_EQ(tray_images_.size(), 1u);
  // Badge pixel (8, 16), left of the 3: the red disc.
  EXPECT_EQ(pixel_of(window_icon(), 64 + 16, 64 + 32), kRedOpaque);
}

}  // namespace
}  // namespace kova
