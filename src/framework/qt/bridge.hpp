#pragma once
// The program's end of one web view's command channel: a QObject published on the web view's
// QWebChannel inside a private script world. It reads calls, hands them to the application and
// carries answers, events and channel messages back. Raw bodies and raw answers travel as binary
// frames over the loopback pipe (see pipe.hpp) when the document has one open, and as base64
// pieces through the channel otherwise.
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <atomic>
#include <map>
#include <memory>

#include "framework/invoke.hpp"

class QWebSocket;

namespace fw {

class App;
class WebView;

class Bridge : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString pipe READ pipe CONSTANT)
  Q_PROPERTY(double maxBody READ max_body CONSTANT)
 public:
  explicit Bridge(WebView& view);
  ~Bridge() override;

  QString pipe() const { return pipe_url_; }
  double max_body() const;

  // Main thread. `document` names the pipe of the calling document ("" for none).
  void answer(double id, const QString& document, Answer&& answer);
  void send_channel(double channel, bool bytes, const QString& data);
  void attach_pipe(const QString& document, QWebSocket* socket);

 public slots:
  void call(const QString& message);
  void body(double id, const QString& base64);

 signals:
  void reply(double id, int kind, const QString& data);
  void replyChunk(double id, const QString& data);
  void event(const QString& name, const QString& payload);
  void channelMessage(double id, int kind, const QString& data);

 private:
  struct PendingBody {
    Bytes bytes;
    bool too_large = false;
  };
  void dispatch(const Json& head, std::variant<Json, Bytes> payload, std::optional<std::string> payload_error);
  void on_pipe_frame(const QByteArray& frame);
  void answer_in_pieces(double id, const Bytes& bytes);

  WebView& view_;
  QString token_;
  QString pipe_url_;
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
  std::map<double, PendingBody> bodies_;
  std::size_t pending_bytes_ = 0;
  QHash<QString, QPointer<QWebSocket>> pipes_;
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
