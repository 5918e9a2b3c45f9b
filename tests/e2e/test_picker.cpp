// The clipboard and the colour picker in the real kova under the test desktop: text both ways
// with xclip as the other X client, a file list, an owner that stopped answering; the picker over
// windows of known colours with xdotool moving the real pointer.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <QImage>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "gui/screen_watch.hpp"
#include "gui/x_fixtures.hpp"
#include "support/cdp.hpp"
#include "support/eventually.hpp"
#include "support/kova_e2e.hpp"
#include "support/screen_area.hpp"
#include "support/session.hpp"
#include "support/x_windows.hpp"

namespace kova::test {
namespace {

using nlohmann::json;

// A call from a page, with a longer bound: the clipboard commands wait on other X clients.
json call(CdpClient& page, const std::string& cmd, const json& args = json::object()) {
  return invoke(page, cmd, args, 30s);
}

// Who takes the clipboard from now on, as the X server tells it (XFixes): the clipboard's
// previous owner may still answer for the same format until the new one has taken it.
class ClipboardTakeWatch {
 public:
  ClipboardTakeWatch() : c_(xcb_connect(nullptr, nullptr)) {
    if (xcb_connection_has_error(c_)) throw std::runtime_error("can't reach the X server");
    free(xcb_xfixes_query_version_reply(c_, xcb_xfixes_query_version(c_, 5, 0), nullptr));
    const xcb_query_extension_reply_t* xfixes = xcb_get_extension_data(c_, &xcb_xfixes_id);
    if (!xfixes || !xfixes->present) throw std::runtime_error("the X server has no XFixes");
    notify_ = static_cast<std::uint8_t>(xfixes->first_event + XCB_XFIXES_SELECTION_NOTIFY);
    const std::string name = "CLIPBOARD";
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&free)> atom(
        xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(name.size()), name.data()),
                              nullptr),
        &free);
    if (!atom) throw std::runtime_error("no CLIPBOARD atom");
    const xcb_window_t window = xcb_generate_id(c_);
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_xfixes_select_selection_input(c_, window, atom->atom, XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER);
    // In force once the server has answered a later request.
    free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }
  ~ClipboardTakeWatch() { xcb_disconnect(c_); }
  ClipboardTakeWatch(const ClipboardTakeWatch&) = delete;
  ClipboardTakeWatch& operator=(const ClipboardTakeWatch&) = delete;

  // Whether a client has taken the clipboard since the watch began.
  bool taken() {
    while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
      if ((e->response_type & 0x7f) == notify_ &&
          reinterpret_cast<xcb_xfixes_selection_notify_event_t*>(e)->owner != XCB_WINDOW_NONE)
        taken_ = true;
      free(e);
    }
    return taken_;
  }

 private:
  xcb_connection_t* c_;
  std::uint8_t notify_ = 0;
  bool taken_ = false;
};

