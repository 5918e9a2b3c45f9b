#include "framework/qt/bridge.hpp"

#include <QByteArray>
#include <QWebSocket>
#include <cctype>

#include "framework/qt/app.hpp"
#include "framework/qt/pipe.hpp"
#include "framework/qt/webview.hpp"

namespace fw {

namespace {
// Raw answers through the channel go in pieces of this many bytes (a multiple of 3, so only the
// last piece of base64 text carries padding).
constexpr qsizetype kAnswerChunk = 3 * 1024 * 1024;
// All raw bodies a page has in flight together through the channel.
constexpr std::size_t kMaxPendingBodies = 2 * kMaxRawBody;

QString base64(const std::uint8_t* data, qsizetype size) {
  return QString::fromLatin1(QByteArray::fromRawData(reinterpret_cast<const char*>(data), size).toBase64());
}

std::vector<Header> read_headers(const Json& list) {
  std::vector<Header> out;
  if (!list.is_array()) return out;
  for (const auto& pair : list) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) continue;
    std::string name = pair[0].get<std::string>();
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.push_back({std::move(name), pair[1].get<std::string>()});
  }
  return out;
}

std::string too_large_text() {
  return "The request body is larger than " + std::to_string(kMaxRawBody / (1024 * 1024)) + " MiB.";
}
}  // namespace

Bridge::Bridge(WebView& view) : QObject(&view), view_(view) {
  if (PipeServer* server = view.app().pipe_server(); server && server->listening()) {
    token_ = server->add(this);
    pipe_url_ = QStringLiteral("ws://127.0.0.1:%1/%2").arg(server->port()).arg(token_);
  }
}

Bridge::~Bridge() {
  alive_->store(false);
  if (!token_.isEmpty())
    if (PipeServer* server = view_.app().pipe_server()) server->remove(token_);
  for (auto& socket : pipes_)
    if (socket) socket->abort();
}

double Bridge::max_body() const { return static_cast<double>(kMaxRawBody); }

void Bridge::attach_pipe(const QString& document, QWebSocket* socket) {
  if (auto old = pipes_.value(document)) old->abort();
  pipes_.insert(document, socket);
  connect(socket, &QWebSocket::binaryMessageReceived, this, &Bridge::on_pipe_frame);
  connect(socket, &QWebSocket::disconnected, this, [this, document, socket] {
    if (pipes_.value(document) == socket) pipes_.remove(document);
    socket->deleteLater();
  });
}

void Bridge::body(double id, const QString& text) {
  PendingBody& pending = bodies_[id];
  if (pending.too_large) return;
  QByteArray piece = QByteArray::fromBase64(text.toLatin1());
  auto size = static_cast<std::size_t>(piece.size());
  if (pending.bytes.size() + size > kMaxRawBody || pending_bytes_ + size > kMaxPendingBodies) {
    pending_bytes_ -= pending.bytes.size();
    pending.bytes = Bytes();
    pending.too_large = true;
    return;
  }
  pending.bytes.insert(pending.bytes.end(), piece.begin(), piece.end());
  pending_bytes_ += size;
}

// A call through the channel: JSON arguments, or a raw body that came before it in pieces.
void Bridge::call(const QString& message) {
  Json head = Json::parse(message.toStdString(), nullptr, false);
  if (!head.is_object() || !head["id"].is_number() || !head["cmd"].is_string()) return;  // not ours to answer
  const double id = head["id"].get<double>();
  if (!head.contains("raw")) {
    Json args = head.contains("args") ? head["args"] : Json::object();
    dispatch(head, std::move(args), std::nullopt);
    return;
  }
  std::optional<std::string> error;
  Bytes bytes;
  auto it = bodies_.find(id);
  const std::size_t expected = head["raw"].is_number_unsigned() ? head["raw"].get<std::size_t>() : 0;
  if (expected > kMaxRawBody || (it != bodies_.end() && it->second.too_large)) {
    error = too_large_text();
  } else if ((it == bodies_.end() && expected != 0) || (it != bodies_.end() && it->second.bytes.size() != expected)) {
    error = "The request body did not arrive whole.";
  }
  if (it != bodies_.end()) {
    pending_bytes_ -= it->second.bytes.size();
    bytes = std::move(it->second.bytes);
    bodies_.erase(it);
  }
  dispatch(head, std::move(bytes), error);
}

