// Terminal tabs in the real kova under the test desktop, with profiles from a fixture settings
// file: keys reach a helper that prints what it reads in raw mode (layout cases sent through the
// DevTools protocol's key events, accelerators typed through X), the shell's output shows in the
// page, a closed tab ends its helper, and neither a quit nor a killed kova leaves a shell or its
// jobs behind.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/cdp.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/kova_e2e.hpp"
#include "support/renderers.hpp"
#include "support/session.hpp"
#include "support/x_windows.hpp"

namespace kova::test {
namespace {

using nlohmann::json;

// The helper kova started to hang up its terminals' sessions should it be killed: a child of
// kova's named kova-hangup; -1 when there is none.
int hangup_helper_of(int kova) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string text;
    if (!std::getline(in, text)) continue;
    const auto open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= text.size()) continue;
    std::istringstream fields(text.substr(close + 4));  // after ") S "
    int ppid = 0;
    if (fields >> ppid && ppid == kova && text.substr(open + 1, close - open - 1) == "kova-hangup")
      return std::stoi(name);
  }
  return -1;
}

// Writes a character in two pieces with a pause between them, and a marker.
constexpr const char* kSplitLine = "sh -c \"printf 'A\\342\\202'; sleep 0.4; printf '\\254B\\r\\n'; exec sleep 1000\"";
// Starts a background job in a process group of its own (job control on), names both processes,
// and waits: a shell that never passes a hang-up on to its jobs.
constexpr const char* kJobLine = "sh -c 'set -m; sleep 1000 & echo \"J\"\"OB:$!\"; echo \"S\"\"H:$$\"; wait'";

// The processors this process (and kova, started from it) may run on: all of the machine's, or
// the few a processor mask leaves it.
unsigned usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return std::thread::hardware_concurrency();
  return static_cast<unsigned>(CPU_COUNT(&set));
}

// Threads that keep every processor kova may use busy while they live: the load of a build running
// beside kova, under which the program's own threads and the pages' renderers wait their turn. One
// thread a processor, so that a run held to two processors is loaded as a two-processor machine is.
class BusyProcessors {
 public:
  BusyProcessors() {
    const unsigned count = std::max(2u, usable_processors());
    for (unsigned i = 0; i < count; ++i)
      threads_.emplace_back([](std::stop_token stop) {
        volatile unsigned long spins = 0;
        while (!stop.stop_requested()) spins = spins + 1;
      });
  }

 private:
  std::vector<std::jthread> threads_;
};

// The X server's key repeat, off while it lives: xdotool presses and releases each key in two
// requests, and a loaded machine can hold it between them longer than the repeat's delay, so that
// the server would type the key again ("kovvva"), which no person typing means.
class NoKeyRepeat {
 public:
  NoKeyRepeat() : c_(xcb_connect(nullptr, nullptr)) {
    const uint32_t values[] = {XCB_AUTO_REPEAT_MODE_OFF};
    xcb_generic_error_t* error =
        xcb_connection_has_error(c_)
            ? nullptr
            : xcb_request_check(c_, xcb_change_keyboard_control_checked(c_, XCB_KB_AUTO_REPEAT_MODE, values));
    if (xcb_connection_has_error(c_) || error) {
      std::free(error);
      xcb_disconnect(c_);
      throw std::runtime_error("the X server's key repeat can't be turned off");
    }
  }
  ~NoKeyRepeat() {
    const uint32_t values[] = {XCB_AUTO_REPEAT_MODE_DEFAULT};
    xcb_change_keyboard_control(c_, XCB_KB_AUTO_REPEAT_MODE, values);
    xcb_flush(c_);
    xcb_disconnect(c_);
  }
  NoKeyRepeat(const NoKeyRepeat&) = delete;
  NoKeyRepeat& operator=(const NoKeyRepeat&) = delete;

 private:
  xcb_connection_t* c_;
};

class TerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = std::make_unique<LaunchedProgram>(LaunchOptions{.program = KOVA_PROGRAM});
    write_terminal_profiles(*app_, {{"{keys}", "keys", kKeysShell},
                                    {"{split}", "split", kSplitLine},
                                    {"{job}", "job", kJobLine},
                                    {"{bash}", "bash", "/bin/bash --norc --noprofile -i"},
                                    {"{missing}", "missing", "no-such-shell-kova -l"}});
    app_->start();
    strip_ = std::make_unique<CdpClient>(app_->attach(url_contains("kova://localhost/tabs.html")));
    strip_->wait_for("document.readyState === 'complete' && typeof window.__FW__ === 'object'");
  }

  // Opens a terminal tab from the strip and attaches to its page once its terminal exists.
  std::string open(const std::string& profile, std::unique_ptr<CdpClient>& page) {
    const json label = strip_->evaluate("__FW__.core.invoke('tab_new', {profile: " + json(profile).dump() + "})");
    page = std::make_unique<CdpClient>(app_->attach(url_contains("terminal.html?tab=" + label.get<std::string>())));
    page->wait_for("window.__kovaTerminal && window.__kovaTerminal.term !== null");
    return label.get<std::string>();
  }

  static std::string screen(CdpClient& page) {
    return page
        .evaluate(
            "(() => { const b = __kovaTerminal.term.buffer.active; const out = [];"
            " for (let i = 0; i < b.length; i++) out.push(b.getLine(i).translateToString(true));"
            " return out.join('\\n'); })()")
        .get<std::string>();
  }

  static void wait_screen(CdpClient& page, const std::string& text, std::chrono::milliseconds timeout = 30s) {
    ASSERT_TRUE(eventually([&] { return screen(page).find(text) != std::string::npos; }, timeout))
        << "waited for " << json(text).dump() << ", the screen shows:\n"
        << screen(page);
  }

  // The number on the first screen line that starts with the marker.
  static int marked_number(CdpClient& page, const std::string& marker) {
    const std::string text = screen(page);
    const auto at = text.find(marker);
    if (at == std::string::npos) return -1;
    return std::stoi(text.substr(at + marker.size()));
  }

  static void key(CdpClient& page, const std::string& key, const std::string& code, int modifiers, int key_code) {
    json down = {{"type", "rawKeyDown"},
                 {"key", key},
                 {"code", code},
                 {"modifiers", modifiers},
                 {"windowsVirtualKeyCode", key_code}};
    page.call("Input.dispatchKeyEvent", down);
    down["type"] = "keyUp";
    page.call("Input.dispatchKeyEvent", down);
  }

  std::size_t tab_count() {
    return strip_->evaluate("__FW__.core.invoke('tabs_state').then(s => s.tabs.length)").get<std::size_t>();
  }

  // The tabs whose page came up without the page API (a blank tab), with what their page shows.
  std::string pages_without_api() {
    const json ids = strip_->evaluate("__FW__.core.invoke('tabs_state').then(s => s.tabs.map(t => t.id))");
    std::string found;
    for (const auto& id : ids) {
      const std::string label = id.get<std::string>();
      if (!label.starts_with("term-")) continue;
      CdpClient tab = app_->attach(url_contains("terminal.html?tab=" + label));
      tab.wait_for("document.readyState === 'complete'", 30s);
      if (tab.evaluate("typeof window.__FW__").get<std::string>() != "object")
        found += " " + label + " (" + tab.evaluate("document.body.innerText").get<std::string>() + ")";
    }
    return found;
  }

  // Window "main" takes the keyboard from a click into the page, as a user's would.
  void type_into(CdpClient& page) {
    ASSERT_TRUE(xdotool({"search", "--sync", "--name", "^kova$", "windowactivate", "--sync"}));
    ASSERT_TRUE(xdotool({"mousemove", "960", "500", "click", "1"}));
    page.wait_for("document.hasFocus()", 30s);
  }

  std::unique_ptr<LaunchedProgram> app_;
  std::unique_ptr<CdpClient> strip_;
};

TEST_F(TerminalTest, KeysReachTheShellAsTheirBytes) {
  std::unique_ptr<CdpClient> page;
  open("{keys}", page);
  page->wait_for("document.body.classList.contains('ready')");
  wait_screen(*page, "PID:");
  page->evaluate("__kovaTerminal.term.focus()");

  page->insert_text("a");
  wait_screen(*page, "61");
  using namespace modifier;
  // Ctrl and the key where C is, on a Cyrillic layout: the interrupt, by the key's place.
  key(*page, "\xd1\x81", "KeyC", ctrl, 0);
  wait_screen(*page, "03");
  key(*page, "A", "KeyA", alt | shift, 65);  // ESC "A"
  wait_screen(*page, "41");
  key(*page, "5", "Digit5", alt, 53);  // ESC "5"
  wait_screen(*page, "35");
  key(*page, "h", "KeyH", ctrl | alt, 72);  // ESC and backspace's control character
  // The whole sequence (a lone "08" may be a part of the helper's PID).
  const std::string expected = " 61\n 03\n 1b\n 41\n 1b\n 35\n 1b\n 08";
  wait_screen(*page, expected);
  const std::string text = screen(*page);
  EXPECT_NE(text.find(expected), std::string::npos) << text;

  // Ctrl+Shift+T on the Cyrillic layout opens one more tab and sends nothing to the shell.
  const std::size_t before = tab_count();
  key(*page, "\xd0\x95", "KeyT", ctrl | shift, 0);
  ASSERT_TRUE(eventually([&] { return tab_count() == before + 1; }));
  // A marker key after it: once its byte shows, the chord has been dealt with everywhere it could
  // go (keys are handled in order), and nothing came between.
  page->insert_text("m");
  wait_screen(*page, expected + "\n 6d");
  EXPECT_EQ(tab_count(), before + 1);
  EXPECT_EQ(screen(*page).find(expected), text.find(expected));
  std::string after = screen(*page).substr(text.find(expected));
  after.erase(after.find_last_not_of('\n') + 1);  // the screen's empty lines below
  EXPECT_EQ(after, expected + "\n 6d");
}

