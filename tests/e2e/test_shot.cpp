// Screenshots in the real kova under the test desktop (Xvfb with openbox): the PrintScreen key
// opens the screenshot window over the whole screen, a region chosen in the editor page is handed
// to a listener in the test portal's page (and put on the clipboard), unclaimed pictures are
// reported after the (scaled) wait, and the portal's preview capture: made only while kova is in
// front and the calling page is on show, and of that page's own pixels only.
#include <gtest/gtest.h>

#include <unistd.h>

#include <QColor>
#include <QImage>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "gui/screen_watch.hpp"
#include "gui/x_fixtures.hpp"
#include "support/cdp.hpp"
#include "support/eventually.hpp"
#include "support/kova_e2e.hpp"
#include "support/print_key.hpp"
#include "support/renderers.hpp"
#include "support/screen_image.hpp"
#include "support/session.hpp"
#include "support/x_windows.hpp"

namespace kova::test {
namespace {

using nlohmann::json;

// The portal's home page keeps every 'kova:screenshot' detail it receives.
const char* kPortalHome =
    "<!doctype html><meta charset=\"utf-8\"><title>Home</title><p>Home</p>"
    "<script>window.shots = []; window.addEventListener('kova:screenshot', e => window.shots.push(e.detail));</script>";

// A call from a page: {"ok": value} or {"error": sentence}; an ArrayBuffer answer comes back as
// {"ok": {"bytes": length, "head": [first 8 bytes], "b64": base64 of all}}.
std::string invoke_expression(const std::string& cmd, const std::string& args_js) {
  return "__FW__.core.invoke(" + json(cmd).dump() + ", " + args_js +
         ").then(v => { if (v instanceof ArrayBuffer) { const u = new Uint8Array(v); let s = '';"
         " for (let i = 0; i < u.length; i += 0x8000) s += String.fromCharCode.apply(null, u.subarray(i, i + 0x8000));"
         " return {ok: {bytes: u.length, head: Array.from(u.slice(0, 8)), b64: btoa(s)}}; } return {ok: v}; },"
         " e => ({error: String(e)}))";
}

json call(CdpClient& page, const std::string& cmd, const json& args = json::object()) {
  return page.evaluate(invoke_expression(cmd, args.dump()), true, 30s);
}

QImage png_image(const std::string& base64) {
  const QByteArray bytes = QByteArray::fromBase64(QByteArray::fromStdString(base64));
  QImage image;
  image.loadFromData(bytes, "PNG");
  return image.convertToFormat(QImage::Format_RGBA8888);
}

// A property of the visible window with that exact title, as xprop prints it.
std::string window_property(const std::string& title, const std::string& property) {
  const std::string id = visible_window(title);
  return id.empty() ? std::string() : run_program({"xprop", "-id", id, property}).text;
}

bool shot_window_visible() { return !visible_windows("kova screenshot").empty(); }

class ShotTest : public DirectPortalTest {
 protected:
  void start(Env env = {}) { launch_kova({.portal = {.pages = {{"index.html", kPortalHome}}}, .env = std::move(env)}); }
  void open_portal() { DirectPortalTest::open_portal("Array.isArray(window.shots)"); }

  // Presses PrintScreen and waits for the editor page to hold the new frame.
  CdpClient& press_print() {
    EXPECT_TRUE(xdotool({"key", "Print"}));
    if (!shot_) shot_ = std::make_unique<CdpClient>(app_->attach(url_contains("kova://localhost/shot.html"), 20s));
    shot_->wait_for("document.getElementById('canvas').width === 1920 && !document.getElementById('hint').hidden", 20s);
    EXPECT_TRUE(eventually(shot_window_visible));
    return *shot_;
  }

  // Drags out a region in the editor page (CSS pixels are picture pixels here).
  void drag_region(int x0, int y0, int x1, int y1) {
    shot_->mouse_event(MouseEventType::moved, x0, y0, MouseButton::none);
    shot_->mouse_event(MouseEventType::pressed, x0, y0);
    shot_->mouse_event(MouseEventType::moved, (x0 + x1) / 2, (y0 + y1) / 2);
    shot_->mouse_event(MouseEventType::moved, x1, y1);
    shot_->mouse_event(MouseEventType::released, x1, y1);
    shot_->wait_for("!document.getElementById('tools').hidden");
  }

  // The frame's pixels of a rectangle, read in the editor page through shot_image.
  std::vector<std::uint8_t> frame_region(int x, int y, int w, int h) {
    const json r = shot_->evaluate(
        "__FW__.core.invoke('shot_image').then(b => { const v = new DataView(b); const W = v.getUint32(0, true);"
        " const u = new Uint8Array(b, 8); const out = []; for (let j = " +
            std::to_string(y) + "; j < " + std::to_string(y + h) + "; ++j) for (let i = " + std::to_string(x) +
            "; i < " + std::to_string(x + w) +
            "; ++i) { const o = (j * W + i) * 4; out.push(u[o], u[o + 1], u[o + 2], u[o + 3]); } return out; })",
        true, 30s);
    return r.get<std::vector<std::uint8_t>>();
  }

  static std::vector<std::uint8_t> pixels_of(const QImage& image) {
    std::vector<std::uint8_t> out;
    for (int y = 0; y < image.height(); ++y) {
      const uchar* line = image.constScanLine(y);
      out.insert(out.end(), line, line + image.width() * 4);
    }
    return out;
  }

