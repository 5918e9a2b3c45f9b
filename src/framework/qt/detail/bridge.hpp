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
#include <memory>

#include "framework/invoke.hpp"

namespace fw {

class App;
class WebView;

class Bridge : public QObject {
  Q_OBJECT
  Q_PROPERTY(double maxBody READ max_body CONSTANT)
  Q_PROPERTY(double maxArgs READ max_args CONSTANT)
  Q_PROPERTY(double maxHead READ max_head CONSTANT)
 public:
  explicit Bridge(WebView& view);
  ~Bridge() override;

  double max_body() const;
  double max_args() const;
  double max_head() const;

  // Main thread.
  void answer(double id, Answer&& answer);
  void send_channel(double channel, bool bytes, const QString& data);

 public slots:
  // head: the call without its arguments; args: the arguments as JSON text (empty with a raw
  // body). The command key and the caller are judged before the arguments are parsed.
  void call(const QString& head, const QString& args);

 signals:
  void reply(double id, int kind, const QString& data);
  void replyChunk(double id, const QString& data);
  void event(const QString& name, const QString& payload);
  void channelMessage(double id, int kind, const QString& data);

 private:
  void take_body(const Json& head);
  void take_args(const Json& head, const QString& args_text);
  CallSite site_of(const Json& head) const;
  void dispatch(const Json& head, std::variant<Json, Bytes> payload, std::optional<std::string> payload_error);

  WebView& view_;
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

// A channel of one page, usable from any thread.
class BridgeChannel : public Channel {
 public:
  BridgeChannel(App& app, QPointer<Bridge> bridge, std::shared_ptr<std::atomic<bool>> alive, std::uint64_t id)
      : app_(app), bridge_(std::move(bridge)), alive_(std::move(alive)), id_(id) {}
  std::uint64_t id() const override { return id_; }
  bool send_bytes(Bytes data) override;
  bool send_json(const Json& value) override;

 private:
  bool post(bool bytes, QString data);
  App& app_;
  QPointer<Bridge> bridge_;  // dereferenced on the main thread only
  std::shared_ptr<std::atomic<bool>> alive_;
  std::uint64_t id_;
};

}  // namespace fw