// The page's rules for colours, fonts and cursors, asked of the page itself.
TEST_F(TerminalTest, ColoursFontsAndCursorsFollowTheProfile) {
  std::unique_ptr<CdpClient> page;
  open("{keys}", page);
  const json got = page->evaluate(R"((() => {
    const k = window.__kovaTerminal;
    const user = [{name: 'Campbell', background: '#101010', foreground: '#EEEEEE', cursorColor: '#FF0000'}];
    return {
      translucent: ['#abc', '#AABBCC', '#aabbccdd', 'red', 'rgba(0, 0, 255, 0.5)', 'no colour'].map(k.translucent),
      sizes: [12, 11, 10, 9, undefined, 'x'].map(k.fontSize),
      cursors: ['underscore', 'doubleUnderscore', 'bar', 'filledBox', 'vintage', undefined].map(k.cursorStyle),
      font: k.fontFamily(undefined),
      unknown: k.theme('No such scheme', []),
      light: k.theme('One Half Light', []),
      user: k.theme('Campbell', user),
      options: {scrollback: k.term.options.scrollback, fontSize: k.term.options.fontSize,
                cursorStyle: k.term.options.cursorStyle, cursorBlink: k.term.options.cursorBlink},
    };
  })())");
  EXPECT_EQ(got["translucent"],
            json({"#aabbcc55", "#AABBCC55", "#aabbcc55", "#ff000055", "rgba(0, 0, 255, 0.169)", nullptr}));
  EXPECT_EQ(got["sizes"], json({16, 15, 13, 12, 16, 16}));
  EXPECT_EQ(got["cursors"], json({"underline", "underline", "bar", "block", "block", "block"}));
  EXPECT_EQ(got["font"], "\"Cascadia Mono\", \"Cascadia Mono\", Consolas, monospace");
  EXPECT_EQ(got["unknown"]["background"], "#0C0C0C");
  EXPECT_EQ(got["unknown"]["magenta"], "#881798");
  EXPECT_EQ(got["unknown"]["brightMagenta"], "#B4009E");
  EXPECT_EQ(got["unknown"]["cursor"], "#FFFFFF");
  EXPECT_EQ(got["unknown"]["selectionBackground"], "#FFFFFF55");
  EXPECT_EQ(got["light"]["cursor"], "#4F525D");
  EXPECT_EQ(got["light"]["selectionBackground"], "#4F525D55");
  EXPECT_EQ(got["user"]["background"], "#101010");
  EXPECT_EQ(got["user"]["cursor"], "#FF0000");
  EXPECT_FALSE(got["user"].contains("red"));  // a user scheme wins whole over the built-in one
  EXPECT_EQ(got["options"],
            json({{"scrollback", 9001}, {"fontSize", 16}, {"cursorStyle", "bar"}, {"cursorBlink", true}}));
}

// Ctrl+C with text selected copies it and sends nothing; the session's clipboard (read by xclip,
// another X client) holds the selection afterwards.
TEST_F(TerminalTest, CtrlCWithASelectionCopiesAndSendsNothing) {
  std::unique_ptr<CdpClient> page;
  open("{keys}", page);
  wait_screen(*page, "PID:");
  page->evaluate("__kovaTerminal.term.focus(); __kovaTerminal.term.selectAll(); true");
  ASSERT_EQ(page->evaluate("__kovaTerminal.term.hasSelection()"), true);
  key(*page, "c", "KeyC", modifier::ctrl, 67);
  page->wait_for("!__kovaTerminal.term.hasSelection()");
  EXPECT_TRUE(eventually([] {
    return run_program({"xclip", "-o", "-selection", "clipboard"}).text.find("PID:") != std::string::npos;
  }));
  page->insert_text("z");  // the next byte the helper prints comes after anything Ctrl+C sent
  wait_screen(*page, "7a");
  const std::string text = screen(*page);
  EXPECT_EQ(text.find(" 03"), std::string::npos) << text;
}

TEST_F(TerminalTest, OutputSplitInsideACharacterShowsWhole) {
  std::unique_ptr<CdpClient> page;
  open("{split}", page);
  wait_screen(*page,
              "A\xe2\x82\xac"
              "B");
}