  std::unique_ptr<CdpClient> shot_;
};

TEST_F(ShotTest, PrintOpensTheScreenshotWindowOverTheWholeScreenAndEscapeEndsIt) {
  start();
  press_print();
  EXPECT_EQ(visible_window_box("kova screenshot"), (WindowBox{0, 0, 1920, 1080}));
  EXPECT_EQ(shot_->evaluate("[innerWidth, innerHeight]"), json({1920, 1080}));
  const std::string state = window_property("kova screenshot", "_NET_WM_STATE");
  EXPECT_NE(state.find("_NET_WM_STATE_FULLSCREEN"), std::string::npos) << state;
  EXPECT_NE(state.find("_NET_WM_STATE_ABOVE"), std::string::npos) << state;
  // A utility window: taskbars leave it out.
  const std::string type = window_property("kova screenshot", "_NET_WM_WINDOW_TYPE");
  EXPECT_NE(type.find("_NET_WM_WINDOW_TYPE_UTILITY"), std::string::npos) << type;
  // Escape typed on the real keyboard: the window hides and the frame is gone.
  ASSERT_TRUE(xdotool({"key", "Escape"}));
  ASSERT_TRUE(eventually([] { return !shot_window_visible(); }));
  EXPECT_EQ(call(*main_, "shot_image"), json({{"error", "Nothing was read."}}));
  // The next press starts again.
  press_print();
}

// The first opening after kova starts builds the window and loads its page; later ones reuse them.
// Either way a real drag made as soon as the window is on screen chooses its region: the window
// shows only once its page can take the press.
TEST_F(ShotTest, ADragAsSoonAsTheWindowShowsChoosesARegionFirstTimeAndLater) {
  start();
  struct Drag {
    int x0, y0, x1, y1;
  };
  for (const Drag& d : {Drag{200, 150, 600, 350}, Drag{700, 500, 300, 420}}) {
    SCOPED_TRACE("the drag from " + std::to_string(d.x0) + "," + std::to_string(d.y0));
    ASSERT_FALSE(shot_window_visible());
    ASSERT_TRUE(xdotool({"key", "Print"}));
    ASSERT_TRUE(eventually(shot_window_visible, 60s));
    ASSERT_TRUE(xdotool({"mousemove", std::to_string(d.x0), std::to_string(d.y0), "mousedown", "1", "mousemove",
                         std::to_string((d.x0 + d.x1) / 2), std::to_string((d.y0 + d.y1) / 2), "mousemove",
                         std::to_string(d.x1), std::to_string(d.y1), "mouseup", "1"}));
    if (!shot_) shot_ = std::make_unique<CdpClient>(app_->attach(url_contains("kova://localhost/shot.html"), 20s));
    // The region (with its size label) stands where the pointer went, in picture pixels.
    const std::string size =
        std::to_string(std::abs(d.x1 - d.x0) + 1) + " \xc3\x97 " + std::to_string(std::abs(d.y1 - d.y0) + 1);
    EXPECT_NO_THROW(
        shot_->wait_for("!document.getElementById('tools').hidden && !document.getElementById('size').hidden"
                        " && document.getElementById('size').textContent === " +
                            json(size).dump(),
                        30s))
        << shot_->evaluate("[document.getElementById('size').textContent, document.getElementById('hint').hidden]");
    ASSERT_TRUE(xdotool({"key", "Escape"}));
    ASSERT_TRUE(eventually([] { return !shot_window_visible(); }));
  }
}

// With a panel along the top of the screen that reserves its rows (its strut), every opening of the
// screenshot, by PrintScreen or by shot_start, first or later: the window lies at the screen's top
// left over all of it, panel included, from its map on; what the screen shows from the map until
// the page has taken over (its hint on the screen) is the screen as it is now, or the same dimmed
// as the page dims it: never black, a bare page or an earlier opening's picture; and at the end
// the whole screen is dimmed, the panel too. A drag made as soon as the window shows, from the top
// row to the bottom row, chooses that region. On the test desktop's 1920x1080 screen and on a
// 3840x2160 Xvfb with openbox of the test's own.
struct Screen {
  std::string name;
  int width = 0, height = 0;  // 0: the test desktop's screen
};

void PrintTo(const Screen& screen, std::ostream* out) { *out << screen.name; }

class ShotOverPanelTest : public ShotTest, public ::testing::WithParamInterface<Screen> {
 protected:
  enum class Trigger { Print, Command };

  // Starts a screenshot as a user or the flyout does; returns once the window is on the screen.
  void open(Trigger trigger) {
    if (trigger == Trigger::Print) {
      ASSERT_TRUE(xdotool({"key", "Print"}));
    } else {
      ASSERT_EQ(invoke(*main_, "shot_start", json::object(), 60s), json({{"ok", nullptr}}));
    }
    ASSERT_TRUE(eventually(shot_window_visible, 60s));
  }

