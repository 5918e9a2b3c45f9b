// The test harness's own tests, against a real web-view program (fixture_page_app) under the test session.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <QImage>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "support/cdp.hpp"
#include "support/eventually.hpp"
#include "support/launch.hpp"

namespace kova::test {
namespace {

using nlohmann::json;

// Title of the fixture's first page; SetUp attaches to it, and the test of later pages expects it
// in the timeout's list of what was seen.
constexpr const char* kTitle = "Harness fixture";

// Each test gets a fresh fixture_page_app with DevTools and a client on its first page.
class HarnessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.start();
    // The client can only be made once the program answers on DevTools, hence the optional filled
    // in after start().
    page_.emplace(app_.attach(title_is(kTitle)));
  }
  CdpClient& page() { return *page_; }

  LaunchedProgram app_{{.program = FIXTURE_PAGE_APP}};
  // Declared after app_, so the client is destroyed before app_'s destructor stops the program.
  std::optional<CdpClient> page_;
};

TEST_F(HarnessTest, EvaluateGivesValuesByValue) {
  // Values come back as JSON: undefined as null, NaN as the string "NaN", and promises awaited to
  // their result, even one settled 50 ms later by a timer.
  const std::vector<std::pair<std::string, json>> cases = {
      {"answer", 42},
      {"({a: [1, 'x'], b: null, c: true})", json{{"a", {1, "x"}}, {"b", nullptr}, {"c", true}}},
      {"'text ' + 'joined'", "text joined"},
      {"undefined", nullptr},
      {"0 / 0", "NaN"},
      {"Promise.resolve(5)", 5},
      {"new Promise((resolve) => setTimeout(() => resolve('late'), 50))", "late"},
  };
  for (const auto& [expression, expected] : cases) {
    // The expression is streamed so a failure says which case it was.
    EXPECT_EQ(page().evaluate(expression), expected) << expression;
  }
  // Without awaiting, a promise is only an object.
  EXPECT_EQ(page().evaluate("Promise.resolve(5)", false), json::object());
}

TEST_F(HarnessTest, EvaluateThrowsTheExceptionText) {
  // A thrown or rejected Error gives "Name: message"; any other thrown or rejected value gives its
  // own text.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"throw new Error('boom')", "Error: boom"},
      {"null.x", "TypeError: Cannot read properties of null (reading 'x')"},
      {"throw 'bare string'", "bare string"},
      {"Promise.reject('plain reason')", "plain reason"},
      {"Promise.reject(new RangeError('too far'))", "RangeError: too far"},
      {"(async () => { await null; throw new Error('later'); })()", "Error: later"},
  };
  for (const auto& [expression, expected] : cases) {
    try {
      page().evaluate(expression);
      // ADD_FAILURE instead of FAIL so the remaining cases still run.
      ADD_FAILURE() << expression << " did not throw";
    } catch (const CdpEvalError& e) {
      EXPECT_EQ(std::string(e.what()), expected) << expression;
    }
  }
  // A syntax error throws the same type; its text is not checked.
  EXPECT_THROW(page().evaluate("this is not javascript"), CdpEvalError);
  EXPECT_EQ(page().evaluate("answer"), 42) << "the client keeps working after errors";
}

TEST_F(HarnessTest, WaitForSeesLaterChangesAndTimesOutNamingTheCondition) {
  // evaluate returns before the 200 ms timer fires; wait_for keeps checking until the condition
  // holds.
  page().evaluate("setTimeout(() => { window.later = 'done'; }, 200)");
  page().wait_for("window.later === 'done'", 5s);

  try {
    // 300 ms is far too short for a condition that never holds; the error text must name the
    // expression.
    page().wait_for("window.never === true", 300ms);
    ADD_FAILURE() << "wait_for did not time out";
  } catch (const CdpTimeout& e) {
    EXPECT_NE(std::string(e.what()).find("window.never === true"), std::string::npos) << e.what();
  }
}

TEST_F(HarnessTest, MouseClicksReachThePage) {
  // Two clicks raise the page's counter and the #count text to 2.
  page().click_element("#press");
  page().click_element("#press");
  EXPECT_EQ(page().evaluate("presses"), 2);
  EXPECT_EQ(page().evaluate("document.getElementById('count').textContent"), "2");

  // The click at (20, 20) misses the button, so only the second click adds one: 2 becomes 3.
  page().click(20, 20);    // beside the button
  page().click(180, 100);  // the button's centre, by coordinates
  EXPECT_EQ(page().evaluate("presses"), 3);
}

