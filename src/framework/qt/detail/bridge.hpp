#pragma once
// The program's end of one web view's command channel: a QObject published on the web view's
// QWebChannel inside a private script world. It reads calls, hands them to the application and
// carries answers, events and channel messages back.
//
// Bytes never travel as JSON text on the way in: a raw body stays in the calling document's
// private world until the program takes it with a script in that world, whose result the engine
// hands over as bytes. That path is not subject to the page's content-security policy.
//
// Raw answers of some size are kept under a one-time token (answer_tokens.hpp) that the private
// world fetches from the local-page origin as an ArrayBuffer. A document whose policy refuses
// that fetch gives the token back (reclaim) and gets the bytes, as it does small ones, as base64
// text in pieces; it says so with its later calls, which then skip the fetch.
//
// Channel messages take the same road: the page is told that messages wait (channelReady, with
// a one-time token) and its private world fetches them as one framed batch (channel_flow.hpp),
// which it hands on message by message. A document that cannot fetch says so (channelByText) and
// gets that channel's messages one by one, bytes as base64 text.
#include <QObject>
#include <QPointer>
#include <QString>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include "framework/channel_flow.hpp"
#include "framework/invoke.hpp"

namespace fw {

class App;
class WebView;

// What a web view's bridge shares with the channels handed to its page's commands: whether the
// page's side still exists, and the flow state of each channel by id.
struct BridgeShared {
  std::atomic<bool> alive{true};
  std::mutex mutex;
  std::map<std::uint64_t, std::weak_ptr<ChannelFlow>> flows;
  // The flow of a channel id, made on first use.
  std::shared_ptr<ChannelFlow> flow(std::uint64_t id);
  // The page's document is gone (or going): every channel stops counting and refuses sends.
  void close_all();
};

class Bridge : public QObject {
  Q_OBJECT
  Q_PROPERTY(double maxBody READ max_body CONSTANT)
  Q_PROPERTY(QString answerBase READ answer_base CONSTANT)
  Q_PROPERTY(QString channelBase READ channel_base CONSTANT)
  Q_PROPERTY(double maxArgs READ max_args CONSTANT)
  Q_PROPERTY(double maxHead READ max_head CONSTANT)
  Q_PROPERTY(int pieceSignal READ piece_signal CONSTANT)
 public:
  explicit Bridge(WebView& view);
  ~Bridge() override;

  double max_body() const;
  // Where the private world fetches a kept answer: this followed by the token.
  QString answer_base() const;
  // Where the private world fetches a batch of channel messages: this followed by the token.
  QString channel_base() const;
  double max_args() const;
  double max_head() const;
  // The number by which the web channel names the replyChunk signal in its messages.
  int piece_signal() const;

  // Main thread. `fetch_origin`: the calling document's origin when it can fetch a kept
  // answer, else empty.
  void answer(double id, Answer&& answer, const std::string& fetch_origin = {});
  void send_channel(double channel, bool bytes, const QString& data);
  // Tells the page that messages of the channel wait: under a new token, or as text.
  void announce_channel(std::uint64_t channel, const std::shared_ptr<ChannelFlow>& flow, const std::string& origin);

 public slots:
  // The page's handler has finished with byte messages of that many bytes.
  void channelAck(double channel, double bytes);
  // The private world could not fetch the channel's batch: its messages come as text instead.
  void channelByText(double channel);
  // The private world could not fetch a kept answer: it comes as base64 text instead, to the
  // document of the origin it was kept for in this web view only. `origin`: the document's own,
  // read by the private world.
  void reclaim(double id, const QString& token, const QString& origin);
  // head: the call without its arguments; args: the arguments as JSON text (empty with a raw
  // body). The command key and the caller are judged before the arguments are parsed.
  void call(const QString& head, const QString& args);

 signals:
  void reply(double id, int kind, const QString& data);
  // A piece of a raw answer as base64 text, not its last; total: the answer's length in bytes.
  // The private world reads these messages itself (see pieceSignal), so keep its arguments as
  // they are.
  void replyChunk(double id, double total, const QString& data);
  void event(const QString& name, const QString& payload);
  void channelMessage(double id, int kind, const QString& data);
  void channelReady(double id, const QString& token);

 private:
  void take_body(const Json& head);
  void send_bytes_as_text(double id, std::shared_ptr<const Bytes> bytes);
  void send_channel_text(std::uint64_t channel, const std::shared_ptr<ChannelFlow>& flow);
  std::shared_ptr<ChannelFlow> find_flow(double channel) const;
  void refuse_unreadable_head(const std::string& text);
  void take_args(const Json& head, const QString& args_text);
  CallSite site_of(const Json& head) const;
  void dispatch(const Json& head, std::variant<Json, Bytes> payload, std::optional<std::string> payload_error);

  WebView& view_;
  // Names this channel end among all: kept answers are given back to it alone.
  const std::uint64_t serial_;
  std::shared_ptr<BridgeShared> shared_ = std::make_shared<BridgeShared>();
};

// A channel of one page, usable from any thread. Messages wait in the channel's flow until the
// page takes them; the first message after the page took all tells the page (on the main thread)
// that more wait. `origin`: the origin of the document the channel belongs to when it can fetch
// batches, else empty (its messages go as text).
class BridgeChannel : public Channel {
 public:
  BridgeChannel(App& app, QPointer<Bridge> bridge, std::shared_ptr<BridgeShared> shared, std::uint64_t id,
                std::string origin);
  std::uint64_t id() const override { return id_; }
  bool send_bytes(Bytes data) override;
  bool send_json(const Json& value) override;
  std::size_t unacknowledged() const override;
  bool wait_unacknowledged_below(std::size_t limit, std::chrono::milliseconds timeout) override;

 private:
  bool queue(bool bytes, Bytes data);
  App& app_;
  QPointer<Bridge> bridge_;  // dereferenced on the main thread only
  std::shared_ptr<BridgeShared> shared_;
  std::shared_ptr<ChannelFlow> flow_;
  std::uint64_t id_;
  std::string origin_;
};

}  // namespace fw