  void close() {
    ASSERT_TRUE(xdotool({"key", "Escape"}));
    ASSERT_TRUE(eventually([] { return !shot_window_visible(); }));
  }
};

// A channel of the screen under the page's dimming, black at 0.45.
int dimmed(std::uint32_t pixel, int shift) { return static_cast<int>((pixel >> shift) & 0xff) * 55 / 100; }

bool is_dimmed(std::uint32_t seen, std::uint32_t before) {
  for (int shift : {0, 8, 16})
    if (std::abs(static_cast<int>((seen >> shift) & 0xff) - dimmed(before, shift)) > 2) return false;
  return true;
}

TEST_P(ShotOverPanelTest, EveryOpeningCoversTheWholeScreenWithItsFrameFromTheMap) {
  PanelDesktop desktop(GetParam().width, GetParam().height);
  XClient x;
  x.paint_root_pattern();
  start();
  xdotool({"search", "--onlyvisible", "--name", "^kova$", "windowminimize"});
  const int w = x.width(), h = x.height();
  const WindowBox whole{0, 0, w, h};
  // Patches in the panel, spread over the screen, and on its bottom rows.
  std::vector<ScreenWatch::Point> patches = {{w / 4, 10}, {w * 3 / 4, 10}, {w / 5, h - 4}, {w * 4 / 5, h - 4}};
  for (double fx : {0.1, 0.3, 0.5, 0.7, 0.9})
    for (double fy : {0.3, 0.6}) patches.push_back({static_cast<int>(fx * w), static_cast<int>(fy * h)});
  // The page's hint, black at 0.72 over the dimmed screen: the page is on the screen.
  const auto hint = [](std::uint32_t now, std::uint32_t before) {
    for (int shift : {0, 8, 16})
      if (std::abs(static_cast<int>((now >> shift) & 0xff) - dimmed(before, shift) * 28 / 100) > 3) return false;
    return true;
  };
  ScreenWatch watch(patches, {w / 2, 30}, hint);
  watch.also_accept(is_dimmed);

  const std::vector<Trigger> openings = {Trigger::Print, Trigger::Command, Trigger::Print, Trigger::Command};
  for (std::size_t i = 0; i < openings.size(); ++i) {
    SCOPED_TRACE("opening " + std::to_string(i) + (openings[i] == Trigger::Print ? " by PrintScreen" : " by command"));
    x.paint_root_pattern(0x202020u * static_cast<std::uint32_t>(i + 1));
    std::vector<std::uint32_t> before;
    for (const ScreenWatch::Point& p : patches) before.push_back(watch.pixel(p));
    watch.expect();
    watch.start();
    open(openings[i]);
    EXPECT_EQ(visible_window_box("kova screenshot"), whole) << "as it came on the screen";
    ASSERT_TRUE(eventually(
        [&] {
          const auto sign = watch.sign_at();
          return sign && watch.reads_after_sign() >= 30 && ScreenWatch::Clock::now() - *sign >= 300ms;
        },
        60s))
        << "the page never came on the screen";
    watch.stop();
    EXPECT_EQ(visible_window_box("kova screenshot"), whole);
    ASSERT_TRUE(watch.mapped_at().has_value()) << "no window mapped";
    const std::vector<ScreenWatch::Wrong> wrong = watch.wrong();
    std::string seen;
    for (std::size_t k = 0; k < wrong.size() && k < 8; ++k) seen += "\n  " + ScreenWatch::describe(wrong[k]);
    if (const auto last = watch.last_wrong()) seen += "\n  ...\n  " + ScreenWatch::describe(*last);
    EXPECT_TRUE(wrong.empty()) << watch.wrong_count() << " wrong reads:" << seen;
    for (std::size_t k = 0; k < patches.size(); ++k) {
      const std::uint32_t now = watch.pixel(patches[k]);
      EXPECT_TRUE(is_dimmed(now, before[k])) << "patch " << k << " at " << patches[k].x << "," << patches[k].y
                                             << " is not dimmed: " << std::hex << now << " over " << before[k];
    }
    close();
  }

  // A drag from the top row to the bottom row as soon as the window shows chooses that region.
  const std::string size = "401 \xc3\x97 " + std::to_string(h);
  for (Trigger trigger : {Trigger::Print, Trigger::Command}) {
    SCOPED_TRACE(trigger == Trigger::Print ? "a drag after PrintScreen" : "a drag after the command");
    open(trigger);
    ASSERT_TRUE(xdotool({"mousemove", "200", "0", "mousedown", "1", "mousemove", "400", std::to_string(h / 2),
                         "mousemove", "600", std::to_string(h - 1), "mouseup", "1"}));
    if (!shot_) shot_ = std::make_unique<CdpClient>(app_->attach(url_contains("kova://localhost/shot.html"), 20s));
    EXPECT_NO_THROW(
        shot_->wait_for("!document.getElementById('tools').hidden"
                        " && document.getElementById('size').textContent === " +
                            json(size).dump(),
                        20s))
        << shot_->evaluate("document.getElementById('size').textContent");
    close();
  }
}

// A user who knows the tool presses PrintScreen, drags at once and presses Return: a drag begun a
// tenth of a second after the window maps (before the page has taken over) and Return 50 ms after
// the release save the region dragged, first opening and later ones, also a region dragged to the
// screen's last row and column (which it takes in: the pixels under the press and the release are
// both in the region). A click on the page's Save button, where the toolbar comes for that region,
// 50 ms after the release is the page's too: it saves the region; and Ctrl+C copies it.
TEST_P(ShotOverPanelTest, AQuickDragAndAKeyOrAClickAtOnceActOnTheDraggedRegion) {
  PanelDesktop desktop(GetParam().width, GetParam().height);
  XClient x;
  x.paint_root_pattern();
  start();
  open_portal();
  const int w = x.width(), h = x.height();
  enum class Then { Return, ClickSave, CtrlC };
  struct Drag {
    int x0, y0, x1, y1;
    Then then = Then::Return;
  };
  const Drag drags[] = {{200, 150, 600, 350},
                        {w - 1, h - 1, w - 500, h - 300},
                        {w - 700, h - 400, w - 1, h - 1},
                        {200, 150, 600, 350, Then::ClickSave},
                        {300, 200, 899, 599, Then::CtrlC}};
  int saved = 0;
  std::vector<std::string> save_button;  // where the first region's Save button was, on the screen
  for (std::size_t i = 0; i < std::size(drags); ++i) {
    const Drag& d = drags[i];
    SCOPED_TRACE("opening " + std::to_string(i) + ", the drag from " + std::to_string(d.x0) + "," +
                 std::to_string(d.y0) + " to " + std::to_string(d.x1) + "," + std::to_string(d.y1));
    open(Trigger::Print);
    const auto n = [](int v) { return std::to_string(v); };
    std::vector<std::string> input = {"sleep", "0.1", "mousemove", n(d.x0), n(d.y0), "mousedown", "1"};
    input.insert(input.end(), {"mousemove", n((d.x0 + d.x1) / 2), n((d.y0 + d.y1) / 2)});
    input.insert(input.end(), {"mousemove", n(d.x1), n(d.y1), "mouseup", "1", "sleep", "0.05"});
    if (d.then == Then::ClickSave) {
      ASSERT_EQ(save_button.size(), 2u);
      input.insert(input.end(), {"mousemove", save_button[0], save_button[1], "click", "1"});
    } else {
      input.insert(input.end(), {"key", d.then == Then::CtrlC ? "ctrl+c" : "Return"});
    }
    ASSERT_TRUE(xdotool(input));
    const QSize size(std::abs(d.x1 - d.x0) + 1, std::abs(d.y1 - d.y0) + 1);
    if (d.then == Then::CtrlC) {  // the editor copies the region and closes
      ASSERT_TRUE(eventually([] { return !shot_window_visible(); }, 60s));
      QImage copied;
      EXPECT_TRUE(eventually(
          [&] {
            const ProgramOutput out = run_program({"xclip", "-selection", "clipboard", "-t", "image/png", "-o"});
            return out.status == 0 && copied.loadFromData(QByteArray::fromStdString(out.text), "PNG") &&
                   copied.size() == size;
          },
          60s))
          << copied.width() << "x" << copied.height();
      continue;
    }
    ++saved;
    if (!shot_) shot_ = std::make_unique<CdpClient>(app_->attach(url_contains("kova://localhost/shot.html"), 20s));
    ASSERT_NO_THROW(main_->wait_for("window.shots.length === " + std::to_string(saved), 60s))
        << "the page shows "
        << shot_->evaluate(
               "document.getElementById('hint').hidden ? 'the region ' + "
               "document.getElementById('size').textContent : 'no region'");
    const std::string id = main_->evaluate("window.shots[" + std::to_string(saved - 1) + "].id").get<std::string>();
    const json taken = call(*main_, "shot_take", {{"id", id}});
    ASSERT_TRUE(taken.contains("ok")) << taken.dump();
    const QImage picture = png_image(taken["ok"]["b64"].get<std::string>());
    const int left = std::min(d.x0, d.x1), top = std::min(d.y0, d.y1);
    EXPECT_EQ(std::make_pair(picture.width(), picture.height()), std::make_pair(size.width(), size.height()));
    // The picture is the frame's region: its first and last rows, pixel for pixel.
    if (picture.size() == size) {
      const std::vector<std::uint8_t> got = pixels_of(picture);
      for (int row : {0, size.height() - 1}) {
        const std::vector<std::uint8_t> want = frame_region(left, top + row, size.width(), 1);
        EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin() + std::ptrdiff_t{4} * size.width() * row))
            << "row " << row;
      }
    }
    if (i == 0) {
      const json at = shot_->evaluate(
          "(() => { const r = document.getElementById('save').getBoundingClientRect(), k = devicePixelRatio;"
          " return [Math.round((r.left + r.width / 2) * k), Math.round((r.top + r.height / 2) * k)]; })()");
      save_button = {std::to_string(at[0].get<int>()), std::to_string(at[1].get<int>())};
    }
    EXPECT_EQ(call(*main_, "shot_done", {{"id", id}, {"path", "storage/media/screenshots/a.png"}, {"error", nullptr}}),
              json({{"ok", nullptr}}));
    ASSERT_TRUE(eventually([] { return !shot_window_visible(); }, 20s));
  }
}

