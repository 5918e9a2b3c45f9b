// Reaching the GUI thread: run_or_post runs at once there, call_and_wait brings back a result or
// an exception from any thread, and once the event loop has ended queued calls are dropped (never
// run) and waiters fail with "kova is shutting down." instead of waiting for ever. One application
// runs its loop once, so the whole story is one test.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "framework/qt/app.hpp"

namespace {

using namespace std::chrono_literals;

// What the setup step saw while the loop ran.
struct Seen {
  bool ran_at_once = false;
  int waited_value = 0;
  std::string waited_error;
  bool worker_on_gui_thread = false;
};

// A queued call and what became of it.
struct QueuedCall {
  std::atomic<bool> ran{false};
  std::weak_ptr<int> token;  // expires once the queue has let go of the call
  bool queued = false;
};

TEST(GuiThread, CallsRunOnTheGuiThreadAndWaitersFailOnceTheLoopHasEnded) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  int argc = 1;
  char name[] = "gui_thread_tests";
  char* argv[] = {name, nullptr};
  fw::AppConfig config;
  config.product_name = "kova";
  fw::App app(argc, argv, std::move(config));

  Seen seen;
  QueuedCall dropped;
  std::promise<std::string> late_waiter;  // the sentence a waiter after the end gets
  std::future<std::string> late_answer = late_waiter.get_future();
  std::thread worker;

  app.on_setup([&](fw::App& a) {
    // On the GUI thread run_or_post runs the call before it returns.
    a.run_or_post([&] { seen.ran_at_once = true; });

    // From another thread call_and_wait runs the call on the GUI thread and brings back its
    // result, or its exception. The GUI thread is free meanwhile: it waits here on a thread that
    // needs nothing of it but the call, so the call is run by a nested loop.
    std::atomic<bool> helper_done{false};
    std::thread helper([&] {
      seen.waited_value = a.call_and_wait([&] {
        seen.worker_on_gui_thread = a.on_main_thread();
        return 42;
      });
      try {
        a.call_and_wait([]() -> int { throw std::runtime_error("no such tab"); });
      } catch (const std::runtime_error& e) {
        seen.waited_error = e.what();
      }
      helper_done = true;
    });
    while (!helper_done) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    helper.join();

    // The loop ends as soon as this step returns; a call queued now is never run: it is dropped
    // with the queue, and whatever it held is let go.
    QCoreApplication::exit(0);
    auto token = std::make_shared<int>(1);
    dropped.token = token;
    dropped.queued = a.run_on_main([&dropped, token] { dropped.ran = true; });

    // A thread that waits on the GUI thread while the loop ends is not left waiting.
    worker = std::thread([&a, &late_waiter] {
      try {
        a.call_and_wait([] { return 0; });
        late_waiter.set_value("(answered)");
      } catch (const fw::ShuttingDown& e) {
        late_waiter.set_value(e.what());
      }
    });
  });

  EXPECT_EQ(app.run(), 0);

  EXPECT_TRUE(seen.ran_at_once);
  EXPECT_EQ(seen.waited_value, 42);
  EXPECT_TRUE(seen.worker_on_gui_thread);
  EXPECT_EQ(seen.waited_error, "no such tab");

  EXPECT_TRUE(dropped.queued);
  EXPECT_FALSE(dropped.ran);
  EXPECT_TRUE(dropped.token.expired()) << "the dropped call is still held";

  ASSERT_EQ(late_answer.wait_for(30s), std::future_status::ready) << "a waiter is still waiting";
  EXPECT_EQ(late_answer.get(), "kova is shutting down.");
  worker.join();

  // After the end nothing more is queued, and a waiter on another thread fails at once (on the
  // GUI thread itself a call still runs in place: the exit clean-up runs there).
  EXPECT_FALSE(app.run_on_main([] {}));
  std::string after_end;
  std::thread([&] {
    try {
      app.call_and_wait([] { return 1; });
      after_end = "(answered)";
    } catch (const fw::ShuttingDown& e) {
      after_end = e.what();
    }
  }).join();
  EXPECT_EQ(after_end, "kova is shutting down.");
  EXPECT_EQ(app.call_and_wait([] { return 7; }), 7);
}

}  // namespace