// click_element clicks only what a user could: it waits for the element to be there, shown, enabled and on
// top, and past its deadline says which of these it is not, without clicking anything.
TEST_F(HarnessTest, ClickElementRefusesWhatAUserCouldNotClick) {
  // One element per refusal: hidden by itself or by an ancestor, visibility hidden, zero size,
  // under a higher z-index veil, disabled by itself or through a disabled fieldset. A capturing
  // listener on document records every click's target, so a click that reached the veil would show
  // too.
  page().evaluate(R"js((() => {
    const add = (html) => document.body.insertAdjacentHTML('beforeend', html);
    add('<button id="none" style="display: none">none</button>');
    add('<div style="display: none"><button id="in-hidden">in hidden</button></div>');
    add('<button id="invisible" style="visibility: hidden; position: absolute; left: 100px; top: 300px">x</button>');
    add('<button id="empty" style="position: absolute; left: 300px; top: 300px; width: 0; height: 0;' +
        ' padding: 0; border: 0"></button>');
    add('<button id="under" style="position: absolute; left: 100px; top: 360px; width: 120px">under</button>');
    add('<div id="veil" class="sheet dim" style="position: absolute; left: 0; top: 340px; width: 400px;' +
        ' height: 80px; z-index: 2"></div>');
    add('<button id="off" disabled style="position: absolute; left: 100px; top: 440px">off</button>');
    add('<fieldset disabled style="position: absolute; left: 300px; top: 440px">' +
        '<button id="in-off">in off</button></fieldset>');
    window.clicks = [];
    document.addEventListener('click', (e) => window.clicks.push(e.target.id || e.target.tagName), true);
  })())js");

  // Each expected text is a substring of the error; a covering element is named as tag#id.classes.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"#gone", "no element matches '#gone'"},
      {"#none", "'#none' is not shown"},
      {"#in-hidden", "'#in-hidden' is not shown"},
      {"#invisible", "'#invisible' is not shown"},
      {"#empty", "'#empty' is not shown"},
      {"#under", "'#under' is covered by div#veil.sheet.dim"},
      {"#off", "'#off' is disabled"},
      {"#in-off", "'#in-off' is disabled"},
  };
  for (const auto& [selector, said] : cases) {
    try {
      // With a 1 s deadline each case waits one second, then refuses.
      page().click_element(selector, 1s);
      ADD_FAILURE() << selector << " was clicked";
    } catch (const CdpError& e) {
      EXPECT_NE(std::string(e.what()).find(said), std::string::npos) << selector << ": " << e.what();
    }
  }
  // The empty list shows no refusal sent a click anywhere, the veil included.
  EXPECT_EQ(page().evaluate("clicks"), json::array()) << "nothing was clicked";

  // Each becomes clickable a moment later: the click waits for it and reaches the element itself.
  page().evaluate(R"js(setTimeout(() => {
    document.getElementById('none').style.display = 'inline-block';
    document.getElementById('veil').remove();
    document.getElementById('off').disabled = false;
  }, 300))js");
  // Default deadlines; each click waits for the 300 ms timer, and the recorded ids show each
  // reached its own element, not the veil.
  for (const char* selector : {"#none", "#under", "#off"}) page().click_element(selector);
  EXPECT_EQ(page().evaluate("clicks"), json({"none", "under", "off"}));
}

TEST_F(HarnessTest, KeysAndTextReachTheFocusedField) {
  page().click_element("#field");
  // Typing goes to whatever has focus, so nothing is sent until the field has it.
  page().wait_for("document.activeElement === document.getElementById('field')");
  page().insert_text("ab");
  page().key_press("c");
  page().key_press("Backspace");
  page().key_press("D");
  page().key_press("Enter");
  // "ab", then c gives "abc", Backspace "ab", D "abD", and Enter submits it.
  EXPECT_EQ(page().evaluate("submitted"), "abD");
  // "ab" adds nothing to keys, so insert_text produced no key events the page recorded.
  EXPECT_EQ(page().evaluate("keys"), json({"c", "Backspace", "D", "Enter"}));

  // With Ctrl held, x leaves the value at "abD".
  page().key_press("x", modifier::ctrl);  // a shortcut types nothing
  EXPECT_EQ(page().evaluate("document.getElementById('field').value"), "abD");
  // An unknown key name throws instead of being sent.
  EXPECT_THROW(page().key_press("NoSuchKey"), CdpError);
}

