// The serial queue of calls: on a runtime with several workers, calls run one at a time and in the
// order they were posted, each answered with its value or its sentence; once the runtime refuses
// work, what is posted is answered with the shutting-down sentence instead of hanging.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/command_error.hpp"
#include "core/serial_queue.hpp"
#include "framework/runtime.hpp"

namespace kova {
namespace {

struct Answers {
  std::mutex mutex;
  std::vector<std::string> texts;  // in the order the answers came
  std::promise<void> all;
  std::size_t expected = 0;

  std::shared_ptr<fw::Responder> responder(const std::string& command) {
    return std::make_shared<fw::Responder>(command, [this](fw::Answer&& a) {
      std::lock_guard lock(mutex);
      texts.push_back(a.kind == fw::Answer::Kind::Error ? "error: " + a.text : a.text);
      if (texts.size() == expected) all.set_value();
    });
  }
};

TEST(SerialQueue, CallsRunOneAtATimeInTheOrderTheyCame) {
  fw::Runtime runtime(6);
  auto queue = std::make_shared<SerialQueue>(SerialQueue::Pool::Ordinary);
  constexpr int kCalls = 200;
  Answers answers;
  answers.expected = kCalls;
  std::mutex mutex;
  std::vector<int> ran;
  int running = 0;
  int most_at_once = 0;
  for (int i = 0; i < kCalls; ++i) {
    queue->post(runtime, {answers.responder("mixer_set"), [&, i]() -> fw::Json {
                            {
                              std::lock_guard lock(mutex);
                              most_at_once = std::max(most_at_once, ++running);
                              ran.push_back(i);
                            }
                            // Long enough for a second worker to overlap if the queue let it.
                            std::this_thread::sleep_for(std::chrono::microseconds(200 * (i % 3)));
                            {
                              std::lock_guard lock(mutex);
                              --running;
                            }
                            if (i % 50 == 7) throw CommandError("That app stopped playing.");
                            if (i % 50 == 8) throw std::runtime_error("broken");
                            return i;
                          }});
  }
  ASSERT_EQ(answers.all.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(most_at_once, 1);
  std::vector<int> in_order(kCalls);
  for (int i = 0; i < kCalls; ++i) in_order[i] = i;
  EXPECT_EQ(ran, in_order);
  ASSERT_EQ(answers.texts.size(), static_cast<std::size_t>(kCalls));
  EXPECT_EQ(answers.texts[0], "0");
  EXPECT_EQ(answers.texts[7], "error: That app stopped playing.");
  EXPECT_EQ(answers.texts[8], "error: The command mixer_set failed (broken).");
  EXPECT_EQ(answers.texts[199], "199");
}

TEST(SerialQueue, ARuntimeThatRefusesWorkAnswersWithTheShuttingDownSentence) {
  fw::Runtime runtime(2);
  runtime.shutdown();
  auto queue = std::make_shared<SerialQueue>(SerialQueue::Pool::Blocking);
  Answers answers;
  answers.expected = 2;
  bool ran = false;
  queue->post(runtime, {answers.responder("save_config"), [&]() -> fw::Json {
                          ran = true;
                          return nullptr;
                        }});
  queue->post(runtime, {answers.responder("has_config"), [&]() -> fw::Json {
                          ran = true;
                          return true;
                        }});
  ASSERT_EQ(answers.all.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(ran);
  EXPECT_EQ(answers.texts,
            (std::vector<std::string>{"error: kova is shutting down.", "error: kova is shutting down."}));
}

}  // namespace
}  // namespace kova