INSTANTIATE_TEST_SUITE_P(Screens, ShotOverPanelTest,
                         ::testing::Values(Screen{"TestDesktop"}, Screen{"Xvfb3840x2160", 3840, 2160}),
                         [](const ::testing::TestParamInfo<Screen>& info) { return info.param.name; });

TEST_F(ShotTest, ANativeEscapeEndsTheScreenshotWhenThePageDoesNotTakeTheKey) {
  start();
  press_print();
  // The page's own key handling is cut off, as when the page failed to load.
  shot_->evaluate(
      "['keydown', 'keyup'].forEach(t => window.addEventListener(t, e => e.stopPropagation(), true)); true");
  ASSERT_TRUE(xdotool({"key", "Escape"}));
  ASSERT_TRUE(eventually([] { return !shot_window_visible(); }));
  EXPECT_EQ(call(*main_, "shot_image"), json({{"error", "Nothing was read."}}));
}

TEST_F(ShotTest, EscapeInTheTextToolDropsTheTextAndKeepsTheScreenshot) {
  start();
  press_print();
  drag_region(100, 100, 400, 300);
  shot_->key_press("t");
  shot_->mouse_event(MouseEventType::moved, 150, 150, MouseButton::none);
  shot_->mouse_event(MouseEventType::pressed, 150, 150);
  shot_->mouse_event(MouseEventType::released, 150, 150);
  shot_->wait_for("!document.getElementById('text').hidden && document.activeElement.id === 'text'");
  ASSERT_TRUE(xdotool({"type", "hi"}));
  shot_->wait_for("document.getElementById('text').value === 'hi'");
  ASSERT_TRUE(xdotool({"key", "Escape"}));
  shot_->wait_for("document.getElementById('text').hidden");
  EXPECT_TRUE(call(*main_, "shot_image").contains("ok"));
  EXPECT_TRUE(shot_window_visible());
  // The next Escape closes.
  ASSERT_TRUE(xdotool({"key", "Escape"}));
  ASSERT_TRUE(eventually([] { return !shot_window_visible(); }));
}

// The region's size label and the toolbar are both on the screen and apart, wherever the region
// lies: reaching the bottom, the top and the bottom, the whole screen, a thin one at the top.
TEST_F(ShotTest, TheSizeLabelAndTheToolbarAreBothInSightWhereverTheRegionLies) {
  start();
  press_print();
  struct Case {
    int x0, y0, x1, y1;
    const char* size;
  };
  // Each drag starts outside the region before it (a press inside a region draws).
  for (const Case& c : {Case{700, 800, 1100, 1079, "401 \xc3\x97 280"}, Case{1000, 0, 1300, 1079, "301 \xc3\x97 1080"},
                        Case{1600, 0, 1919, 30, "320 \xc3\x97 31"}, Case{10, 1040, 400, 1079, "391 \xc3\x97 40"},
                        Case{0, 0, 1919, 1079, "1920 \xc3\x97 1080"}}) {
    SCOPED_TRACE(c.size);
    drag_region(c.x0, c.y0, c.x1, c.y1);
    EXPECT_EQ(shot_->evaluate("document.getElementById('size').textContent"), c.size);
    const json boxes = shot_->evaluate(
        "['size', 'tools'].map(id => { const r = document.getElementById(id).getBoundingClientRect();"
        " return [r.left, r.top, r.right, r.bottom]; })");
    const json& label = boxes[0];
    const json& tools = boxes[1];
    for (const json& box : boxes) {
      EXPECT_GE(box[0].get<double>(), 0) << box;
      EXPECT_GE(box[1].get<double>(), 0) << box;
      EXPECT_LE(box[2].get<double>(), 1920) << box;
      EXPECT_LE(box[3].get<double>(), 1080) << box;
    }
    const bool apart = label[2] <= tools[0] || tools[2] <= label[0] || label[3] <= tools[1] || tools[3] <= label[1];
    EXPECT_TRUE(apart) << "the size label " << label << " under the toolbar " << tools;
  }
}