TEST_F(TerminalTest, ARejectedStartIsWrittenInRedAndTheTabStillShows) {
  std::unique_ptr<CdpClient> page;
  open("{missing}", page);
  wait_screen(*page, "Couldn't start no-such-shell-kova -l: No such file or directory (os error 2)");
  page->wait_for("document.body.classList.contains('ready')");
  // The error is red: the cell's foreground is palette colour 1.
  EXPECT_EQ(page->evaluate("__kovaTerminal.term.buffer.active.getLine(0).getCell(0).getFgColor()"), 1);
}

TEST_F(TerminalTest, ClosingTheTabEndsTheHelper) {
  std::unique_ptr<CdpClient> page;
  const std::string label = open("{keys}", page);
  wait_screen(*page, "PID:");
  const int pid = marked_number(*page, "PID:");
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(process_gone(pid));
  strip_->evaluate("__FW__.core.invoke('tab_close', {id: " + json(label).dump() + "})");
  EXPECT_TRUE(eventually([&] { return process_gone(pid); })) << pid;
  EXPECT_TRUE(eventually([&] { return tab_count() == 1; }));
}

TEST_F(TerminalTest, TheShellEndingClosesItsTab) {
  std::unique_ptr<CdpClient> page;
  open("{keys}", page);
  wait_screen(*page, "PID:");
  ASSERT_EQ(tab_count(), 2u);
  // od ends at the end of its input: Ctrl+D is just a byte in raw mode, so end it with a signal.
  ::kill(marked_number(*page, "PID:"), SIGTERM);
  EXPECT_TRUE(eventually([&] { return tab_count() == 1; }));
}

TEST_F(TerminalTest, QuitEndsTheShellAndItsBackgroundJob) {
  std::unique_ptr<CdpClient> page;
  open("{job}", page);
  wait_screen(*page, "SH:");
  const int job = marked_number(*page, "JOB:");
  const int shell = marked_number(*page, "SH:");
  ASSERT_GT(job, 0);
  ASSERT_GT(shell, 0);
  const int helper = hangup_helper_of(app_->pid());
  ASSERT_GT(helper, 0) << "kova-hangup was not started with the terminal";
  const ExitStatus status = app_->stop();  // SIGTERM: the event loop ends and the clean-up runs
  EXPECT_TRUE(status.success()) << status.describe();
  EXPECT_TRUE(process_gone(shell));
  EXPECT_TRUE(process_gone(job));
  // The helper had nothing left to do, and ends with kova.
  EXPECT_TRUE(eventually([&] { return process_gone(helper); })) << helper;
  ::waitpid(helper, nullptr, WNOHANG);
}

TEST_F(TerminalTest, AKilledKovaTakesTheShellWithIt) {
  std::unique_ptr<CdpClient> page;
  open("{keys}", page);
  wait_screen(*page, "PID:");
  const int pid = marked_number(*page, "PID:");
  ::kill(app_->pid(), SIGKILL);
  ASSERT_TRUE(app_->wait_exit(30s).has_value());
  EXPECT_TRUE(eventually([&] { return process_gone(pid); })) << pid;
}

// When kova is killed, every process of its terminals' sessions is hung up, however the shell
// takes it: an interactive shell's background job (which the shell may or may not have passed the
// hang-up on to before it met the end of its terminal) and a job of a shell that never passes it
// on, each in a process group of its own. Ten rounds, where a race would show.
TEST_F(TerminalTest, AKilledKovaHangsUpEveryProcessOfItsTerminalsEveryTime) {
  for (int round = 1; round <= 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (round > 1) {
      app_->start();
      strip_ = std::make_unique<CdpClient>(app_->attach(url_contains("kova://localhost/tabs.html")));
      strip_->wait_for("document.readyState === 'complete' && typeof window.__FW__ === 'object'");
    }
    std::unique_ptr<CdpClient> bash, sh;
    const std::string label = open("{bash}", bash);
    bash->evaluate("__FW__.core.invoke('terminal_write', {tab: " + json(label).dump() +
                   ", data: 'sleep 4242 & echo J\"\"OB:$!; echo S\"\"H:$$\\r'})");
    open("{job}", sh);
    wait_screen(*bash, "SH:");
    wait_screen(*sh, "SH:");
    const int jobs[] = {marked_number(*bash, "JOB:"), marked_number(*sh, "JOB:")};
    const int shells[] = {marked_number(*bash, "SH:"), marked_number(*sh, "SH:")};
    const int helper = hangup_helper_of(app_->pid());
    ASSERT_GT(helper, 0) << "kova-hangup was not started with the terminals";
    ::kill(app_->pid(), SIGKILL);
    ASSERT_TRUE(app_->wait_exit(30s).has_value());
    for (int i = 0; i < 2; ++i) {
      ASSERT_GT(jobs[i], 0);
      EXPECT_TRUE(eventually([&] { return process_gone(shells[i]); })) << shells[i];
      EXPECT_TRUE(eventually([&] { return process_gone(jobs[i]); })) << "the job " << jobs[i] << " outlived kova";
      if (!process_gone(jobs[i])) ::kill(jobs[i], SIGKILL);
    }
    // Its work done, the helper ends.
    EXPECT_TRUE(eventually([&] { return process_gone(helper); })) << helper;
    ::waitpid(helper, nullptr, WNOHANG);
    if (HasFailure()) break;
  }
}

