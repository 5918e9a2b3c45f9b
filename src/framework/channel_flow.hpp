#pragma once
// One page channel's messages on their way to the page, without Qt.
//
// Messages wait in the channel's flow, in the order they were sent, until the page's side takes
// them: as a batch that the page's private world fetches from the local-page origin under a
// one-time token, or, where the page's policy refuses that fetch, one by one as text. A batch
// holds everything that waits, up to a share, framed so that the page hands each message to its
// handler on its own, exactly as it was sent:
//   - one byte: the length of the token under which the next batch is fetched, 0 when nothing
//     more waits; then that token;
//   - each message: one byte of kind (0: JSON text, 1: bytes), its length in 4 bytes
//     (little-endian), its bytes.
// The bytes of byte messages count as unacknowledged from their send until the page's handler has
// finished with them, so a sender can hold back while the page lags behind.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/json.hpp"

namespace fw {

// At most this many bytes of messages go in one batch (a single larger message goes alone).
inline constexpr std::size_t kChannelBatchShare = 1024 * 1024;
// The path on the local-page origin under which batches are fetched: "/__fw/channel/<token>".
inline constexpr std::string_view kChannelPath = "/__fw/channel/";
// A message's length must fit its frame.
inline constexpr std::size_t kMaxChannelMessage = 0xffffffffu;

struct ChannelMessage {
  bool bytes = false;
  Bytes data;  // the bytes, or the JSON text
};

// Thread-safe.
class ChannelFlow {
 public:
  enum class Push {
    Refused,   // the page's side is gone, or the message is too large
    Queued,    // the page has been told already that messages wait
    Announce,  // the first message since the page last took all: the sender must tell the page
  };
  Push push(bool bytes, Bytes data);

  // The page's side: what waits, in order, up to `share` bytes (one message at least); nullopt
  // once the flow is closed. `more` says whether messages are left; when none are, the next push
  // announces again.
  std::optional<std::vector<ChannelMessage>> take(std::size_t share, bool& more);

  // The page's handler has finished with byte messages of that many bytes.
  void acknowledge(std::size_t bytes);
  std::size_t unacknowledged() const;
  bool wait_unacknowledged_below(std::size_t limit, std::chrono::milliseconds timeout);

  // The page's side can't fetch batches: messages go as text from now on.
  void use_text();
  bool by_text() const;

  // The page's document is gone: no more counting, sends are refused, what waits is dropped.
  void close();
  bool closed() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable acknowledged_;
  std::deque<ChannelMessage> pending_;
  std::size_t unacked_ = 0;
  bool announced_ = false;
  bool by_text_ = false;
  bool closed_ = false;
};

// Frames messages as a batch (see above); `next_token` empty when nothing more waits.
Bytes frame_channel_batch(const std::vector<ChannelMessage>& messages, std::string_view next_token);
// Reads a batch back: the next token and the messages; nullopt when the framing is broken.
std::optional<std::pair<std::string, std::vector<ChannelMessage>>> read_channel_batch(const Bytes& batch);

// The one-time tokens under which the page's side fetches batches. A token is given once, only to
// a GET whose initiator is the origin of the document the channel belongs to; the token itself
// reaches only that document's private world, through its own web view's channel. Thread-safe.
class ChannelRoutes {
 public:
  // A new token for the flow's waiting messages, for a document of `origin`.
  std::string open(const std::shared_ptr<ChannelFlow>& flow, std::string origin);
  // The batch under a token, once (the token is gone afterwards whoever asked); nullopt for an
  // unknown token, another origin or a closed flow. When messages are left beyond the share, the
  // batch names a new token for them.
  std::optional<Bytes> take(std::string_view token, std::string_view initiator_origin,
                            std::size_t share = kChannelBatchShare);
  // Drops every token of the flow (it goes as text from now on, or it is closed).
  void forget(const std::shared_ptr<ChannelFlow>& flow);
  std::size_t size() const;

 private:
  // The token keeps the flow: its messages wait there even when the sender has dropped it.
  struct Route {
    std::shared_ptr<ChannelFlow> flow;
    std::string origin;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Route, std::less<>> routes_;
};

}  // namespace fw