TEST_F(ShotTest, ARegionIsSavedHandedToThePortalAndTheEditorCloses) {
  start();
  open_portal();
  press_print();
  drag_region(299, 199, 100, 100);  // dragged up and to the left
  EXPECT_EQ(shot_->evaluate("document.getElementById('size').textContent"), "200 × 100");
  const std::vector<std::uint8_t> expected = frame_region(100, 100, 200, 100);
  // A red rectangle drawn inside the region, from (150, 120) to (250, 180).
  shot_->key_press("r");
  shot_->wait_for("document.querySelector('[data-tool=rect]').classList.contains('on')");
  shot_->mouse_event(MouseEventType::moved, 150, 120, MouseButton::none);
  shot_->mouse_event(MouseEventType::pressed, 150, 120);
  shot_->mouse_event(MouseEventType::moved, 250, 180);
  shot_->mouse_event(MouseEventType::released, 250, 180);
  shot_->click_element("#save");
  main_->wait_for("window.shots.length === 1", 20s);
  const std::string id = main_->evaluate("window.shots[0].id").get<std::string>();
  EXPECT_FALSE(id.empty());
  const json taken = call(*main_, "shot_take", {{"id", id}});
  ASSERT_TRUE(taken.contains("ok")) << taken.dump();
  EXPECT_EQ(taken["ok"]["head"], json({137, 80, 78, 71, 13, 10, 26, 10}));
  const QImage picture = png_image(taken["ok"]["b64"].get<std::string>());
  ASSERT_EQ(picture.size(), QSize(200, 100));
  // The rectangle's outline is red; away from it the picture is the frame, pixel for pixel.
  EXPECT_EQ(picture.pixelColor(50, 50), QColor(0xff, 0x3b, 0x30));
  EXPECT_EQ(picture.pixelColor(150, 20), QColor(0xff, 0x3b, 0x30));
  const std::vector<std::uint8_t> got = pixels_of(picture);
  for (int y : {0, 5, 90, 99})
    for (int x = 0; x < 200; ++x) {
      const std::size_t at = (static_cast<std::size_t>(y) * 200 + x) * 4;
      ASSERT_TRUE(std::equal(got.begin() + at, got.begin() + at + 4, expected.begin() + at)) << x << "," << y;
    }
  EXPECT_EQ(call(*main_, "shot_take", {{"id", id}}), json({{"error", "No such screenshot."}}));
  // The portal reports where it stored the picture; the editor says so and closes.
  EXPECT_EQ(call(*main_, "shot_done", {{"id", id}, {"path", "storage/media/screenshots/a.png"}, {"error", nullptr}}),
            json({{"ok", nullptr}}));
  shot_->wait_for(
      "document.getElementById('status').textContent === "
      "'Saved: storage/media/screenshots/a.png (and copied)'");
  ASSERT_TRUE(eventually([] { return !shot_window_visible(); }));
  EXPECT_EQ(call(*main_, "shot_done", {{"id", "123"}, {"path", nullptr}, {"error", "x"}}), json({{"ok", nullptr}}));
}

TEST_F(ShotTest, APortalThatCouldNotStoreThePictureIsHeardAndThePictureDropped) {
  start();
  open_portal();
  press_print();
  drag_region(20, 20, 220, 120);
  shot_->click_element("#save");
  main_->wait_for("window.shots.length === 1", 20s);
  const std::string id = main_->evaluate("window.shots[0].id").get<std::string>();
  EXPECT_EQ(call(*main_, "shot_done", {{"id", id}, {"path", nullptr}, {"error", "Storage is full."}}),
            json({{"ok", nullptr}}));
  shot_->wait_for("document.getElementById('status').textContent === 'Not saved: Storage is full.'");
  EXPECT_EQ(call(*main_, "shot_take", {{"id", id}}), json({{"error", "No such screenshot."}}));
  // Not busy any more: another try is handed over under a new id.
  shot_->click_element("#save");
  main_->wait_for("window.shots.length === 2", 20s);
  EXPECT_NE(main_->evaluate("window.shots[1].id").get<std::string>(), id);
}

TEST_F(ShotTest, CopyPutsTheRegionOnTheClipboardAsPng) {
  start();
  press_print();
  drag_region(50, 60, 169, 139);
  const std::vector<std::uint8_t> expected = frame_region(50, 60, 120, 80);
  shot_->click_element("#copy");
  ASSERT_TRUE(eventually([] { return !shot_window_visible(); }));
  QImage picture;
  ASSERT_TRUE(eventually([&] {
    const ProgramOutput out = run_program({"xclip", "-selection", "clipboard", "-t", "image/png", "-o"});
    if (out.status != 0) return false;
    picture.loadFromData(QByteArray::fromStdString(out.text), "PNG");
    return !picture.isNull();
  }));
  picture = picture.convertToFormat(QImage::Format_RGBA8888);
  ASSERT_EQ(picture.size(), QSize(120, 80));
  EXPECT_TRUE(pixels_of(picture) == expected);
}

TEST_F(ShotTest, APictureNobodyTakesIsReportedAfterTheWait) {
  start({{"KOVA_TEST_TIME_SCALE", "0.02"}});  // 600 ms instead of 30 s
  open_portal();
  press_print();
  drag_region(10, 10, 110, 110);
  shot_->click_element("#save");
  main_->wait_for("window.shots.length === 1", 20s);
  shot_->wait_for(
      "document.getElementById('status').textContent === 'Not saved: kova\\'s page didn\\'t take it "
      "(signed out, or the tunnel down?). It\\'s on the clipboard.'",
      20s);
  const std::string id = main_->evaluate("window.shots[0].id").get<std::string>();
  EXPECT_EQ(call(*main_, "shot_take", {{"id", id}}), json({{"error", "No such screenshot."}}));
  EXPECT_TRUE(shot_window_visible());  // the editor stays for another try
}