// Window accelerators typed through X: with a terminal focused, Ctrl+R goes to the shell (the
// hidden portal page is not reloaded) and Ctrl+Shift+T opens exactly one tab.
TEST_F(TerminalTest, WithATerminalFocusedItsKeysGoToTheShell) {
  CdpClient main = app_->attach(url_contains("kova://localhost/setup.html"));
  main.wait_for("document.readyState === 'complete'");
  main.evaluate("window.__not_reloaded = true");
  std::unique_ptr<CdpClient> page;
  open("{keys}", page);
  page->wait_for("document.body.classList.contains('ready')");
  wait_screen(*page, "PID:");
  ASSERT_TRUE(xdotool({"search", "--sync", "--name", "^kova$", "windowactivate", "--sync"}));
  ASSERT_TRUE(xdotool({"mousemove", "960", "500", "click", "1"}));
  page->wait_for("document.hasFocus()", 30s);

  ASSERT_TRUE(xdotool({"key", "--clearmodifiers", "ctrl+r"}));
  wait_screen(*page, "12");
  EXPECT_EQ(main.evaluate("window.__not_reloaded === true"), true);

  const std::size_t before = tab_count();
  ASSERT_TRUE(xdotool({"key", "--clearmodifiers", "ctrl+shift+t"}));
  ASSERT_TRUE(eventually([&] { return tab_count() == before + 1; })) << tab_count();
  // A marker key typed after the chord goes to the terminal that has the focus (the old one or the
  // new one): once its byte shows there, the chord has been dealt with.
  const std::string added =
      strip_->evaluate("__FW__.core.invoke('tabs_state').then(s => s.tabs[s.tabs.length - 1].id)").get<std::string>();
  CdpClient opened = app_->attach(url_contains("terminal.html?tab=" + added));
  opened.wait_for("window.__kovaTerminal && window.__kovaTerminal.term !== null");
  wait_screen(opened, "PID:");
  ASSERT_TRUE(xdotool({"key", "--clearmodifiers", "m"}));
  EXPECT_TRUE(eventually([&] {
    return screen(*page).find(" 6d") != std::string::npos || screen(opened).find(" 6d") != std::string::npos;
  })) << "the marker key never arrived";
  EXPECT_EQ(tab_count(), before + 1);
}

// Ctrl+Shift+T typed through X and a command typed straight after it, 20 ms a key, with nothing
// waited for in between, while every processor of the machine is busy (the page that has the
// keyboard and the program's threads then take the chord late): the command runs in the new tab's
// shell, three tabs in a row, the last three at once; none of the keys reaches the terminal that
// had the keyboard before.
TEST_F(TerminalTest, KeysTypedAtOnceIntoANewTabReachItsShell) {
  std::unique_ptr<CdpClient> page;
  open("{keys}", page);
  page->wait_for("document.body.classList.contains('ready')");
  wait_screen(*page, "PID:");
  const std::string before = screen(*page);
  // New tabs run bash, the default profile from now on.
  write_terminal_profiles(*app_,
                          {{"{bash}", "bash", "/bin/bash --norc --noprofile -i"}, {"{keys}", "keys", kKeysShell}});
  type_into(*page);
  if (HasFatalFailure()) return;

  const auto file = [&](int n) { return app_->dir() / ("typed-" + std::to_string(n)); };
  // The keys of one tab: the chord, then a command that writes its number into its file.
  const auto keys_of = [&](int n) {
    return std::vector<std::string>{"key",
                                    "--clearmodifiers",
                                    "ctrl+shift+t",
                                    "type",
                                    "--delay",
                                    "20",
                                    "echo typed-$((" + std::to_string(n) + ")) > " + file(n).string() + "\n"};
  };
  const auto ran = [&](int n) {
    return eventually([&] { return read_text(file(n)) == "typed-" + std::to_string(n) + "\n"; }, 30s);
  };
  const std::size_t tabs = tab_count();
  NoKeyRepeat no_repeat;
  BusyProcessors load;
  for (int n = 1; n <= 3; ++n) {
    ASSERT_TRUE(xdotool(keys_of(n)));
    EXPECT_TRUE(ran(n)) << "the command typed into tab " << n << " never ran; "
                        << (std::filesystem::exists(file(n)) ? "its file holds " + read_text(file(n)) : "no file");
  }
  // xdotool's type takes the rest of its command line as text: one command per tab.
  for (int n = 4; n <= 6; ++n) ASSERT_TRUE(xdotool(keys_of(n)));
  for (int n = 4; n <= 6; ++n) EXPECT_TRUE(ran(n)) << "the command typed into tab " << n << " never ran";
  EXPECT_EQ(tab_count(), tabs + 6);
  EXPECT_EQ(screen(*page), before);
}