// A call with a raw body through the pipe: one frame with the head and the whole body.
void Bridge::on_pipe_frame(const QByteArray& frame) {
  QByteArray head_text;
  qsizetype offset = 0;
  if (!split_frame(frame, head_text, offset)) return;
  Json head = Json::parse(head_text.toStdString(), nullptr, false);
  if (!head.is_object() || !head["id"].is_number() || !head["cmd"].is_string()) return;
  Bytes body(frame.begin() + offset, frame.end());
  dispatch(head, std::move(body), std::nullopt);
}

void Bridge::dispatch(const Json& head, std::variant<Json, Bytes> payload, std::optional<std::string> payload_error) {
  const double id = head["id"].get<double>();
  const QString document = QString::fromStdString(head.value("pipe", std::string()));
  Invoke invoke;
  invoke.command = head["cmd"].get<std::string>();
  invoke.site.window = view_.window_label();
  invoke.site.webview = view_.label();
  invoke.site.origin.local = head.value("origin", std::string()) == App::local_origin();
  invoke.site.origin.url = head.value("url", std::string());
  invoke.headers = read_headers(head.value("headers", Json()));
  invoke.payload = std::move(payload);

  App& app = view_.app();
  QPointer<Bridge> self(this);
  invoke.responder = std::make_shared<Responder>(invoke.command, [&app, self, id, document](Answer&& a) {
    auto deliver = [self, id, document, a = std::move(a)]() mutable {
      if (self) self->answer(id, document, std::move(a));
    };
    if (app.on_main_thread()) {
      deliver();
    } else {
      app.run_on_main(std::move(deliver));
    }
  });
  auto alive = alive_;
  invoke.channel_lookup = [&app, self, alive](std::uint64_t channel) -> std::shared_ptr<Channel> {
    return std::make_shared<BridgeChannel>(app, self, alive, channel);
  };
  app.handle_call(view_, std::move(invoke), payload_error);
}

void Bridge::answer(double id, const QString& document, Answer&& a) {
  switch (a.kind) {
    case Answer::Kind::Json:
      emit reply(id, 0, QString::fromStdString(a.text));
      break;
    case Answer::Kind::Error:
      emit reply(id, 1, QString::fromStdString(a.text));
      break;
    case Answer::Kind::Bytes: {
      QPointer<QWebSocket> socket = document.isEmpty() ? nullptr : pipes_.value(document);
      if (socket && socket->state() == QAbstractSocket::ConnectedState) {
        const QByteArray head = QByteArray::fromStdString(Json{{"id", id}}.dump());
        socket->sendBinaryMessage(make_frame(head, reinterpret_cast<const char*>(a.bytes.data()),
                                             static_cast<qsizetype>(a.bytes.size())));
      } else {
        answer_in_pieces(id, a.bytes);
      }
      break;
    }
  }
}

void Bridge::answer_in_pieces(double id, const Bytes& bytes) {
  const auto total = static_cast<qsizetype>(bytes.size());
  qsizetype at = 0;
  for (; total - at > kAnswerChunk; at += kAnswerChunk) emit replyChunk(id, base64(bytes.data() + at, kAnswerChunk));
  emit reply(id, 2, base64(bytes.data() + at, total - at));
}

void Bridge::send_channel(double channel, bool bytes, const QString& data) {
  emit channelMessage(channel, bytes ? 2 : 0, data);
}

bool BridgeChannel::post(bool bytes, QString data) {
  if (!alive_->load()) return false;
  QPointer<Bridge> bridge = bridge_;
  const auto id = static_cast<double>(id_);
  return app_.run_on_main([bridge, id, bytes, data = std::move(data)] {
    if (bridge) bridge->send_channel(id, bytes, data);
  });
}

bool BridgeChannel::send_bytes(Bytes data) {
  return post(true, base64(data.data(), static_cast<qsizetype>(data.size())));
}

bool BridgeChannel::send_json(const Json& value) { return post(false, QString::fromStdString(value.dump())); }

}  // namespace fw