TEST_F(ShotTest, CommandErrorsAreSentences) {
  start();
  EXPECT_EQ(call(*main_, "shot_image"), json({{"error", "Nothing was read."}}));
  EXPECT_EQ(call(*main_, "shot_close"), json({{"ok", nullptr}}));
  EXPECT_EQ(main_->evaluate(invoke_expression("shot_save", "{}")), json({{"error", "No picture."}}));
  EXPECT_EQ(main_->evaluate(invoke_expression("shot_save", "new Uint8Array(0)")), json({{"error", "No picture."}}));
  open_portal();
  EXPECT_EQ(call(*main_, "shot_take", {{"id", "1"}}), json({{"error", "No such screenshot."}}));
  const json refused = call(*main_, "shot_start");
  EXPECT_NE(refused.value("error", std::string()).find("not allowed"), std::string::npos) << refused.dump();
}

TEST_F(ShotTest, PreviewIsMadeOnlyWhileKovaIsInFront) {
  start();
  open_portal();
  json answer;
  ASSERT_TRUE(eventually([&] {
    answer = call(*main_, "preview_capture", {{"x", -10}, {"y", 0}, {"w", 100}, {"h", 50}, {"width", 400}});
    return answer.contains("ok");
  })) << answer.dump();
  EXPECT_EQ(answer["ok"]["bytes"], 8 + 100 * 50 * 4);
  EXPECT_EQ(answer["ok"]["head"], json({100, 0, 0, 0, 50, 0, 0, 0}));
  answer = call(*main_, "preview_capture", {{"x", 0}, {"y", 0}, {"w", 1000}, {"h", 500}, {"width", 200}});
  EXPECT_EQ(answer["ok"]["head"], json({200, 0, 0, 0, 100, 0, 0, 0})) << answer.dump();
  EXPECT_EQ(call(*main_, "preview_capture", {{"x", 5000}, {"y", 0}, {"w", 10}, {"h", 10}, {"width", 40}}),
            json({{"error", "Nothing to read."}}));
  const json bad = call(*main_, "preview_capture", {{"x", 0}, {"y", 0}, {"w", 10}, {"h", 10}, {"width", -1}});
  EXPECT_NE(bad.value("error", std::string()).find("invalid args `width`"), std::string::npos) << bad.dump();

  // Another program's window made active by the window manager.
  XClient other;
  const xcb_window_t window = other.block(200, 200, 300, 200, 0x336699, false);
  ASSERT_TRUE(xdotool({"windowactivate", "--sync", std::to_string(window)}));
  ASSERT_TRUE(eventually([&] {
    answer = call(*main_, "preview_capture", {{"x", 0}, {"y", 0}, {"w", 100}, {"h", 50}, {"width", 400}});
    return answer == json({{"error", "kova isn't in front."}});
  })) << answer.dump();
}

// The pixels of a preview answer ({"ok": {"b64": ...}}) as 0xRRGGBB values.
std::vector<std::uint32_t> preview_pixels(const json& answer) {
  const QByteArray bytes = QByteArray::fromBase64(QByteArray::fromStdString(answer["ok"]["b64"].get<std::string>()));
  std::vector<std::uint32_t> pixels;
  for (qsizetype i = 8; i + 3 < bytes.size(); i += 4) {
    const auto byte = [&](qsizetype k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
    pixels.push_back(byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2));
  }
  return pixels;
}

// A preview is a picture of the calling page itself: a window of another program kept above kova
// is not in it, and a page that a tab hides gets nothing.
TEST_F(ShotTest, APreviewHoldsTheCallingPagesOwnPixelsOnly) {
  start();
  open_portal();
  main_->evaluate(
      "(() => { const d = document.createElement('div'); d.style.cssText = 'position: fixed; left: 0; top: 0;"
      " width: 200px; height: 100px; background: rgb(200, 30, 100)'; document.body.appendChild(d); return true; })()");
  const json own = {{"x", 0}, {"y", 0}, {"w", 200}, {"h", 100}, {"width", 200}};
  json answer;
  ASSERT_TRUE(eventually([&] {
    answer = call(*main_, "preview_capture", own);
    return answer.contains("ok") && preview_pixels(answer) == std::vector<std::uint32_t>(200 * 100, 0xc81e64);
  })) << answer.dump().substr(0, 300);

  // A window of another program over the whole screen, kept above kova without taking the
  // front: kova is still in front, and the picture is still the page's own.
  XClient other;
  other.block(0, 0, 1920, 1080, 0x336699);
  ASSERT_EQ(screen_image().pixelColor(400, 400), QColor(0x33, 0x66, 0x99)) << "the other window lies over kova";
  answer = call(*main_, "preview_capture", own);
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_EQ(preview_pixels(answer), std::vector<std::uint32_t>(200 * 100, 0xc81e64));
}

