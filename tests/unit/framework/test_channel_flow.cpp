// A page channel's flow without a page: framing of batches, announcements, shares, one-time tokens
// bound to the document's origin, and a burst through tokens and batches with acknowledgements
// that keeps every message whole, in order, and the unacknowledged bytes within the window.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "framework/channel_flow.hpp"

namespace {

using fw::Bytes;
using fw::ChannelFlow;
using fw::ChannelMessage;
using fw::ChannelRoutes;
using namespace std::chrono_literals;

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST(ChannelBatch, FramesReadBackExactly) {
  const std::string token(32, 'a');
  Bytes big(16 * 1024);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  const std::vector<std::vector<ChannelMessage>> cases = {
      {},
      {{true, {}}},
      {{false, bytes_of(R"({"done":3})")}},
      {{true, {0, 1, 255}}, {false, bytes_of("[1,2]")}, {true, big}, {true, {}}, {true, {9}}},
  };
  for (const std::string& next : {std::string(), token}) {
    for (const auto& messages : cases) {
      const Bytes batch = fw::frame_channel_batch(messages, next);
      const auto back = fw::read_channel_batch(batch);
      ASSERT_TRUE(back.has_value());
      EXPECT_EQ(back->first, next);
      ASSERT_EQ(back->second.size(), messages.size());
      for (std::size_t i = 0; i < messages.size(); ++i) {
        EXPECT_EQ(back->second[i].bytes, messages[i].bytes) << i;
        EXPECT_EQ(back->second[i].data, messages[i].data) << i;
      }
    }
  }
  // The layout itself: token length and token, then kind, length (little-endian) and bytes.
  EXPECT_EQ(fw::frame_channel_batch({{true, {7, 8}}, {false, bytes_of("1")}}, "xy"),
            (Bytes{2, 'x', 'y', 1, 2, 0, 0, 0, 7, 8, 0, 1, 0, 0, 0, '1'}));
  // A cut batch is not read as fewer messages.
  Bytes cut = fw::frame_channel_batch({{true, big}}, "");
  cut.pop_back();
  EXPECT_FALSE(fw::read_channel_batch(cut).has_value());
}

TEST(ChannelFlow, AnnouncesOnceUntilThePageHasTakenAll) {
  ChannelFlow flow;
  EXPECT_EQ(flow.push(true, {1}), ChannelFlow::Push::Announce);
  EXPECT_EQ(flow.push(false, bytes_of("2")), ChannelFlow::Push::Queued);
  EXPECT_EQ(flow.push(true, {3, 3}), ChannelFlow::Push::Queued);
  EXPECT_EQ(flow.unacknowledged(), 3u);  // byte messages only

  // A share of 2 bytes: the first two messages (the second fills it), then the rest.
  bool more = false;
  auto first = flow.take(2, more);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ((*first)[0].data, Bytes{1});
  EXPECT_EQ((*first)[1].data, bytes_of("2"));
  EXPECT_TRUE(more);
  EXPECT_EQ(flow.push(true, {4}), ChannelFlow::Push::Queued);  // the page comes back for the rest
  auto second = flow.take(1, more);
  ASSERT_EQ(second->size(), 1u);  // a message larger than the share goes alone
  EXPECT_EQ((*second)[0].data, (Bytes{3, 3}));
  auto third = flow.take(1, more);
  ASSERT_EQ(third->size(), 1u);
  EXPECT_FALSE(more);
  // All taken: the next message is announced again.
  EXPECT_EQ(flow.push(true, {5}), ChannelFlow::Push::Announce);

  flow.acknowledge(3);
  EXPECT_EQ(flow.unacknowledged(), 2u);
  flow.acknowledge(100);  // never below nothing
  EXPECT_EQ(flow.unacknowledged(), 0u);

  flow.close();
  EXPECT_EQ(flow.push(true, {6}), ChannelFlow::Push::Refused);
  EXPECT_FALSE(flow.take(10, more).has_value());
  EXPECT_TRUE(flow.wait_unacknowledged_below(0, 0ms));
}

TEST(ChannelFlow, AWaitingSenderWakesOnAcknowledgementOrClose) {
  for (const bool close : {false, true}) {
    ChannelFlow flow;
    flow.push(true, Bytes(1000));
    std::atomic<bool> woke{false};
    std::thread sender([&] { woke = flow.wait_unacknowledged_below(100, 20s); });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(woke.load());
    if (close) {
      flow.close();
    } else {
      flow.acknowledge(900);
    }
    sender.join();
    EXPECT_TRUE(woke.load());
  }
}

TEST(ChannelRoutes, TokensAreGivenOnceToTheirOwnOriginOnly) {
  const std::string origin = "kova://localhost";
  auto flow = std::make_shared<ChannelFlow>();
  ChannelRoutes routes;
  flow->push(true, {1, 2});
  const std::string token = routes.open(flow, origin);
  EXPECT_EQ(token.size(), 32u);
  EXPECT_FALSE(routes.take("not-a-token", origin).has_value());
  const auto batch = routes.take(token, origin);
  ASSERT_TRUE(batch.has_value());
  EXPECT_EQ(fw::read_channel_batch(*batch)->second.at(0).data, (Bytes{1, 2}));
  EXPECT_FALSE(routes.take(token, origin).has_value());  // once

  // A sender may drop the channel once it has sent: its last messages wait under the token.
  {
    auto dropped = std::make_shared<ChannelFlow>();
    dropped->push(false, bytes_of(R"({"done":1})"));
    const std::string last = routes.open(dropped, origin);
    dropped.reset();
    const auto batch_of_last = routes.take(last, origin);
    ASSERT_TRUE(batch_of_last.has_value());
    EXPECT_EQ(fw::read_channel_batch(*batch_of_last)->second.at(0).data, bytes_of(R"({"done":1})"));
  }

  // Another origin gets nothing, and the token is gone for everybody.
  flow->push(true, {3});
  for (const char* other : {"https://portal.kova.example", "", "kova://localhost.evil"}) {
    const std::string t = routes.open(flow, origin);
    EXPECT_FALSE(routes.take(t, other).has_value()) << other;
    EXPECT_FALSE(routes.take(t, origin).has_value()) << other;
  }
  // A channel whose document went away gives nothing; its tokens go with the next one made.
  const std::string stale = routes.open(flow, origin);
  flow->close();
  EXPECT_FALSE(routes.take(stale, origin).has_value());
  const std::string kept_for_closed = routes.open(flow, origin);
  auto other = std::make_shared<ChannelFlow>();
  routes.open(other, origin);
  EXPECT_EQ(routes.size(), 1u);
  (void)kept_for_closed;
  // A channel that goes as text has no tokens left.
  routes.forget(other);
  EXPECT_EQ(routes.size(), 0u);
}

// A sender that keeps the window like the terminal's output reader, and a page that fetches
// batches by token, reads them back and acknowledges late: every message arrives whole, in order,
// and the unacknowledged bytes never pass the window by more than one message.
TEST(ChannelRoutes, ABurstKeepsBoundariesOrderAndTheWindow) {
  constexpr std::size_t kWindow = 256 * 1024;
  constexpr std::size_t kLargest = 16 * 1024;
  constexpr int kMessages = 5000;
  const std::string origin = "kova://localhost";
  auto flow = std::make_shared<ChannelFlow>();
  ChannelRoutes routes;
  std::mutex announced_mutex;
  std::vector<std::string> announced;  // what the page is told
  std::atomic<std::size_t> most_unacked{0};

  // Message i: its number in 4 bytes, then bytes up to its size; every 10th is JSON.
  auto message_size = [](int i) { return static_cast<std::size_t>(4 + (i * 7919) % (kLargest - 4)); };
  std::thread sender([&] {
    for (int i = 0; i < kMessages; ++i) {
      while (flow->unacknowledged() > kWindow) flow->wait_unacknowledged_below(kWindow, 50ms);
      ChannelFlow::Push pushed;
      if (i % 10 == 0) {
        pushed = flow->push(false, bytes_of("{\"n\":" + std::to_string(i) + "}"));
      } else {
        Bytes data(message_size(i));
        for (int k = 0; k < 4; ++k) data[k] = static_cast<std::uint8_t>(i >> (8 * k));
        for (std::size_t k = 4; k < data.size(); ++k) data[k] = static_cast<std::uint8_t>(i + k);
        pushed = flow->push(true, std::move(data));
      }
      most_unacked = std::max(most_unacked.load(), flow->unacknowledged());
      if (pushed == ChannelFlow::Push::Announce) {
        std::lock_guard lock(announced_mutex);
        announced.push_back(routes.open(flow, origin));
      }
    }
  });

  int expected = 0;
  bool whole = true;
  std::vector<std::size_t> unacked_batches;  // acknowledged one batch late
  std::size_t batches = 0;
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  std::string next;
  while (expected < kMessages && std::chrono::steady_clock::now() < give_up) {
    if (next.empty()) {
      std::lock_guard lock(announced_mutex);
      if (!announced.empty()) {
        next = announced.front();
        announced.erase(announced.begin());
      }
    }
    if (next.empty()) {  // nothing announced: the page catches up with its acknowledgements
      for (std::size_t n : unacked_batches) flow->acknowledge(n);
      unacked_batches.clear();
      std::this_thread::sleep_for(1ms);
      continue;
    }
    const auto batch = routes.take(next, origin, 64 * 1024);
    ASSERT_TRUE(batch.has_value());
    const auto read = fw::read_channel_batch(*batch);
    ASSERT_TRUE(read.has_value());
    next = read->first;
    ++batches;
    std::size_t acked = 0;
    for (const ChannelMessage& m : read->second) {
      if (expected % 10 == 0) {
        whole = whole && !m.bytes && m.data == bytes_of("{\"n\":" + std::to_string(expected) + "}");
      } else {
        whole = whole && m.bytes && m.data.size() == message_size(expected);
        for (int k = 0; whole && k < 4; ++k) whole = m.data[k] == static_cast<std::uint8_t>(expected >> (8 * k));
        for (std::size_t k = 4; whole && k < m.data.size(); ++k)
          whole = m.data[k] == static_cast<std::uint8_t>(expected + k);
        acked += m.data.size();
      }
      ASSERT_TRUE(whole) << "message " << expected;
      ++expected;
    }
    unacked_batches.push_back(acked);
    if (unacked_batches.size() > 1) {
      flow->acknowledge(unacked_batches.front());
      unacked_batches.erase(unacked_batches.begin());
    }
  }
  for (std::size_t n : unacked_batches) flow->acknowledge(n);
  sender.join();
  EXPECT_EQ(expected, kMessages);
  EXPECT_GT(batches, 1u);
  EXPECT_LE(most_unacked.load(), kWindow + kLargest);
  EXPECT_EQ(flow->unacknowledged(), 0u);
}

}  // namespace