// Fifty tabs opened back to back with Ctrl+Shift+T typed through X, each followed at once by a
// command, while every processor of the machine is busy: each command runs, each in a shell of its
// own (it writes the number of the shell that ran it), so no tab came up without its terminal and
// no command went to the tab before.
TEST_F(TerminalTest, FiftyTabsOpenedAtOnceUnderLoadEachRunTheirCommandInAShellOfTheirOwn) {
  write_terminal_profiles(*app_, {{"{bash}", "bash", "/bin/bash --norc --noprofile -i"}});
  std::unique_ptr<CdpClient> page;
  open("{bash}", page);
  page->wait_for("document.body.classList.contains('ready')");
  type_into(*page);
  if (HasFatalFailure()) return;

  constexpr int kTabs = 50;
  const auto file = [&](int n) { return app_->dir() / ("shell-" + std::to_string(n)); };
  {
    NoKeyRepeat no_repeat;
    BusyProcessors load;
    for (int n = 1; n <= kTabs; ++n)
      ASSERT_TRUE(xdotool({"key", "--clearmodifiers", "ctrl+shift+t", "type", "--delay", "20",
                           "echo $$ > " + file(n).string() + "\n"}));
    const auto ran = [&](int n) { return read_text(file(n)).ends_with("\n"); };
    EXPECT_TRUE(eventually(
        [&] {
          for (int n = 1; n <= kTabs; ++n)
            if (!ran(n)) return false;
          return true;
        },
        120s));
  }
  // The screen of tab n (opened after "main" and the first): what reached its shell.
  const auto screen_of = [&](int n) {
    const std::string label =
        strip_->evaluate("__FW__.core.invoke('tabs_state').then(s => s.tabs[" + std::to_string(n + 1) + "].id)")
            .get<std::string>();
    CdpClient tab = app_->attach(url_contains("terminal.html?tab=" + label));
    return screen(tab);
  };
  std::set<std::string> shells;
  for (int n = 1; n <= kTabs; ++n) {
    const bool ran = read_text(file(n)).ends_with("\n");
    EXPECT_TRUE(ran) << "the command typed into tab " << n << " never ran; its screen shows:\n" << screen_of(n);
    if (ran) shells.insert(read_text(file(n)));
  }
  EXPECT_EQ(shells.size(), static_cast<std::size_t>(kTabs)) << "commands that ran in the same shell";
  EXPECT_EQ(tab_count(), static_cast<std::size_t>(kTabs + 2));  // with "main" and the first
  EXPECT_EQ(pages_without_api(), "");
}