// A preview as tall as the page holds every row of it once, in its place, all of one frame: the
// page is read in strips that join without a seam, and a page that draws anew while it is read
// (here at every animation frame) still gets a picture of one frame of itself.
TEST_F(ShotTest, ATallPreviewHoldsEveryRowOfOneFrameOfThePage) {
  start();
  open_portal();
  // Row y shows the colour of y + shift; the shift grows by one at every frame while it moves.
  const int height = main_->evaluate(
      "(() => { const h = window.innerHeight; const c = document.createElement('canvas'); c.width = 8; c.height = h;"
      " c.style.cssText = 'position: fixed; left: 0; top: 0; width: 8px; height: ' + h + 'px';"
      " document.body.appendChild(c); const g = c.getContext('2d'); window.shift = 0; window.moving = false;"
      " window.draw = () => { for (let y = 0; y < h; ++y) { const v = y + window.shift;"
      " g.fillStyle = 'rgb(' + (v % 256) + ', ' + ((v >> 8) % 256) + ', 77)'; g.fillRect(0, y, 8, 1); } };"
      " const step = () => { if (!window.moving) return; ++window.shift; window.draw(); requestAnimationFrame(step); };"
      " window.move = () => { window.moving = true; requestAnimationFrame(step); };"
      " window.draw(); return h; })()");
  ASSERT_GT(height, 600);
  const auto colour = [](int v) { return static_cast<std::uint32_t>(v % 256) << 16 | ((v >> 8) % 256) << 8 | 77; };
  const json tall = {{"x", 0}, {"y", 0}, {"w", 8}, {"h", height}, {"width", 8}};
  json answer;
  ASSERT_TRUE(eventually([&] {
    answer = call(*main_, "preview_capture", tall);
    return answer.contains("ok") && preview_pixels(answer).size() == std::size_t{8} * height &&
           preview_pixels(answer)[0] == colour(0) && preview_pixels(answer).back() == colour(height - 1);
  })) << answer.dump().substr(0, 300);
  // Every row of one frame: the shift that the first row shows holds for all of them.
  const auto one_frame = [&](const json& picture) {
    const std::vector<std::uint32_t> pixels = preview_pixels(picture);
    if (pixels.size() != std::size_t{8} * height) return std::string("a picture of ") + std::to_string(pixels.size());
    const int shift = static_cast<int>(pixels[0] >> 16) + static_cast<int>(pixels[0] >> 8 & 0xff) * 256;
    for (int y = 0; y < height; ++y)
      for (int x : {0, 7})
        if (pixels[static_cast<std::size_t>(y) * 8 + x] != colour(y + shift))
          return "row " + std::to_string(y) + " is not of the frame of row 0 (shift " + std::to_string(shift) + ")";
    return std::string();
  };
  EXPECT_EQ(one_frame(answer), "");
  main_->evaluate("window.move(); true");
  main_->wait_for("window.shift > 10");
  const int before = main_->evaluate("window.shift").get<int>();
  for (int i = 0; i < 5; ++i) {
    answer = call(*main_, "preview_capture", tall);
    ASSERT_TRUE(answer.contains("ok")) << answer.dump().substr(0, 300);
    EXPECT_EQ(one_frame(answer), "") << "picture " << i;
  }
  EXPECT_GT(main_->evaluate("window.shift").get<int>(), before) << "the page did not move while it was read";
}

TEST_F(ShotTest, APageThatATabHidesGetsNoPreview) {
  start();
  open_portal();
  ASSERT_TRUE(eventually([&] {
    return call(*main_, "preview_capture", {{"x", 0}, {"y", 0}, {"w", 50}, {"h", 50}, {"width", 50}}).contains("ok");
  }));
  // A terminal tab on show: the portal page under it is refused, and reads nothing of the tab.
  CdpClient strip = app_->attach(url_contains("kova://localhost/tabs.html"));
  strip.wait_for("document.readyState === 'complete' && typeof window.__FW__ === 'object'");
  strip.evaluate("__FW__.core.invoke('tab_new', {profile: null}).then(() => true)");
  CdpClient terminal = app_->attach(url_contains("kova://localhost/terminal.html"));
  terminal.wait_for("document.readyState === 'complete'");
  json answer;
  ASSERT_TRUE(eventually([&] {
    answer = call(*main_, "preview_capture", {{"x", 0}, {"y", 0}, {"w", 2000}, {"h", 2000}, {"width", 800}});
    return answer == json({{"error", "The page isn't on show."}});
  })) << answer.dump().substr(0, 300);
  // Back on the portal, its own page gets its picture again.
  strip.evaluate("__FW__.core.invoke('tab_select', {id: 'main'}).then(() => true)");
  ASSERT_TRUE(eventually([&] {
    answer = call(*main_, "preview_capture", {{"x", 0}, {"y", 0}, {"w", 50}, {"h", 50}, {"width", 50}});
    return answer.contains("ok");
  })) << answer.dump().substr(0, 300);
}

// A field of /proc/<pid>/status in kB ("VmRSS", "VmHWM"), -1 when unreadable.
long long status_kb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1));
  return -1;
}

