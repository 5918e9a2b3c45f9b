// The dispatcher on a real application (no window needed): where arms run, what bodies' failures
// become, unwired commands, download_control, and the name table against the permission table.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "context/capabilities.hpp"
#include "context/commands.hpp"
#include "core/command_error.hpp"
#include "core/dispatcher.hpp"
#include "core/hooks.hpp"
#include "framework/args.hpp"
#include "framework/qt/app.hpp"

namespace kova {
namespace {

// Builds one App on first use and shares it with every test in the file. The offscreen platform is
// set before the App exists, so no display is needed. argc and argv are static because a Qt
// application keeps referring to them after construction. The App is never deleted, so it lasts as
// long as the process.
fw::App& app() {
  static fw::App* instance = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "dispatch_tests";
    static char* argv[] = {name, nullptr};
    return new fw::App(argc, argv, fw::AppConfig{});
  }();
  return *instance;
}

// A call whose answer lands in a promise.
struct Call {
  fw::Invoke invoke;
  // Held through a shared_ptr that the responder's callback captures, so the promise stays alive
  // while either the Call or the responder still exists.
  std::shared_ptr<std::promise<fw::Answer>> answer = std::make_shared<std::promise<fw::Answer>>();

  explicit Call(std::string command, fw::Json args = fw::Json::object()) {
    invoke.command = std::move(command);
    invoke.payload = std::move(args);
    auto promise = answer;
    // The responder carries the command's name, and its callback fulfils the promise with whatever
    // answer the dispatcher gives.
    invoke.responder = std::make_shared<fw::Responder>(invoke.command,
                                                       [promise](fw::Answer&& a) { promise->set_value(std::move(a)); });
  }
  // Waits for the answer while the event loop runs, so queued main-thread work can happen. The
  // call is dropped first, as the framework drops it once the handler has returned.
  // A call still unanswered at the deadline gives an error answer saying so, and the test goes on.
  fw::Answer wait() {
    invoke.responder.reset();
    // std::promise::get_future may be called only once, so each Call can be waited on only once.
    auto future = answer->get_future();
    QElapsedTimer t;
    t.start();
    // Polls without blocking and lets the event loop run for up to 20 ms each round, so arms and
    // answers queued to the main thread get delivered while the test waits.
    while (future.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready && t.elapsed() < 30000)
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // Checked again after the loop because the loop also ends when the 30 s run out.
    if (future.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
      return fw::Answer{fw::Answer::Kind::Error, "(no answer within 30 s)", {}};
    return future.get();
  }
};

// For an answer that is not an error, returns a marker that no expected error text equals, so a
// success shows up as a mismatch.
std::string error_of(const fw::Answer& a) { return a.kind == fw::Answer::Kind::Error ? a.text : "(no error)"; }

TEST(Dispatcher, TheNameTableIsTheProgramKeysOfThePermissionTable) {
  const auto authority = build_authority();
  std::vector<std::string_view> program_keys;
  // Keeps the table's own iteration order. The comparison below checks that names() has the same
  // keys in the same order, not just the same set.
  for (const auto& [key, entries] : authority->table().allowed)
    if (!key.starts_with("plugin:")) program_keys.push_back(key);
  EXPECT_EQ(Dispatcher::names(), program_keys);
  EXPECT_EQ(program_keys.size(), 92u);
}

TEST(Dispatcher, ArmsRunWhereTheCommandListSays) {
  Dispatcher d(app());
  const auto main_thread = QThread::currentThread();
  // Shared with the bodies, which may run a moment past the test's own end.
  struct Seen {
    std::mutex mutex;
    std::set<QThread*> workers;  // the runtime's workers, all held below
    std::atomic<bool> release{false};
    std::atomic<int> held{0};
    // Atomic because arms write these from worker and blocking-pool threads while the test thread
    // reads them.
    std::atomic<QThread*> sync_thread{nullptr}, task_thread{nullptr}, blocking_thread{nullptr};
  };
  const auto seen = std::make_shared<Seen>();
  // has_config: a sync arm; fm_list: a task; connect: a task with a blocking wait.
  d.wire("has_config", [seen](fw::App&, fw::Invoke& i) {
    seen->sync_thread = QThread::currentThread();
    i.responder->resolve(true);
  });
  d.wire("fm_list", [seen](fw::App&, fw::Invoke& i) {
    seen->task_thread = QThread::currentThread();
    {
      std::lock_guard lock(seen->mutex);
      seen->workers.insert(QThread::currentThread());
    }
    ++seen->held;
    i.responder->resolve({{"entries", fw::Json::array()}, {"path", fw::arg<std::string>(i, "path")}});
    while (!seen->release) QThread::msleep(5);  // holds its worker until the blocking arm has answered
    --seen->held;
  });
  d.wire("connect", [seen](fw::App&, fw::Invoke& i) {
    seen->blocking_thread = QThread::currentThread();
    i.responder->resolve(nullptr);
  });

  Call sync("has_config");
  EXPECT_TRUE(d(sync.invoke));
  EXPECT_EQ(sync.wait().text, "true");
  EXPECT_EQ(seen->sync_thread.load(), main_thread);

  // As many tasks as the runtime has workers, each holding its worker: every worker is taken.
  std::vector<std::unique_ptr<Call>> tasks;
  // One fm_list per worker. Once every answer has arrived, every worker is parked in the loop
  // above.
  for (std::size_t n = 0; n < app().runtime().worker_count(); ++n) {
    tasks.push_back(std::make_unique<Call>("fm_list", fw::Json{{"path", "/tmp"}}));
    EXPECT_TRUE(d(tasks.back()->invoke));
  }
  for (auto& task : tasks) EXPECT_EQ(task->wait().text, R"({"entries":[],"path":"/tmp"})");
  EXPECT_NE(seen->task_thread.load(), main_thread);
  {
    std::lock_guard lock(seen->mutex);
    // A set with worker_count distinct threads shows that no two tasks shared a worker.
    EXPECT_EQ(seen->workers.size(), app().runtime().worker_count()) << "each task held a worker of its own";
  }

  // The blocking arm answers while every worker is held: it runs on a thread of the blocking pool.
  Call blocking("connect");
  // Every worker is busy at this point. If connect needed one, it would never answer and wait()
  // would return the timeout error.
  EXPECT_TRUE(d(blocking.invoke));
  EXPECT_EQ(blocking.wait().text, "null");
  // Released only after the blocking answer, so the workers are held for the whole time connect
  // runs.
  seen->release = true;
  EXPECT_NE(seen->blocking_thread.load(), nullptr);
  EXPECT_NE(seen->blocking_thread.load(), main_thread);
  {
    std::lock_guard lock(seen->mutex);
    EXPECT_EQ(seen->workers.count(seen->blocking_thread.load()), 0u);
  }
  // The workers are free again for the tests that follow.
  QElapsedTimer t;
  t.start();
  while (seen->held > 0 && t.elapsed() < 30000) QThread::msleep(5);
  EXPECT_EQ(seen->held.load(), 0);
}

TEST(Dispatcher, FailuresOfBodiesBecomeSentencesAndUnwiredNamesAreNotTaken) {
  Dispatcher d(app());
  // Each arm fails in a different way: an argument of the wrong type, a CommandError, some other
  // exception, and no answer at all.
  d.wire("fm_size", [](fw::App&, fw::Invoke& i) { i.responder->resolve(fw::arg<std::uint64_t>(i, "size")); });
  d.wire("fm_mkdir", [](fw::App&, fw::Invoke&) { throw CommandError("Couldn't make the folder."); });
  d.wire("fm_open", [](fw::App&, fw::Invoke&) { throw std::runtime_error("vector::at"); });
  d.wire("has_config", [](fw::App&, fw::Invoke&) {});  // forgets to answer

  struct Case {
    std::string command;
    fw::Json args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"fm_size", {{"size", "big"}}, "invalid args `size` for command `fm_size`: type must be number, but is string"},
      {"fm_mkdir", fw::Json::object(), "Couldn't make the folder."},
      {"fm_open", fw::Json::object(), "The command fm_open failed (vector::at)."},
      {"has_config", fw::Json::object(), "Command has_config ended without an answer."},
  };
  // Every one of these names is wired, so the dispatcher takes the call. A CommandError's text
  // comes through unchanged, while any other exception is wrapped in a sentence that names the
  // command.
  for (const auto& c : cases) {
    Call call(c.command, c.args);
    ASSERT_TRUE(d(call.invoke)) << c.command;
    EXPECT_EQ(error_of(call.wait()), c.error) << c.command;
  }
  // None of these names is wired on this dispatcher. The set includes a wired name in capitals and
  // a plugin key. The dispatcher refuses all of them, so lookup is exact and case-sensitive.
  for (const char* name : {"fm_walk", "shot_drop", "window_app", "FM_LIST", "plugin:window|close"}) {
    Call call(name);
    EXPECT_FALSE(d(call.invoke)) << name << " has no wired arm";
  }
}

TEST(Dispatcher, DownloadControlChecksTheActionAndQueuesItsJob) {
  Dispatcher d(app());
  std::vector<std::pair<std::uint64_t, std::string>> jobs;
  // Captures jobs by reference. It runs only through the processEvents call inside this test.
  d.set_download_control([&](std::uint64_t id, const std::string& action) { jobs.emplace_back(id, action); });

  // An action outside the accepted ones is refused with a sentence, and no job is queued.
  Call unknown("download_control", {{"id", 3}, {"action", "delete"}});
  ASSERT_TRUE(d(unknown.invoke));
  EXPECT_EQ(error_of(unknown.wait()), "Unknown action");

  // -1 cannot be read as a uint64_t. Only the prefix is compared, because the rest of the message
  // is the parser's own text.
  Call bad_id("download_control", {{"id", -1}, {"action", "pause"}});
  ASSERT_TRUE(d(bad_id.invoke));
  EXPECT_EQ(error_of(bad_id.wait()).rfind("invalid args `id` for command `download_control`: ", 0), 0u);

  Call pause("download_control", {{"id", 7}, {"action", "pause"}});
  ASSERT_TRUE(d(pause.invoke));
  EXPECT_TRUE(jobs.empty()) << "the job runs after the call, not inside it";
  EXPECT_EQ(pause.wait().text, "null");
  // Runs the queued job, which records exactly one entry: the id and the action.
  QCoreApplication::processEvents();
  EXPECT_EQ(jobs, (std::vector<std::pair<std::uint64_t, std::string>>{{7, "pause"}}));
}

// A hook that nobody filled stops start-up, naming it; once installed, the hooks answer as filled.
TEST(Hooks, EmptyHooksStopTheInstallNamingThemAndFilledOnesAnswer) {
  // A default Hooks has every hook empty, so missing() names every one of them.
  const std::vector<std::string> every = Hooks{}.missing();
  for (const char* name : {"ensure_tray", "set_tray_icon", "set_tabs_scheme", "terminal_profiles", "open_terminal_tab",
                           "end_terminal_session", "attach_download_handler"})
    EXPECT_NE(std::find(every.begin(), every.end(), name), every.end()) << name;
  std::string names;
  // Joins the names with ", " in missing()'s own order, which is the order the exception text is
  // expected to use.
  for (const std::string& name : every) names += (names.empty() ? "" : ", ") + name;
  try {
    install_hooks(app(), Hooks{});
    ADD_FAILURE() << "empty hooks were installed";
  } catch (const std::logic_error& e) {
    EXPECT_EQ(std::string(e.what()), "hooks left empty: " + names);
  }
  // A failed install leaves the App with no hooks, so hooks() still throws.
  EXPECT_THROW(hooks(app()), std::logic_error) << "nothing is installed by a failed install";

  Hooks some;
  some.terminal_profiles = [] { return fw::Json{{"profiles", fw::Json::array()}}; };
  const std::vector<std::string> left = some.missing();
  // Filling one hook removes exactly that one name from the list.
  EXPECT_EQ(left.size(), every.size() - 1);
  EXPECT_EQ(std::find(left.begin(), left.end(), "terminal_profiles"), left.end());

  Hooks all;
  std::vector<std::string> calls;
  all.ensure_tray = [&](fw::App&) { calls.push_back("ensure_tray"); };
  all.set_tray_icon = [&](fw::App&, const QImage&) { calls.push_back("set_tray_icon"); };
  all.set_tabs_scheme = [&](fw::App&, const fw::Json&) { calls.push_back("set_tabs_scheme"); };
  all.terminal_profiles = [] { return fw::Json{{"profiles", fw::Json::array()}}; };
  all.open_terminal_tab = [&](fw::App&, const std::string& profile) { calls.push_back("open " + profile); };
  all.end_terminal_session = [&](std::uint64_t session) { calls.push_back("end " + std::to_string(session)); };
  all.attach_download_handler = [&](fw::App&, fw::WebView&) { calls.push_back("attach"); };
  all.start_storage_download = [](const std::string&, std::uint64_t) -> std::optional<std::filesystem::path> {
    return std::nullopt;
  };
  all.storage_download_path = [](std::uint64_t) -> std::optional<std::filesystem::path> { return std::nullopt; };
  all.end_storage_download = [](std::uint64_t, bool, const std::string&, const DownloadEnd&) {};
  all.emit_flyout_state = [&](fw::App&) { calls.push_back("emit_flyout_state"); };
  all.hide_flyout = [&](fw::App&) { calls.push_back("hide_flyout"); };
  all.close_picker = [&](fw::App&) { calls.push_back("close_picker"); };
  // The streamed message is built only when the assertion fails, so front() is read only when the
  // list is not empty.
  ASSERT_TRUE(all.missing().empty()) << "a hook of this test is left empty: " << all.missing().front();
  install_hooks(app(), std::move(all));
  // Only these two hooks are called. calls therefore holds just their two entries, in the order
  // they were called.
  hooks(app()).open_terminal_tab(app(), "bash");
  hooks(app()).end_terminal_session(4);
  EXPECT_EQ(hooks(app()).terminal_profiles(), (fw::Json{{"profiles", fw::Json::array()}}));
  EXPECT_EQ(calls, (std::vector<std::string>{"open bash", "end 4"}));
  // A copy of the installed set is complete, yet installing it fails. A second install is refused
  // whatever hooks it carries. The first install stays in the shared App for the rest of the
  // process.
  Hooks again = hooks(app());
  try {
    install_hooks(app(), std::move(again));
    ADD_FAILURE() << "hooks were installed twice";
  } catch (const std::logic_error& e) {
    EXPECT_EQ(std::string(e.what()), "hooks installed twice");
  }
}

}  // namespace
}  // namespace kova