// A paste typed straight after Ctrl+Shift+T reaches the new tab's shell; and what is typed at once
// into a new tab whose shell can't start reaches no shell: the tab says why, and the terminals that
// had the keyboard before (a shell among them) get nothing.
TEST_F(TerminalTest, WhatANewTabCantTakeYetWaitsForItsShellOrGoesNowhere) {
  std::unique_ptr<CdpClient> page;
  open("{keys}", page);
  page->wait_for("document.body.classList.contains('ready')");
  wait_screen(*page, "PID:");
  const std::string before = screen(*page);
  ASSERT_TRUE(xdotool({"search", "--sync", "--name", "^kova$", "windowactivate", "--sync"}));
  ASSERT_TRUE(xdotool({"mousemove", "960", "500", "click", "1"}));
  page->wait_for("document.hasFocus()", 30s);
  // The page of the tab opened last, once its terminal exists.
  const auto newest = [&] {
    const std::string label =
        strip_->evaluate("__FW__.core.invoke('tabs_state').then(s => s.tabs[s.tabs.length - 1].id)").get<std::string>();
    CdpClient opened = app_->attach(url_contains("terminal.html?tab=" + label));
    opened.wait_for("window.__kovaTerminal && window.__kovaTerminal.term !== null");
    return opened;
  };

  // The new tab runs the byte-printing helper (the first profile): the pasted bytes show there.
  page->evaluate("__FW__.core.invoke('clipboard_write', {text: 'pq'}).then(() => true)");
  const std::size_t tabs = tab_count();
  ASSERT_TRUE(xdotool({"key", "--clearmodifiers", "ctrl+shift+t", "key", "--clearmodifiers", "ctrl+v"}));
  ASSERT_TRUE(eventually([&] { return tab_count() == tabs + 1; }));
  CdpClient pasted = newest();
  wait_screen(pasted, " 70\n 71");

  // A shell that runs what it is typed has the keyboard (it ran a first command), and the shell
  // of the tab opened next can't start.
  write_terminal_profiles(*app_,
                          {{"{bash}", "bash", "/bin/bash --norc --noprofile -i"}, {"{keys}", "keys", kKeysShell}});
  const auto ran = [&](const std::filesystem::path& file) {
    return eventually([&] { return read_text(file) == "ran\n"; }, 30s);
  };
  const std::filesystem::path first = app_->dir() / "first";
  ASSERT_TRUE(xdotool(
      {"key", "--clearmodifiers", "ctrl+shift+t", "type", "--delay", "20", "echo ran > " + first.string() + "\n"}));
  ASSERT_TRUE(ran(first));
  const std::string shell_tab =
      strip_->evaluate("__FW__.core.invoke('tabs_state').then(s => s.tabs[s.tabs.length - 1].id)").get<std::string>();
  const std::filesystem::path file = app_->dir() / "gone";
  write_terminal_profiles(*app_, {{"{missing}", "missing", "no-such-shell-kova -l"}, {"{keys}", "keys", kKeysShell}});
  ASSERT_TRUE(xdotool({"key", "--clearmodifiers", "ctrl+shift+t"}));
  ASSERT_TRUE(xdotool({"type", "--delay", "20", "echo ran > " + file.string() + "\n"}));
  ASSERT_TRUE(eventually([&] { return tab_count() == tabs + 3; }));
  CdpClient failed = newest();
  wait_screen(failed, "Couldn't start no-such-shell-kova -l");
  EXPECT_EQ(screen(*page), before);
  std::string shown = screen(pasted);
  shown.erase(shown.find_last_not_of('\n') + 1);
  EXPECT_TRUE(shown.ends_with(" 70\n 71")) << shown;
  // The shell gets the keyboard back and runs a last command: whatever of the command typed into
  // the failed tab had reached it would have run before.
  strip_->evaluate("__FW__.core.invoke('tab_select', {id: " + json(shell_tab).dump() + "}).then(() => true)");
  CdpClient shell = app_->attach(url_contains("terminal.html?tab=" + shell_tab));
  shell.wait_for("document.hasFocus()", 10s);
  const std::filesystem::path last = app_->dir() / "last";
  ASSERT_TRUE(xdotool({"type", "--delay", "20", "echo ran > " + last.string() + "\n"}));
  ASSERT_TRUE(ran(last));
  EXPECT_FALSE(std::filesystem::exists(file));
}

// The position of the visible X window named "kova": {x, y}, or empty.
std::vector<int> kova_window_position() {
  const std::optional<WindowBox> box = visible_window_box("kova");
  if (!box) return {};
  return {box->x, box->y};
}