// A storm of previews from the portal page: the page's pixels are read once at a time (in strips,
// between which the GUI thread does other work) and the calls that come meanwhile share them; a
// few calls are under way at once and the rest are told so. The window goes on answering (a small
// command timed again and again from the tab strip and from the portal page, a 10 ms timer in the
// portal page) and kova's memory, with its renderers', grows by little.
TEST_F(ShotTest, AStormOfPreviewsLeavesTheWindowAnsweringAndTheMemoryBounded) {
  start();
  open_portal();
  main_->evaluate(
      "(() => { document.body.style.background = 'linear-gradient(90deg, #c81e64, #1e64c8)'; return true; })()");
  const json whole = {{"x", 0}, {"y", 0}, {"w", 10000}, {"h", 10000}, {"width", 800}};
  json answer;
  ASSERT_TRUE(eventually([&] {
    answer = call(*main_, "preview_capture", whole);
    return answer.contains("ok");
  })) << answer.dump().substr(0, 300);

  // The peak resident size from here on: VmHWM set back to what is resident now.
  std::vector<pid_t> processes = renderer_processes(app_->pid());
  processes.push_back(app_->pid());
  long long before_kb = 0;
  for (pid_t pid : processes) {
    std::ofstream(std::filesystem::path("/proc") / std::to_string(pid) / "clear_refs") << "5";
    before_kb += status_kb(pid, "VmRSS");
  }

  // The tab strip's page, in a renderer of its own, asks for a small command again and again
  // meanwhile: its answer time is the GUI thread's.
  CdpClient strip = app_->attach(url_contains("kova://localhost/tabs.html"));
  strip.wait_for("document.readyState === 'complete' && typeof window.__FW__ === 'object'");
  strip.evaluate(R"((() => {
    window.longest = 0; window.asked = 0; window.going = true;
    (async () => {
      while (window.going) {
        const t = performance.now();
        await __FW__.core.invoke('picker_recent');
        window.longest = Math.max(window.longest, performance.now() - t);
        ++window.asked;
        await new Promise(r => setTimeout(r, 10));
      }
    })();
    return true;
  })())");

  const json storm = main_->evaluate(R"((async () => {
    const inv = __FW__.core.invoke;
    let last = performance.now(), gap = 0;
    const timer = setInterval(() => { const t = performance.now(); gap = Math.max(gap, t - last); last = t; }, 10);
    let settled = false, pictures = 0, sentences = [];
    const calls = [];
    // Sent 20 at a time, so that the page's own sending keeps its timer waiting only briefly.
    for (let i = 0; i < 400; i += 20) {
      for (let k = 0; k < 20; ++k)
        calls.push(inv('preview_capture', )" +
                                         whole.dump() + R"().then(b => { pictures += b.byteLength > 8 ? 1 : 0; },
                                                            e => { sentences.push(String(e)); }));
      await new Promise(r => setTimeout(r, 0));
    }
    const all = Promise.all(calls).then(() => { settled = true; });
    let small = 0, asked = 0;
    while (!settled) {
      const t = performance.now();
      await inv('get_close_to_tray');
      small = Math.max(small, performance.now() - t);
      ++asked;
      await new Promise(r => setTimeout(r, 10));
    }
    await all;
    clearInterval(timer);
    return {pictures, sentences: [...new Set(sentences)], answered: pictures + sentences.length, gap, small, asked};
  })())",
                                     true, 180s);
  const json gui = strip.evaluate("window.going = false; ({longest: window.longest, asked: window.asked})");
  long long peak_kb = 0;
  for (pid_t pid : processes) peak_kb += status_kb(pid, "VmHWM");
  const double growth_mb = static_cast<double>(peak_kb - before_kb) / 1024;
  std::printf("400 previews: %s; the strip's small command: %s; memory grew by %.0f MB at the peak\n",
              storm.dump().c_str(), gui.dump().c_str(), growth_mb);

  // Unbounded, on a busy machine: the strip waited 11 s, the portal page's command 19 s and its
  // timer 8.5 s, and the memory grew by 2.5 GB. Bounded: about a tenth of a second, and 70 MB, on
  // a quiet machine; the limits leave a busy two-core machine room on that side of the gap.
  EXPECT_EQ(storm["answered"], 400) << storm.dump();
  EXPECT_GE(storm["pictures"].get<int>(), 1) << storm.dump();
  for (const json& sentence : storm["sentences"]) EXPECT_EQ(sentence, "Too many previews at once; try again.");
  EXPECT_GT(gui["asked"].get<int>(), 0);
  EXPECT_LT(gui["longest"].get<double>(), 5000) << gui.dump();
  EXPECT_LT(storm["small"].get<double>(), 5000) << storm.dump();
  EXPECT_LT(storm["gap"].get<double>(), 5000) << storm.dump();
  EXPECT_LT(growth_mb, 400);
}

TEST_F(ShotTest, WithoutX11ScreenCaptureIsRefusedAndPrintIsLeftAlone) {
  start({{"WAYLAND_DISPLAY", "wayland-kova-test"}, {"QT_QPA_PLATFORM", "xcb"}});
  EXPECT_EQ(call(*main_, "shot_start"), json({{"error", "Screen capture needs an X11 session."}}));
  open_portal();
  EXPECT_EQ(call(*main_, "preview_capture", {{"x", 0}, {"y", 0}, {"w", 10}, {"h", 10}, {"width", 40}}),
            json({{"error", "Screen capture needs an X11 session."}}));
  // The key is free for another program.
  XClient other;
  const xcb_keycode_t print = other.keycode_of(0xff61);
  ASSERT_NE(print, 0);
  const auto start =
      xcb_grab_key_checked(other.c(), 0, other.root(), 0, print, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
  xcb_generic_error_t* error = xcb_request_check(other.c(), start);
  EXPECT_EQ(error, nullptr);
  std::free(error);
  EXPECT_TRUE(app_->running());
}

TEST_F(ShotTest, WhenAnotherProgramHoldsPrintKovaRunsWithoutItAndSaysSoOnce) {
  PrintKeyHeldByOther other;
  start();
  const std::string line = PrintKeyHeldByOther::kKovaSays;
  ASSERT_TRUE(eventually([&] { return app_->stderr_text().find(line) != std::string::npos; })) << app_->stderr_text();
  EXPECT_EQ(app_->stderr_text().find(line), app_->stderr_text().rfind(line));
  // kova runs on, and a screenshot can still be started by command.
  EXPECT_EQ(call(*main_, "shot_start"), json({{"ok", nullptr}}));
  EXPECT_TRUE(eventually(shot_window_visible));
}

// Ctrl+C typed once the page holds the region dragged on the cover, while the cover is still up
// (here the page's picture is kept from matching the cover's, so the cover stays), copies the
// region and closes the editor: the page that takes the key has the keyboard focus.
TEST_F(ShotTest, CtrlCTypedWhileTheCoverIsStillUpCopiesTheRegion) {
  start();
  open_portal();
  ASSERT_TRUE(xdotool({"key", "Print"}));
  ASSERT_TRUE(eventually(shot_window_visible, 60s));
  shot_ = std::make_unique<CdpClient>(app_->attach(url_contains("kova://localhost/shot.html"), 20s));
  // The page's picture never matches the cover's from the first: the cover stays.
  ASSERT_NO_THROW(shot_->wait_for("!!document.getElementById('size')", 20s));
  shot_->evaluate("document.body.style.filter = 'invert(1)'");
  ASSERT_TRUE(xdotool({"mousemove", "300", "200", "mousedown", "1", "mousemove", "600", "400", "mousemove", "899",
                       "599", "mouseup", "1"}));
  ASSERT_NO_THROW(shot_->wait_for("document.getElementById('size').textContent === '600 \u00d7 400'", 20s));
  ASSERT_TRUE(xdotool({"key", "ctrl+c"}));
  EXPECT_TRUE(eventually([] { return !shot_window_visible(); }, 20s))
      << shot_->evaluate("document.getElementById('status').textContent");
  QImage copied;
  EXPECT_TRUE(eventually(
      [&] {
        const ProgramOutput out = run_program({"xclip", "-selection", "clipboard", "-t", "image/png", "-o"});
        return out.status == 0 && copied.loadFromData(QByteArray::fromStdString(out.text), "PNG") &&
               copied.size() == QSize(600, 400);
      },
      60s))
      << copied.width() << "x" << copied.height();
}

}  // namespace
}  // namespace kova::test