// xclip owning the clipboard with the bytes of a file, in the foreground until it loses it.
class XclipOwner {
 public:
  XclipOwner(const std::string& bytes, const std::string& target = "UTF8_STRING") {
    ClipboardTakeWatch takes;
    path_ = std::filesystem::temp_directory_path() /
            ("kova-clip-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::ofstream(path_, std::ios::binary) << bytes;
    std::vector<std::string> args = {"xclip", "-quiet", "-selection", "clipboard", "-t", target, "-i", path_.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (::posix_spawnp(&pid_, "xclip", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // It owns the clipboard once it has taken it (nothing else takes it meanwhile) and answers for
    // its own format.
    const bool owning = eventually([&] {
      return takes.taken() && run_program({"timeout", "5", "xclip", "-o", "-selection", "clipboard", "-t", "TARGETS"})
                                      .text.find(target) != std::string::npos;
    });
    if (!owning) {
      end();
      std::error_code ignored;
      std::filesystem::remove(path_, ignored);
      throw std::runtime_error("xclip did not take the clipboard for " + target);
    }
  }
  ~XclipOwner() {
    end();
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  pid_t pid() const { return pid_; }

  // Ends xclip (also when it was stopped).
  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGCONT);
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  static inline int counter_ = 0;
  pid_t pid_ = -1;
  std::filesystem::path path_;
};

std::string xclip_out() { return run_program({"timeout", "5", "xclip", "-o", "-selection", "clipboard"}).text; }

bool picker_visible() { return !visible_windows("kova color picker").empty(); }

const char* kPortalHome = "<!doctype html><meta charset=\"utf-8\"><title>Home</title><p>Home</p>";

class PickerTest : public DirectPortalTest {
 protected:
  void start(Env env = {}) { launch_kova({.portal = {.pages = {{"index.html", kPortalHome}}}, .env = std::move(env)}); }

  // Starts the picker with the pointer at (x, y) and waits for its window.
  void start_picker(int x, int y) {
    ASSERT_TRUE(xdotool({"mousemove", std::to_string(x), std::to_string(y)}));
    EXPECT_EQ(call(*main_, "picker_start"), (json{{"ok", nullptr}}));
    ASSERT_TRUE(eventually(picker_visible));
  }

  // The picker's page, once it has put the opening's frame (width × height) under the loupe.
  CdpClient& picker_page(int width = 0, int height = 0) {
    if (!picker_)
      picker_ = std::make_unique<CdpClient>(app_->attach(url_contains("kova://localhost/picker.html"), 20s));
    picker_->wait_for("document.readyState === 'complete' && typeof window.__FW__ === 'object'", 20s);
    if (width > 0)
      picker_->wait_for("(() => { const s = document.getElementById('screen'); return !s.hidden && s.width === " +
                            std::to_string(width) + " && s.height === " + std::to_string(height) + "; })()",
                        20s);
    return *picker_;
  }

  // The colour (0xRRGGBB) web view "main" draws at screen point (x, y), from its own rendering. The
  // view fills its window's width and lower part (the tab strip lies above it).
  std::uint32_t main_pixel_at(int x, int y) {
    const json box = main_->evaluate("[screenX, screenY, outerWidth - innerWidth, outerHeight - innerHeight]");
    const int left = box[0].get<int>() + box[2].get<int>(), top = box[1].get<int>() + box[3].get<int>();
    const std::vector<std::uint8_t> png = main_->screenshot_png();
    const QImage image = QImage::fromData(png.data(), static_cast<int>(png.size()), "PNG");
    if (!image.valid(x - left, y - top)) {
      ADD_FAILURE() << "(" << x << ", " << y << ") is outside the view at " << box;
      return 0;
    }
    return image.pixel(x - left, y - top) & 0xFFFFFFu;
  }

  std::unique_ptr<CdpClient> picker_;
};

std::string rgb_text(std::uint32_t rgb) {
  char text[8];
  std::snprintf(text, sizeof text, "#%06X", rgb & 0xFFFFFFu);
  return text;
}

TEST_F(PickerTest, ClipboardTextBothWaysWithAnotherXClient) {
  start();
  // kova to xclip.
  const std::string text = "h\xC3\xA9llo \xF0\x9F\x98\x80 line\ntwo";
  EXPECT_EQ(call(*main_, "clipboard_write", {{"text", text}}), (json{{"ok", nullptr}}));
  EXPECT_EQ(xclip_out(), text);
  EXPECT_EQ(call(*main_, "clipboard_read"), (json{{"ok", text}}));
  EXPECT_EQ(call(*main_, "clipboard_write", {{"text", ""}}), (json{{"ok", nullptr}}));
  EXPECT_EQ(call(*main_, "clipboard_read"), (json{{"ok", ""}}));

  // xclip to kova: plain, with a NUL, with bytes that are not UTF-8.
  struct Case {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"from xclip \xC3\xA9", "from xclip \xC3\xA9"},
      {std::string("cut here\0not this", 17), "cut here"},
      {"ok\xFF!", "ok\xEF\xBF\xBD!"},
  };
  for (const Case& c : cases) {
    XclipOwner owner(c.bytes);
    EXPECT_EQ(call(*main_, "clipboard_read"), (json{{"ok", c.text}})) << c.text;
  }
}

TEST_F(PickerTest, AStoppedOwnerIsBusyAndKovaKeepsRunning) {
  start();
  XclipOwner owner("held");
  ASSERT_EQ(call(*main_, "clipboard_read"), (json{{"ok", "held"}}));
  ASSERT_EQ(::kill(owner.pid(), SIGSTOP), 0);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(call(*main_, "clipboard_read"), (json{{"error", "The clipboard is busy."}}));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
  // The GUI thread answers a synchronous command at once.
  EXPECT_EQ(call(*main_, "picker_recent"), (json{{"ok", json::array()}}));
  // Once the stopped owner is gone, a new owner is read as usual.
  owner.end();
  XclipOwner next("next");
  EXPECT_EQ(call(*main_, "clipboard_read"), (json{{"ok", "next"}}));
}

// On a Wayland desktop kova runs through XWayland: the clipboard is still read over kova's own X
// connection, so an owner that stopped answering is busy and the GUI thread answers meanwhile.
TEST_F(PickerTest, UnderXWaylandAStoppedOwnerIsBusyWhileTheWindowAnswers) {
  start({{"WAYLAND_DISPLAY", "wayland-kova-test"}});
  XclipOwner owner("held");
  ASSERT_EQ(call(*main_, "clipboard_read"), (json{{"ok", "held"}}));
  ASSERT_EQ(::kill(owner.pid(), SIGSTOP), 0);
  // Both calls leave the page together; the synchronous one must not wait for the read.
  const json order = main_->evaluate(
      "(async () => { const seen = []; const inv = __FW__.core.invoke;"
      " const read = inv('clipboard_read').then(v => ({ok: v}), e => ({error: String(e)}))"
      "   .then(a => { seen.push('read'); return a; });"
      " await inv('picker_recent'); seen.push('recent');"
      " return {answer: await read, seen}; })()",
      true, 30s);
  EXPECT_EQ(order["answer"], (json{{"error", "The clipboard is busy."}}));
  EXPECT_EQ(order["seen"], (json{"recent", "read"}));
  owner.end();
  XclipOwner next("next");
  EXPECT_EQ(call(*main_, "clipboard_read"), (json{{"ok", "next"}}));
  EXPECT_EQ(call(*main_, "clipboard_write", {{"text", "from kova"}}), (json{{"ok", nullptr}}));
  EXPECT_EQ(xclip_out(), "from kova");
}

TEST_F(PickerTest, FileListFromTheClipboard) {
  start();
  open_portal();
  {
    XclipOwner owner(
        "# two files\r\nfile:///tmp/a%20b.txt\r\nfile://elsewhere/etc/hosts\r\nhttps://x.example/y\r\n"
        "file://localhost/tmp/%C3%A9t%C3%A9\r\n",
        "text/uri-list");
    EXPECT_EQ(call(*main_, "clipboard_files"), (json{{"ok", {"/tmp/a b.txt", "/tmp/\xC3\xA9t\xC3\xA9"}}}));
  }
  XclipOwner text_only("just text");
  EXPECT_EQ(call(*main_, "clipboard_files"), (json{{"ok", json::array()}}));
}

TEST_F(PickerTest, PicksTheColourUnderThePointer) {
  XClient x;
  const xcb_window_t red = x.block(100, 300, 200, 200, 0xFF0000);
  const xcb_window_t white = x.block(400, 300, 200, 200, 0xFFFFFF);
  start();
  start_picker(200, 400);
  CdpClient& page = picker_page(x.width(), x.height());
  const json at = call(page, "picker_at");
  ASSERT_TRUE(at.contains("ok")) << at.dump();
  EXPECT_EQ(at["ok"]["hex"], "#FF0000");
  EXPECT_EQ(at["ok"]["grid"][60], "#FF0000");
  EXPECT_EQ(at["ok"]["grid"].size(), 121u);
  EXPECT_EQ(at["ok"]["size"], 11);
  EXPECT_EQ(at["ok"]["x"], 200);
  EXPECT_EQ(at["ok"]["y"], 400);
  // The page draws the loupe once the pointer moves, with the colour text.
  // The blocks go away; the picker still reads the screen as it was when it opened, and the pointer
  // now reaches the picker's window (override-redirect blocks would stay above it).
  xcb_unmap_window(x.c(), red);
  xcb_unmap_window(x.c(), white);
  x.sync();
  ASSERT_TRUE(xdotool({"mousemove", "500", "400"}));
  page.wait_for("!document.getElementById('loupe').hidden && document.getElementById('hex').textContent === '#FFFFFF'",
                20s);
  // The screen as it was at the start lies under the loupe, at its full size.
  EXPECT_EQ(page.evaluate("(() => { const s = document.getElementById('screen');"
                          " return [s.hidden, s.width, s.height]; })()"),
            json({false, x.width(), x.height()}));
  // The loupe sits right of and below the cursor, and flips at the screen's right and bottom edges.
  const std::string loupe_box =
      "(() => { const r = document.getElementById('loupe').getBoundingClientRect();"
      " return [Math.round(r.left), Math.round(r.top), Math.round(r.right), Math.round(r.bottom)]; })()";
  const json near = page.evaluate(loupe_box);
  EXPECT_EQ(near[0], 524);
  EXPECT_EQ(near[1], 424);
  const std::string corner_x = std::to_string(x.width() - 10), corner_y = std::to_string(x.height() - 10);
  ASSERT_TRUE(xdotool({"mousemove", corner_x, corner_y}));
  ASSERT_TRUE(eventually([&] { return page.evaluate(loupe_box)[2] == x.width() - 10 - 24; }))
      << page.evaluate(loupe_box);
  EXPECT_EQ(page.evaluate(loupe_box)[3], x.height() - 10 - 24);
  ASSERT_TRUE(xdotool({"mousemove", "500", "400"}));
  page.wait_for("document.getElementById('loupe').getBoundingClientRect().left === 524", 20s);
  // A real left click picks: the window hides and the colour is on the clipboard.
  ASSERT_TRUE(xdotool({"click", "1"}));
  EXPECT_TRUE(eventually([] { return !picker_visible(); }));
  EXPECT_TRUE(eventually([] { return xclip_out() == "#FFFFFF"; }));
  EXPECT_EQ(call(*main_, "picker_recent"), (json{{"ok", {"#FFFFFF"}}}));

  // Escape cancels and keeps the list; so does a right click.
  start_picker(200, 400);
  ASSERT_TRUE(xdotool({"key", "Escape"}));
  EXPECT_TRUE(eventually([] { return !picker_visible(); }));
  start_picker(200, 400);
  ASSERT_TRUE(xdotool({"click", "3"}));
  EXPECT_TRUE(eventually([] { return !picker_visible(); }));
  EXPECT_EQ(call(*main_, "picker_recent"), (json{{"ok", {"#FFFFFF"}}}));
  EXPECT_EQ(xclip_out(), "#FFFFFF");

  // A new opening shows no loupe until the pointer moves.
  start_picker(200, 400);
  EXPECT_EQ(page.evaluate("document.getElementById('loupe').hidden"), true);
  EXPECT_EQ(call(*main_, "picker_cancel"), (json{{"ok", nullptr}}));
  EXPECT_TRUE(eventually([] { return !picker_visible(); }));
}

// The window shows the new frame itself from the start and lets the page be seen only once the
// page has drawn that frame on show: the page is held by the debugger just before it says so, and
// meanwhile the window is on the screen with the frame and without the page's hint. The frame comes
// to the page compressed, far smaller than its pixels.
TEST_F(PickerTest, TheWindowHoldsTheFrameUntilThePageHasDrawnIt) {
  XClient x;
  x.block(100, 300, 200, 200, 0xFF0000);
  start();
  start_picker(200, 400);  // the first opening builds the page
  CdpClient& page = picker_page(x.width(), x.height());
  EXPECT_EQ(call(*main_, "picker_cancel"), (json{{"ok", nullptr}}));
  ASSERT_TRUE(eventually([] { return !picker_visible(); }));

  page.call("Debugger.enable");
  std::string script;
  while (script.empty()) {
    const json parsed = page.wait_for_event("Debugger.scriptParsed");
    if (parsed.value("url", "").ends_with("/picker.js")) script = parsed["scriptId"];
  }
  const std::string source = page.call("Debugger.getScriptSource", {{"scriptId", script}})["scriptSource"];
  const auto line_of = [&](const std::string& text) {
    const std::size_t at = source.find(text);
    EXPECT_NE(at, std::string::npos) << text;
    return static_cast<int>(std::count(source.begin(), source.begin() + static_cast<long>(at), '\n'));
  };
  const int fetched = line_of("return createImageBitmap(");
  const int painted = line_of("return invoke('picker_painted'");
  for (int line : {fetched, painted})
    page.call("Debugger.setBreakpoint", {{"location", {{"scriptId", script}, {"lineNumber", line}}}});

  // What the screen shows where the page's hint goes, and the pixel itself.
  const auto shown = [&](int px, int py) {
    auto cookie = xcb_get_image(x.c(), XCB_IMAGE_FORMAT_Z_PIXMAP, x.root(), static_cast<std::int16_t>(px),
                                static_cast<std::int16_t>(py), 1, 1, ~0u);
    std::unique_ptr<xcb_get_image_reply_t, decltype(&std::free)> image(xcb_get_image_reply(x.c(), cookie, nullptr),
                                                                       &std::free);
    if (!image || xcb_get_image_data_length(image.get()) < 4) return std::string();
    const std::uint8_t* bgrx = xcb_get_image_data(image.get());
    char text[8];
    std::snprintf(text, sizeof text, "#%02X%02X%02X", bgrx[2], bgrx[1], bgrx[0]);
    return std::string(text);
  };
  const int hint_x = x.width() / 2, hint_y = 26;
  const std::string under_hint = shown(hint_x, hint_y);

  main_->evaluate(
      "window.started = null; __FW__.core.invoke('picker_start')"
      ".then(v => ({ok: v}), e => ({error: String(e)})).then(a => { window.started = a; }); true");
  const auto on_frame = [&page](const json& pause, const std::string& expression) {
    return page
        .call("Debugger.evaluateOnCallFrame", {{"callFrameId", pause["callFrames"][0]["callFrameId"]},
                                               {"expression", expression},
                                               {"returnByValue", true}})["result"]["value"]
        .get<std::int64_t>();
  };
  // The first opening's report, held while its page was hidden by the cancel, may come first now
  // that the page shows again: it names an older frame, and kova takes it for nothing.
  json paused = page.wait_for_event("Debugger.paused", 30s);
  std::vector<std::int64_t> older;
  while (paused["callFrames"][0]["location"]["lineNumber"] == painted) {
    older.push_back(on_frame(paused, "d.frame"));
    page.call("Debugger.resume");
    paused = page.wait_for_event("Debugger.paused", 30s);
  }
  ASSERT_EQ(paused["callFrames"][0]["location"]["lineNumber"], fetched);
  const json size = page.call("Debugger.evaluateOnCallFrame", {{"callFrameId", paused["callFrames"][0]["callFrameId"]},
                                                               {"expression", "png.byteLength"},
                                                               {"returnByValue", true}});
  const std::int64_t pixels = static_cast<std::int64_t>(x.width()) * x.height();
  EXPECT_GT(size["result"]["value"].get<std::int64_t>(), 0);
  EXPECT_LT(size["result"]["value"].get<std::int64_t>(), pixels * 4 / 8) << "the frame came uncompressed";
  page.call("Debugger.resume");

  paused = page.wait_for_event("Debugger.paused", 30s);
  ASSERT_EQ(paused["callFrames"][0]["location"]["lineNumber"], painted);
  for (std::int64_t frame : older) EXPECT_LT(frame, on_frame(paused, "d.frame"));
  // The page has its frame and has drawn it; the window is on show and answered, with the frame
  // over the page: where the hint goes, the screen as it was.
  EXPECT_TRUE(picker_visible());
  main_->wait_for("window.started !== null", 30s);
  EXPECT_EQ(main_->evaluate("window.started"), (json{{"ok", nullptr}}));
  EXPECT_EQ(shown(hint_x, hint_y), under_hint);
  page.call("Debugger.resume");
  page.call("Debugger.disable");

  // Once the page has said so, it is seen: its hint comes on the screen.
  EXPECT_TRUE(eventually([&] { return shown(hint_x, hint_y) != under_hint; }))
      << "the hint never came: " << shown(hint_x, hint_y);
  EXPECT_EQ(page.evaluate("(() => { const s = document.getElementById('screen');"
                          " return [s.hidden, s.width, s.height]; })()"),
            json({false, x.width(), x.height()}));
  // What the window shows on the X screen is the frame itself, pixel for pixel.
  const int px = x.width() / 2, py = x.height() / 2;
  ASSERT_TRUE(xdotool({"mousemove", std::to_string(px), std::to_string(py)}));
  const json sample = call(*main_, "picker_at");
  ASSERT_TRUE(sample.contains("ok")) << sample.dump();
  EXPECT_TRUE(eventually([&] { return shown(px, py) == sample["ok"]["hex"]; }))
      << shown(px, py) << " on the screen, " << sample["ok"]["hex"] << " in the frame";
  EXPECT_EQ(call(*main_, "picker_cancel"), (json{{"ok", nullptr}}));
}

// The window lets the page be seen only once the web view shows the frame, whatever the page says:
// a page whose frame is not seen (its screen canvas made invisible) says it has drawn it, and the
// screen goes on showing the frame, never the bare page; a click still picks. Once the canvas shows
// again, the page takes over as usual.
TEST_F(PickerTest, ThePageIsSeenOnlyOnceTheWebViewShowsTheFrame) {
  XClient x;
  x.paint_root_pattern();
  start({{"QT_QUICK_BACKEND", "software"}});
  xdotool({"windowminimize", visible_window("kova")});
  xcb_warp_pointer(x.c(), XCB_NONE, x.root(), 0, 0, 0, 0, 10, 10);
  x.sync();
  start_picker(10, 10);  // the first opening builds the page
  CdpClient& page = picker_page(x.width(), x.height());
  EXPECT_EQ(call(*main_, "picker_cancel"), (json{{"ok", nullptr}}));
  ASSERT_TRUE(eventually([] { return !picker_visible(); }));

  std::vector<ScreenWatch::Point> patches;
  for (double fx : {0.15, 0.45, 0.75})
    for (double fy : {0.3, 0.6, 0.9})
      patches.push_back({static_cast<int>(fx * x.width()), static_cast<int>(fy * x.height())});
  const auto hint = [](std::uint32_t now, std::uint32_t before) {
    for (int shift : {0, 8, 16}) {
      const double want = 32 * 0.92 + static_cast<double>((before >> shift) & 0xff) * 0.08;
      if (std::abs(static_cast<double>((now >> shift) & 0xff) - want) > 4) return false;
    }
    return true;
  };
  ScreenWatch watch(patches, {x.width() / 2, 26}, hint);

  page.evaluate("document.getElementById('screen').style.setProperty('visibility', 'hidden', 'important'); true");
  page.call("Debugger.enable");
  std::string script;
  while (script.empty()) {
    const json parsed = page.wait_for_event("Debugger.scriptParsed");
    if (parsed.value("url", "").ends_with("/picker.js")) script = parsed["scriptId"];
  }
  const std::string source = page.call("Debugger.getScriptSource", {{"scriptId", script}})["scriptSource"];
  const std::size_t at = source.find("return invoke('picker_painted'");
  ASSERT_NE(at, std::string::npos);
  const int painted = static_cast<int>(std::count(source.begin(), source.begin() + static_cast<long>(at), '\n'));
  const json breakpoint =
      page.call("Debugger.setBreakpoint", {{"location", {{"scriptId", script}, {"lineNumber", painted}}}});

  x.paint_root_pattern(0x303030);
  ASSERT_TRUE(eventually([&] { return watch.pixel(patches[0]) != 0; }));
  watch.expect();
  watch.start();
  EXPECT_EQ(call(*main_, "picker_start"), (json{{"ok", nullptr}}));
  const json paused = page.wait_for_event("Debugger.paused", 30s);
  ASSERT_EQ(paused["callFrames"][0]["location"]["lineNumber"], painted);
  page.call("Debugger.removeBreakpoint", {{"breakpointId", breakpoint["breakpointId"]}});
  page.call("Debugger.resume");
  // The page has said so; for two seconds after, the screen shows the frame and not the page.
  const auto said = ScreenWatch::Clock::now();
  ASSERT_TRUE(eventually([&] { return ScreenWatch::Clock::now() - said >= 2s && watch.reads_after_map() >= 50; }, 30s));
  watch.stop();
  EXPECT_FALSE(watch.sign_at().has_value()) << "the page was let be seen without its frame";
  const std::vector<ScreenWatch::Wrong> wrong = watch.wrong();
  std::string seen;
  for (std::size_t i = 0; i < wrong.size() && i < 8; ++i) seen += "\n  " + ScreenWatch::describe(wrong[i]);
  EXPECT_TRUE(wrong.empty()) << watch.wrong_count() << " wrong reads:" << seen;
  // The window still picks.
  ASSERT_TRUE(xdotool({"click", "1"}));
  EXPECT_TRUE(eventually([] { return !picker_visible(); }));
  char under[8];
  std::snprintf(under, sizeof under, "#%06X", (XClient::tile_colour(10, 10) ^ 0x303030u) & 0xFFFFFF);
  EXPECT_TRUE(eventually([&] { return xclip_out() == under; })) << xclip_out();
  page.call("Debugger.disable");

  // The frame seen again: the page takes over.
  page.evaluate("document.getElementById('screen').style.removeProperty('visibility'); true");
  x.paint_root_pattern(0x505050);
  ASSERT_TRUE(eventually([&] { return watch.pixel(patches[0]) != 0; }));
  watch.expect();
  watch.start();
  EXPECT_EQ(call(*main_, "picker_start"), (json{{"ok", nullptr}}));
  EXPECT_TRUE(eventually([&] { return watch.sign_at().has_value(); }, 30s)) << "the page never came on the screen";
  watch.stop();
  EXPECT_EQ(watch.wrong_count(), 0u);
  EXPECT_EQ(call(*main_, "picker_cancel"), (json{{"ok", nullptr}}));
}

// Every opening of the picker shows the screen as it is now from the moment its window maps: never
// the frame of an earlier opening, nor the bare page of the first. The root window's pattern changes
// in every pixel before each opening, and patches of the screen where the root shows are read as fast
// as the server answers, from the start until the page's own hint has been on the screen for a while.
// On the test desktop's 1920x1080 screen (with its window manager), also with web views drawn
// through OpenGL, and on a 3840x2160 Xvfb of the test's own (without a window manager).
struct Screen {
  std::string name;
  int width = 0, height = 0;  // 0: the test desktop's screen
  bool opengl = false;
};

void PrintTo(const Screen& screen, std::ostream* out) { *out << screen.name; }

class PickerOpeningTest : public PickerTest, public ::testing::WithParamInterface<Screen> {};

TEST_P(PickerOpeningTest, EveryOpeningShowsTheScreenAsItIsNow) {
  std::optional<PrivateXServer> server;
  if (GetParam().width > 0) server.emplace(GetParam().width, GetParam().height);
  XClient x;
  x.paint_root_pattern();
  if (GetParam().opengl) {
    start({{"QT_QUICK_BACKEND", std::nullopt}, {"QSG_RHI_BACKEND", "opengl"}});
  } else {
    start({{"QT_QUICK_BACKEND", "software"}});
  }
  // The pointer in a corner, away from the patches (also without a window manager).
  xcb_warp_pointer(x.c(), XCB_NONE, x.root(), 0, 0, 0, 0, 10, 10);
  x.sync();
  const auto pattern_at = [](int px, int py, std::uint32_t flip) {
    return XClient::tile_colour(px % XClient::kTile, py % XClient::kTile) ^ flip;
  };
  // kova's main window out of the way (a window manager minimizes it; without one it covers only a
  // part of the screen), and patches spread over the screen below the hint where the root shows.
  xdotool({"windowminimize", visible_window("kova")});
  std::vector<ScreenWatch::Point> patches;
  ScreenWatch probe({}, {0, 0}, [](std::uint32_t, std::uint32_t) { return false; });
  EXPECT_TRUE(eventually([&] {
    patches.clear();
    for (double fx : {0.15, 0.3, 0.45, 0.6, 0.75, 0.9})
      for (double fy : {0.25, 0.45, 0.65, 0.85}) {
        const ScreenWatch::Point p{static_cast<int>(fx * x.width()), static_cast<int>(fy * x.height())};
        if (probe.pixel(p) == pattern_at(p.x, p.y, 0)) patches.push_back(p);
      }
    return patches.size() >= 16;
  }));
  ASSERT_GE(patches.size(), 8u) << "kova's main window covers most of the screen";
  // The hint's background, rgba(32, 32, 32, 0.92), over what lay there: the page is on the screen.
  const auto hint = [](std::uint32_t now, std::uint32_t before) {
    for (int shift : {0, 8, 16}) {
      const double want = 32 * 0.92 + static_cast<double>((before >> shift) & 0xff) * 0.08;
      if (std::abs(static_cast<double>((now >> shift) & 0xff) - want) > 4) return false;
    }
    return true;
  };
  ScreenWatch watch(patches, {x.width() / 2, 26}, hint);
  for (int opening = 0; opening < 6; ++opening) {
    SCOPED_TRACE("opening " + std::to_string(opening));
    const auto flip = 0x202020u * static_cast<std::uint32_t>(opening);
    x.paint_root_pattern(flip);
    ASSERT_TRUE(eventually([&] {
      return std::all_of(patches.begin(), patches.end(),
                         [&](const ScreenWatch::Point& p) { return watch.pixel(p) == pattern_at(p.x, p.y, flip); });
    }));
    watch.expect();
    watch.start();
    EXPECT_EQ(call(*main_, "picker_start"), (json{{"ok", nullptr}}));
    // Watched until the page's hint has been on the screen for a while.
    ASSERT_TRUE(eventually(
        [&] {
          const auto sign = watch.sign_at();
          return sign && watch.reads_after_sign() >= 100 && ScreenWatch::Clock::now() - *sign >= 300ms;
        },
        60s))
        << "the page never came on the screen";
    watch.stop();
    ASSERT_TRUE(watch.mapped_at().has_value()) << "no window mapped";
    EXPECT_GE(watch.reads_after_map(), 10u);
    const std::vector<ScreenWatch::Wrong> wrong = watch.wrong();
    std::string seen;
    for (std::size_t i = 0; i < wrong.size() && i < 8; ++i) seen += "\n  " + ScreenWatch::describe(wrong[i]);
    if (const auto last = watch.last_wrong()) seen += "\n  ...\n  " + ScreenWatch::describe(*last);
    EXPECT_TRUE(wrong.empty()) << watch.wrong_count() << " wrong reads:" << seen;
    EXPECT_EQ(call(*main_, "picker_cancel"), (json{{"ok", nullptr}}));
    ASSERT_TRUE(eventually([] { return !picker_visible(); }));
  }
}

INSTANTIATE_TEST_SUITE_P(Screens, PickerOpeningTest,
                         ::testing::Values(Screen{"TestDesktop"}, Screen{"TestDesktopOpenGL", 0, 0, true},
                                           Screen{"Xvfb3840x2160", 3840, 2160}),
                         [](const ::testing::TestParamInfo<Screen>& info) { return info.param.name; });

// Input made as soon as picker_start has answered is the picker's, on the first opening (the page
// still loading) and on later ones (the page taking over from the window's own frame): a left
// click puts the colour under the pointer on the clipboard, Escape and a right click cancel. Each
// moment is measured from the command's answer, the hardest one being right at it; on the test
// desktop's 1920x1080 screen with its window manager and on a 3840x2160 Xvfb of the test's own.
enum class Input { Left, Escape, Right };
struct Act {
  Input input;
  std::chrono::milliseconds after_start;  // 0: right at the answer; else this long after the call, or at the answer
};
struct FirstInput {
  std::string name;
  int width = 0, height = 0;  // 0: the test desktop's screen
  std::vector<Act> acts;      // the first opening's, then the later ones'
};

void PrintTo(const FirstInput& c, std::ostream* out) { *out << c.name; }

class PickerFirstInputTest : public PickerTest, public ::testing::WithParamInterface<FirstInput> {};

TEST_P(PickerFirstInputTest, InputRightAfterTheAnswerIsThePickers) {
  std::optional<PrivateXServer> server;
  if (GetParam().width > 0) server.emplace(GetParam().width, GetParam().height);
  XClient x;
  x.paint_root_pattern();
  start({{"QT_QUICK_BACKEND", "software"}});
  xdotool({"windowminimize", visible_window("kova")});
  const auto pattern_text = [](int px, int py, std::uint32_t flip) {
    char text[8];
    std::snprintf(text, sizeof text, "#%06X",
                  (XClient::tile_colour(px % XClient::kTile, py % XClient::kTile) ^ flip) & 0xFFFFFF);
    return std::string(text);
  };
  ScreenWatch probe({}, {0, 0}, [](std::uint32_t, std::uint32_t) { return false; });
  std::vector<std::string> recent;
  int opening = 0;
  for (const Act& act : GetParam().acts) {
    const char* what = act.input == Input::Left ? "left click" : act.input == Input::Escape ? "Escape" : "right click";
    SCOPED_TRACE("opening " + std::to_string(opening) + ", " + what + " " +
                 (act.after_start.count() ? std::to_string(act.after_start.count()) + " ms after the start"
                                          : std::string("at the answer")));
    // A new pattern on the root, the pointer over a part of it that shows (below kova's main window
    // where no window manager minimizes it), and text of the test's own on the clipboard.
    const auto flip = 0x101010u * static_cast<std::uint32_t>(opening + 1);
    x.paint_root_pattern(flip);
    const int px = x.width() * 9 / 10 + opening * 3, py = x.height() * 9 / 10 - opening * 5;
    xcb_warp_pointer(x.c(), XCB_NONE, x.root(), 0, 0, 0, 0, static_cast<std::int16_t>(px),
                     static_cast<std::int16_t>(py));
    x.sync();
    const std::string under = pattern_text(px, py, flip);
    ASSERT_TRUE(eventually([&] {
      char text[8];
      std::snprintf(text, sizeof text, "#%06X", probe.pixel({px, py}));
      return under == text;
    })) << "the root does not show at the pointer";
    const std::string before = "before " + std::to_string(opening);
    ASSERT_EQ(call(*main_, "clipboard_write", {{"text", before}}), (json{{"ok", nullptr}}));

    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(call(*main_, "picker_start"), (json{{"ok", nullptr}}));
    std::this_thread::sleep_until(start + act.after_start);  // at once when the answer came later
    switch (act.input) {
      case Input::Left:
        ASSERT_TRUE(xdotool({"click", "1"}));
        break;
      case Input::Escape:
        ASSERT_TRUE(xdotool({"key", "Escape"}));
        break;
      case Input::Right:
        ASSERT_TRUE(xdotool({"click", "3"}));
        break;
    }
    EXPECT_TRUE(eventually([] { return !picker_visible(); })) << "the picker did not take the input";
    if (act.input == Input::Left) {
      EXPECT_TRUE(eventually([&] { return xclip_out() == under; }))
          << xclip_out() << " on the clipboard, " << under << " under the pointer";
      recent.insert(recent.begin(), under);
    } else {
      EXPECT_EQ(xclip_out(), before);
    }
    EXPECT_EQ(call(*main_, "picker_recent"), (json{{"ok", recent}}));
    if (picker_visible()) {
      call(*main_, "picker_cancel");
      ASSERT_TRUE(eventually([] { return !picker_visible(); }));
    }
    ++opening;
  }
}

constexpr std::chrono::milliseconds kAtTheAnswer{0}, kHalfASecond{500};
const std::vector<Act> kAtTheAnswerFirst = {{Input::Left, kAtTheAnswer},  {Input::Escape, kAtTheAnswer},
                                            {Input::Right, kHalfASecond}, {Input::Left, kHalfASecond},
                                            {Input::Right, kAtTheAnswer}, {Input::Left, kAtTheAnswer}};
const std::vector<Act> kLaterFirst = {
    {Input::Left, kHalfASecond}, {Input::Escape, kHalfASecond}, {Input::Left, kAtTheAnswer}};

INSTANTIATE_TEST_SUITE_P(Screens, PickerFirstInputTest,
                         ::testing::Values(FirstInput{"TestDesktopAtTheAnswer", 0, 0, kAtTheAnswerFirst},
                                           FirstInput{"TestDesktopHalfASecond", 0, 0, kLaterFirst},
                                           FirstInput{"Xvfb3840x2160AtTheAnswer", 3840, 2160, kAtTheAnswerFirst},
                                           FirstInput{"Xvfb3840x2160HalfASecond", 3840, 2160, kLaterFirst}),
                         [](const ::testing::TestParamInfo<FirstInput>& info) { return info.param.name; });

// With a panel along the top of the screen that reserves its rows (its strut), every opening of the
// picker lies at the screen's top left over all of it from the moment it answers, and the colour a
// click right then picks is the pixel the screen shows under the pointer; first and later openings,
// on the test desktop's 1920x1080 screen and on a 3840x2160 Xvfb with openbox of the test's own.
struct PanelScreen {
  std::string name;
  int width = 0, height = 0;  // 0: the test desktop's screen
};

void PrintTo(const PanelScreen& screen, std::ostream* out) { *out << screen.name; }

class PickerOverPanelTest : public PickerTest, public ::testing::WithParamInterface<PanelScreen> {};

TEST_P(PickerOverPanelTest, EveryOpeningCoversTheWholeScreenAndPicksThePixelShownUnderThePointer) {
  PanelDesktop desktop(GetParam().width, GetParam().height);
  XClient x;
  x.paint_root_pattern();
  start();
  xdotool({"search", "--onlyvisible", "--name", "^kova$", "windowminimize"});
  ScreenWatch probe({}, {0, 0}, [](std::uint32_t, std::uint32_t) { return false; });
  const WindowBox whole{0, 0, x.width(), x.height()};
  std::vector<std::string> recent;
  for (int opening = 0; opening < 3; ++opening) {
    SCOPED_TRACE("opening " + std::to_string(opening));
    const auto flip = 0x303030u * static_cast<std::uint32_t>(opening + 1);
    x.paint_root_pattern(flip);
    const int px = x.width() / 3 + 7 * opening, py = PanelDesktop::kPanel + 60 + 11 * opening;
    xcb_warp_pointer(x.c(), XCB_NONE, x.root(), 0, 0, 0, 0, static_cast<std::int16_t>(px),
                     static_cast<std::int16_t>(py));
    x.sync();
    const std::uint32_t pattern = (XClient::tile_colour(px % XClient::kTile, py % XClient::kTile) ^ flip) & 0xFFFFFF;
    char under[8];
    std::snprintf(under, sizeof under, "#%06X", pattern);
    // The root shows there before the picker opens: kova's main window may take a while to go.
    ASSERT_TRUE(eventually([&] {
      return probe.pixel({px, py}) == pattern;
    })) << "the root does not show at the pointer";
    ASSERT_EQ(call(*main_, "picker_start"), (json{{"ok", nullptr}}));
    const std::uint32_t shown = probe.pixel({px, py});
    ASSERT_TRUE(eventually(picker_visible));
    EXPECT_EQ(visible_window_box("kova color picker"), whole);
    char text[8];
    std::snprintf(text, sizeof text, "#%06X", shown);
    EXPECT_EQ(std::string(text), under) << "the screen under the pointer";
    ASSERT_TRUE(xdotool({"click", "1"}));
    EXPECT_TRUE(eventually([] { return !picker_visible(); }));
    EXPECT_TRUE(eventually([&] { return xclip_out() == text; })) << xclip_out() << " picked, " << text << " shown";
  }
}

INSTANTIATE_TEST_SUITE_P(Screens, PickerOverPanelTest,
                         ::testing::Values(PanelScreen{"TestDesktop"}, PanelScreen{"Xvfb3840x2160", 3840, 2160}),
                         [](const ::testing::TestParamInfo<PanelScreen>& info) { return info.param.name; });

// PrintScreen while the picker is open: the picker goes first, so the screenshot holds the screen
// and not the picker's own hint over it.
TEST_F(PickerTest, PrintWhileThePickerIsOpenLeavesThePickerOutOfTheScreenshot) {
  XClient x;
  start();
  const int hint_x = x.width() / 2, hint_y = 36;  // inside the hint at the top middle
  // The spot must show the setup page as it is painted before the picker opens: a window comes on
  // the screen some time after its page has loaded (on a busy machine, long after), and the
  // screenshot later would hold the painted page where the picker's frame held the bare window.
  const std::uint32_t page = main_pixel_at(hint_x, hint_y);
  ScreenArea screen;
  std::string why;
  std::vector<std::uint32_t> shown;
  ASSERT_TRUE(eventually([&] {
    shown = screen.read(hint_x, hint_y, 1, 1, &why);
    return shown == std::vector<std::uint32_t>{page};
  })) << "the screen shows "
      << (shown.empty() ? why : rgb_text(shown[0])) << " where the page has " << rgb_text(page);
  start_picker(hint_x, hint_y);
  // What lies there without the picker: the picker's own frame of the screen.
  const json at = call(*main_, "picker_at");
  ASSERT_TRUE(at.contains("ok")) << at.dump();
  const std::string under = at["ok"]["hex"];
  const auto channel = [&](int i) { return std::stoi(under.substr(1 + 2 * i, 2), nullptr, 16); };
  ASSERT_GT(std::abs(channel(0) - 29) + std::abs(channel(1) - 29) + std::abs(channel(2) - 29), 24)
      << "the screen under the hint looks like the hint itself: " << under;

  ASSERT_TRUE(xdotool({"key", "Print"}));
  EXPECT_TRUE(eventually([] { return !picker_visible(); }));
  CdpClient shot(app_->attach(url_contains("kova://localhost/shot.html"), 20s));
  shot.wait_for("document.getElementById('canvas').width === " + std::to_string(x.width()), 20s);
  const json pixel = shot.evaluate(
      "__FW__.core.invoke('shot_image').then(b => { const v = new DataView(b); const W = v.getUint32(0, true);"
      " const u = new Uint8Array(b, 8); const o = (" +
          std::to_string(hint_y) + " * W + " + std::to_string(hint_x) +
          ") * 4; return '#' + [u[o], u[o + 1], u[o + 2]].map(c => c.toString(16).padStart(2, '0').toUpperCase())"
          ".join(''); })",
      true, 30s);
  EXPECT_EQ(pixel, json(under));
  EXPECT_EQ(call(*main_, "picker_recent"), (json{{"ok", json::array()}}));
  ASSERT_TRUE(xdotool({"key", "Escape"}));
}

TEST_F(PickerTest, NinePicksKeepEightNewestFirstWithoutDuplicates) {
  XClient x;
  std::vector<std::string> colours;
  for (int i = 0; i < 9; ++i) {
    const std::uint32_t rgb = 0x102030u + static_cast<std::uint32_t>(i) * 0x100010u;
    x.block(50 + i * 60, 600, 50, 50, rgb);
    char text[8];
    std::snprintf(text, sizeof text, "#%06X", rgb);
    colours.push_back(text);
  }
  start();
  for (int i = 0; i < 9; ++i) {
    start_picker(75 + i * 60, 625);
    EXPECT_EQ(call(*main_, "picker_pick"), (json{{"ok", colours[i]}}));
    EXPECT_TRUE(eventually([] { return !picker_visible(); }));
  }
  json want = json::array();
  for (int i = 8; i >= 1; --i) want.push_back(colours[i]);
  EXPECT_EQ(call(*main_, "picker_recent"), (json{{"ok", want}}));
  // Picking one again moves it to the front.
  start_picker(75 + 3 * 60, 625);
  EXPECT_EQ(call(*main_, "picker_pick"), (json{{"ok", colours[3]}}));
  const json again = call(*main_, "picker_recent")["ok"];
  ASSERT_EQ(again.size(), 8u);
  EXPECT_EQ(again[0], colours[3]);
  EXPECT_EQ(std::count(again.begin(), again.end(), json(colours[3])), 1);
  // Copy puts any text as it is; clear empties the list.
  EXPECT_EQ(call(*main_, "picker_copy", {{"colour", "not a colour"}}), (json{{"ok", nullptr}}));
  EXPECT_EQ(xclip_out(), "not a colour");
  EXPECT_EQ(call(*main_, "picker_clear"), (json{{"ok", nullptr}}));
  EXPECT_EQ(call(*main_, "picker_recent"), (json{{"ok", json::array()}}));
}

TEST_F(PickerTest, ThePointerAtTheScreensEdges) {
  XClient x;
  x.block(0, 0, 20, 20, 0x00FF00);
  x.block(x.width() - 20, x.height() - 20, 20, 20, 0x0000FF);
  start();
  start_picker(0, 0);
  json at = call(*main_, "picker_at");
  ASSERT_TRUE(at.contains("ok")) << at.dump();
  EXPECT_EQ(at["ok"]["hex"], "#00FF00");
  EXPECT_EQ(at["ok"]["grid"][0], "#000000");   // (-5, -5): beyond the screen
  EXPECT_EQ(at["ok"]["grid"][61], "#00FF00");  // (1, 0)
  ASSERT_TRUE(xdotool({"mousemove", std::to_string(x.width() - 1), std::to_string(x.height() - 1)}));
  at = call(*main_, "picker_at");
  EXPECT_EQ(at["ok"]["hex"], "#0000FF");
  EXPECT_EQ(at["ok"]["grid"][61], "#000000");  // one pixel right of the screen
  EXPECT_EQ(at["ok"]["grid"][120], "#000000");
  EXPECT_EQ(at["ok"]["x"], x.width() - 1);
  EXPECT_EQ(call(*main_, "picker_cancel"), (json{{"ok", nullptr}}));
}

}  // namespace
}  // namespace kova::test