// The strip is used with the real pointer (a double press on its free space, which restores or
// maximises the window, a click there, a drag from there, renaming the tab in it) while a shell
// has the keyboard: what is typed afterwards still reaches the shell, and the rename's own keys
// reach its field.
TEST_F(TerminalTest, TheStripsPressesLeaveTheKeysWithTheTerminal) {
  std::unique_ptr<CdpClient> page;
  const std::string label = open("{bash}", page);
  page->wait_for("document.body.classList.contains('ready')");
  ASSERT_TRUE(xdotool({"search", "--sync", "--name", "^kova$", "windowactivate", "--sync"}));
  ASSERT_TRUE(xdotool({"mousemove", "960", "500", "click", "1"}));
  page->wait_for("document.hasFocus()", 30s);
  // The shell works the markers out, so that only its output (not the echoed line) holds them.
  ASSERT_TRUE(xdotool({"type", "--delay", "20", "echo A$((40+2))A\n"}));
  wait_screen(*page, "\nA42A");

  // A point of the strip's element (by selector) on the screen.
  const auto on_screen = [&](const std::string& selector) {
    const json at = strip_->evaluate("(() => { const r = document.querySelector(" + json(selector).dump() +
                                     ").getBoundingClientRect(); return [r.left + 12, r.top + r.height / 2]; })()");
    const std::vector<int> origin = kova_window_position();
    EXPECT_EQ(origin.size(), 2u);
    if (origin.size() != 2) return std::vector<std::string>{"0", "0"};
    return std::vector<std::string>{std::to_string(origin[0] + at[0].get<int>()),
                                    std::to_string(origin[1] + at[1].get<int>())};
  };
  const auto maximized = [] { return window_state().find("_NET_WM_STATE_MAXIMIZED_VERT") != std::string::npos; };
  const bool was_maximized = maximized();
  const std::string title = "#tabs .tab[data-id=" + json(label).dump() + "] .title";

  struct Case {
    std::string name;
    std::function<void()> use;
  };
  const std::vector<Case> cases = {
      {"a double press on the free space",
       [&] {
         const auto at = on_screen(".grow");
         ASSERT_TRUE(xdotool({"mousemove", at[0], at[1], "click", "--repeat", "2", "--delay", "80", "1"}));
         ASSERT_TRUE(eventually([&] { return maximized() != was_maximized; })) << window_state();
       }},
      {"a click on the free space",
       [&] {
         const auto at = on_screen(".grow");
         ASSERT_TRUE(xdotool({"mousemove", at[0], at[1], "click", "1"}));
       }},
      {"a drag from the free space",
       [&] {
         // The button is let go once the window follows the pointer: the window manager moves it.
         const auto at = on_screen(".grow");
         const std::vector<int> before = kova_window_position();
         ASSERT_TRUE(xdotool({"mousemove", at[0], at[1], "mousedown", "1", "mousemove_relative", "20", "0"}));
         ASSERT_TRUE(eventually([&] {
           return xdotool({"mousemove_relative", "4", "2"}) && kova_window_position() != before;
         })) << "the window did not move";
         ASSERT_TRUE(xdotool({"mouseup", "1"}));
         // The window manager holds the keyboard while it moves a window, and keys typed before
         // it has let go are its own: a probe key is typed until the shell shows it, then
         // cleared from the line.
         const auto last_line = [&] {
           std::string text = screen(*page);
           text.erase(text.find_last_not_of('\n') + 1);
           return text.substr(text.rfind('\n') + 1);
         };
         ASSERT_TRUE(eventually([&] { return xdotool({"type", "x"}) && last_line().ends_with("x"); })) << last_line();
         ASSERT_TRUE(xdotool({"key", "ctrl+u"}));
         ASSERT_TRUE(eventually([&] { return last_line().ends_with("# "); })) << last_line();
       }},
      {"renaming the tab with a double press on it",
       [&] {
         const auto at = on_screen(title);
         ASSERT_TRUE(xdotool({"mousemove", at[0], at[1], "click", "--repeat", "2", "--delay", "80", "1"}));
         strip_->wait_for(
             "document.hasFocus() && document.activeElement && document.activeElement.classList.contains('rename')");
         ASSERT_TRUE(xdotool({"key", "ctrl+a"}));
         ASSERT_TRUE(xdotool({"type", "--delay", "20", "dev"}));
         ASSERT_TRUE(xdotool({"key", "Return"}));
         strip_->wait_for("document.querySelector(" + json(title).dump() + ")?.textContent === 'dev'");
       }},
  };
  int n = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.use();
    if (HasFatalFailure()) return;
    ++n;
    ASSERT_TRUE(xdotool({"type", "--delay", "20", "echo B$((" + std::to_string(n) + "+0))B\n"}));
    wait_screen(*page, "\nB" + std::to_string(n) + "B");
    if (HasFatalFailure()) return;
  }
  EXPECT_EQ(page->evaluate("document.hasFocus()"), true);
}

// The paste keys and the right button go through kova's clipboard: Ctrl+V and Shift+Insert paste
// what the clipboard holds, a right click pastes without a selection and copies with one.
TEST_F(TerminalTest, PasteKeysAndTheRightButtonUseTheClipboard) {
  std::unique_ptr<CdpClient> page;
  open("{keys}", page);
  wait_screen(*page, "PID:");
  const auto put = [&](const std::string& text) {
    page->evaluate("__FW__.core.invoke('clipboard_write', {text: " + json(text).dump() + "}).then(() => true)");
  };
  page->evaluate("__kovaTerminal.term.focus(); true");

  put("q");
  key(*page, "v", "KeyV", modifier::ctrl, 86);
  wait_screen(*page, " 71");  // od prints each byte it reads in hex
  put("r");
  key(*page, "Insert", "Insert", modifier::shift, 45);
  wait_screen(*page, " 72");

  put("s");
  const json box = page->evaluate(
      "(() => { const r = document.getElementById('terminal').getBoundingClientRect();"
      " return {x: r.left + r.width / 2, y: r.top + r.height / 2}; })()");
  page->click(box["x"].get<double>(), box["y"].get<double>(), MouseButton::right);
  wait_screen(*page, " 73");

  page->evaluate("__kovaTerminal.term.selectAll(); true");
  page->click(box["x"].get<double>(), box["y"].get<double>(), MouseButton::right);
  EXPECT_TRUE(eventually([] {
    return run_program({"xclip", "-o", "-selection", "clipboard"}).text.find("PID:") != std::string::npos;
  }));
  // Nothing was pasted by the copying click: the helper has read exactly the three bytes.
  page->insert_text("z");
  wait_screen(*page, " 7a");
  const std::string text = screen(*page);
  const auto count = [&](const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(" 73"), 1u) << text;
}

}  // namespace
}  // namespace kova::test
