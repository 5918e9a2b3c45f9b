#pragma once
// The program's end of one web view's command channel: a QObject published on the web view's
// QWebChannel inside a private script world. It reads calls, hands them to the application and
// carries answers, events and channel messages back.
//
// Bytes never travel as JSON text on the way in: a raw body stays in the calling document's
// private world until the program takes it with a script in that world, whose result the engine
// hands over as bytes. That path is not subject to the page's content-security policy. Raw
// answers go back as base64 text in pieces.
#include <QObject>
#include <QPointer>
#include <QString>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include "framework/invoke.hpp"

namespace fw {

class App;
class WebView;

// What a web view's bridge shares with the channels handed to its page's commands: whether the
// page's side still exists, and the flow state of each channel by id.
struct ChannelFlow;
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
 public:
  explicit Bridge(WebView& view);
  ~Bridge() override;

  double max_body() const;

  // Main thread.
  void answer(double id, Answer&& answer);
  void send_channel(double channel, bool bytes, const QString& data);

 public slots:
  void call(const QString& message);
  // The page's handler has finished with byte messages of that many bytes.
  void channelAck(double channel, double bytes);

 signals:
  void reply(double id, int kind, const QString& data);
  void replyChunk(double id, const QString& data);
  void event(const QString& name, const QString& payload);
  void channelMessage(double id, int kind, const QString& data);

 private:
  void take_body(const Json& head);
  void dispatch(const Json& head, std::variant<Json, Bytes> payload, std::optional<std::string> payload_error);

  WebView& view_;
  std::shared_ptr<BridgeShared> shared_ = std::make_shared<BridgeShared>();
};

// A channel of one page, usable from any thread. Messages wait in the channel's flow until the
// main thread hands them to the page; one queued call hands over all that waits (up to a share).
class BridgeChannel : public Channel {
 public:
  BridgeChannel(App& app, QPointer<Bridge> bridge, std::shared_ptr<BridgeShared> shared, std::uint64_t id);
  std::uint64_t id() const override { return id_; }
  bool send_bytes(Bytes data) override;
  bool send_json(const Json& value) override;
  std::size_t unacknowledged() const override;
  bool wait_unacknowledged_below(std::size_t limit, std::chrono::milliseconds timeout) override;

 private:
  bool queue(bool bytes, Bytes data, std::string json);
  App& app_;
  QPointer<Bridge> bridge_;  // dereferenced on the main thread only
  std::shared_ptr<BridgeShared> shared_;
  std::shared_ptr<ChannelFlow> flow_;
  std::uint64_t id_;
};

}  // namespace fw