TEST_F(HarnessTest, ScreenshotIsAPngOfTheViewport) {
  std::vector<std::uint8_t> png = page().screenshot_png();
  const std::vector<std::uint8_t> signature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // 8 bytes of signature, 4 of IHDR length, 4 of its type, then 4 each of width and height: 24
  // bytes to read both.
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(std::vector<std::uint8_t>(png.begin(), png.begin() + 8), signature);
  // The IHDR chunk follows: big-endian width and height of the visible area.
  auto be32 = [&](std::size_t at) { return (png[at] << 24) | (png[at + 1] << 16) | (png[at + 2] << 8) | png[at + 3]; };
  // In device pixels: e.g. innerWidth 800 at devicePixelRatio 1.25 gives 1000.
  EXPECT_EQ(be32(16), page().evaluate("Math.round(innerWidth * devicePixelRatio)").get<int>());
  EXPECT_EQ(be32(20), page().evaluate("Math.round(innerHeight * devicePixelRatio)").get<int>());

  // The page is really drawn: the button's face differs from the empty page beside it.
  QImage image = QImage::fromData(png.data(), static_cast<int>(png.size()), "PNG");
  ASSERT_FALSE(image.isNull());
  const double scale = page().evaluate("devicePixelRatio").get<double>();
  // Page coordinates scaled to image pixels: (180, 100) at ratio 2 is pixel (360, 200).
  auto pixel = [&](int x, int y) { return image.pixel(static_cast<int>(x * scale), static_cast<int>(y * scale)); };
  // A gray level of 255 is white.
  EXPECT_EQ(qGray(pixel(20, 20)), 255) << "the page's background is white";
  EXPECT_NE(pixel(180, 100), pixel(20, 20)) << "the button is drawn";
}

TEST_F(HarnessTest, ReloadLoadsAFreshDocument) {
  page().evaluate("window.mark = 1");
  page().click_element("#press");
  page().reload();
  EXPECT_EQ(page().evaluate("typeof window.mark"), "undefined");
  // presses back at 0 means the page's script ran again from the start.
  EXPECT_EQ(page().evaluate("presses"), 0);
  EXPECT_EQ(page().evaluate("answer"), 42);
}

TEST_F(HarnessTest, PagesOpenedLaterAreFoundAndDriven) {
  page().evaluate("openSecond()");
  // attach waits for the new page to appear by its title.
  CdpClient second = app_.attach(title_is("Second fixture"));
  EXPECT_EQ(second.evaluate("secondAnswer"), 7);
  EXPECT_EQ(page().evaluate("answer"), 42);

  std::size_t pages = 0;
  // Each page target adds 1, others 0.
  for (const auto& t : list_targets(app_.devtools_port())) pages += t.type == "page";
  EXPECT_EQ(pages, 2u);

  try {
    wait_for_target(app_.devtools_port(), title_is("No such page"), 300ms);
    ADD_FAILURE() << "wait_for_target did not time out";
  } catch (const CdpTimeout& e) {
    // The timeout message lists the targets it saw, so the first page's title is in it.
    EXPECT_NE(std::string(e.what()).find(kTitle), std::string::npos) << "lists what it saw: " << e.what();
  }
}

TEST(Launcher, GivesAPrivateHomeAndTheAskedEnvironment) {
  ::setenv("FIXTURE_REMOVED", "inherited", 1);
  std::filesystem::path dir;
  {
    // Without DevTools, start does not wait for a port; the fixture prints its environment and
    // exits with the asked code.
    LaunchedProgram app({.program = FIXTURE_PAGE_APP,
                         .args = {"--exit-code=3"},
                         .env = {{"FIXTURE_GREETING", "hello"}, {"FIXTURE_REMOVED", std::nullopt}},
                         .devtools = false});
    dir = app.dir();
    app.start();
    EXPECT_EQ(app.wait_exit(10s), (ExitStatus{false, 3}));

    const std::string out = app.stdout_text();
    const std::string home = app.home().string();
    for (const std::string& line :
         {"HOME=" + home, "XDG_DATA_HOME=" + home + "/.local/share", "XDG_CONFIG_HOME=" + home + "/.config",
          "XDG_CACHE_HOME=" + home + "/.cache", std::string("QTWEBENGINE_REMOTE_DEBUGGING=<unset>"),
          std::string("FIXTURE_GREETING=hello"), std::string("FIXTURE_REMOVED=<unset>")}) {
      // Matching up to the newline, so a line with a longer value does not count.
      EXPECT_NE(out.find(line + "\n"), std::string::npos) << line << " not in:\n" << out;
    }
    EXPECT_TRUE(std::filesystem::is_directory(app.data_home()));
    struct stat st {};
    ASSERT_EQ(::stat(app.home().c_str(), &st), 0);
    // Only the permission bits are compared: exactly owner read, write and execute.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  ::unsetenv("FIXTURE_REMOVED");
  // Checked after the scope, once the destructor has removed the folder (KOVA_TEST_KEEP_HOME is
  // not set here).
  EXPECT_FALSE(std::filesystem::exists(dir)) << "the temporary folder is removed";
}

TEST(Launcher, StopsTheWholeProgramAndStartsItAgain) {
  LaunchedProgram app({.program = FIXTURE_PAGE_APP, .stop_grace = 3s});
  app.start();
  const int first_port = app.devtools_port();
  // The pid is also the group's id, since the child leads its own group.
  const pid_t group = app.pid();
  EXPECT_NE(app.stdout_text().find("QTWEBENGINE_REMOTE_DEBUGGING=127.0.0.1:" + std::to_string(first_port)),
            std::string::npos);
  // One look may take longer than its second on a busy machine.
  EXPECT_TRUE(eventually([&] { return devtools_answers(first_port); }));

  ExitStatus status = app.stop();
  // stop sends SIGTERM, and the program ends by it: signaled with code SIGTERM.
  EXPECT_EQ(status, (ExitStatus{true, SIGTERM})) << status.describe();
  EXPECT_FALSE(app.running());
  EXPECT_EQ(app.exit_status(), status);
  errno = 0;
  // Signal 0 to -group only checks whether any member exists; ESRCH means none.
  EXPECT_EQ(::kill(-group, 0), -1) << "no process of the group is left";
  EXPECT_EQ(errno, ESRCH);
  EXPECT_FALSE(devtools_answers(first_port));

  // The same folder and HOME, a new free port.
  app.start();  // same HOME, fresh port
  EXPECT_TRUE(app.running());
  EXPECT_EQ(app.attach(title_is(kTitle)).evaluate("answer"), 42);
}

TEST(Launcher, StartReportsAProgramThatCannotRunOrEndsEarly) {
  // The failed exec comes back through the report pipe as a thrown error.
  LaunchedProgram missing({.program = "/nonexistent/program"});
  try {
    missing.start();
    ADD_FAILURE() << "start() did not throw";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("cannot run /nonexistent/program: No such file"), std::string::npos)
        << e.what();
  }

  // The program exits at once, so the wait for DevTools sees it end and throws.
  LaunchedProgram early({.program = FIXTURE_PAGE_APP, .args = {"--exit-code=5"}});
  try {
    early.start();
    ADD_FAILURE() << "start() did not throw";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("ended (exit code 5) before its DevTools endpoint answered"),
              std::string::npos)
        << e.what();
  }
  // The status stays readable after the failed start.
  EXPECT_EQ(early.exit_status(), (ExitStatus{false, 5}));
}

// A program that dies by a signal says why in the status the test reads: gdb's backtrace of the thread that
// died, from the core dump in the test's folder, and the end of its stderr. Other ends carry their stderr.
TEST(Launcher, AProgramThatDiesExplainsItself) {
  LaunchedProgram app({.program = ABORTING_PROGRAM, .devtools = false});
  app.start();
  // 60 s leaves time for the core to be written and for gdb.
  const std::optional<ExitStatus> status = app.wait_exit(60s);
  ASSERT_TRUE(status.has_value()) << "the aborting program still runs";
  EXPECT_EQ(*status, (ExitStatus{true, SIGABRT}));
  const std::string said = status->describe();
  // rfind at position 0 checks that the text starts with the headline.
  EXPECT_EQ(said.rfind("killed by signal 6 (Aborted)\n", 0), 0u) << said;
  for (const char* part :
       {"gdb's backtrace of the thread that died", "give_up_in_the_worker", "abort",
        "Its stderr ends with:\naborting_program: started\naborting_program: the worker gives up now"}) {
    EXPECT_NE(said.find(part), std::string::npos) << part << " is not in:\n" << said;
  }
  // The thread that died comes first, not the main thread waiting for it.
  const auto worker = said.find("give_up_in_the_worker"), threads = said.find("Id   Target Id");
  EXPECT_LT(worker, threads) << said;
  EXPECT_TRUE(std::filesystem::exists(app.dir() / "gdb.txt"));

  // An exit code other than 0 carries the end of stderr; a success carries nothing.
  LaunchedProgram failing({.program = FIXTURE_PAGE_APP, .args = {"--exit-code=4"}, .devtools = false});
  failing.start();
  const std::optional<ExitStatus> failed = failing.wait_exit(30s);
  ASSERT_TRUE(failed.has_value());
  // A nonzero exit code carries stderr but no backtrace.
  EXPECT_NE(failed->why.find("Its stderr"), std::string::npos) << failed->describe();
  EXPECT_EQ(failed->why.find("backtrace"), std::string::npos) << failed->describe();
  LaunchedProgram fine({.program = FIXTURE_PAGE_APP, .args = {"--exit-code=0"}, .devtools = false});
  fine.start();
  // A success describes itself by its headline alone.
  EXPECT_EQ(fine.wait_exit(30s)->describe(), "exit code 0");
}

}  // namespace
}  // namespace kova::test
