#include "framework/qt/bridge.hpp"

#include <QByteArray>
#include <cctype>

#include "framework/qt/app.hpp"
#include "framework/qt/webview.hpp"

namespace fw {

namespace {
// Raw answers travel in pieces of this many bytes (a multiple of 3, so only the last piece of
// base64 text carries padding).
constexpr qsizetype kAnswerChunk = 3 * 1024 * 1024;
// All raw bodies a page has in flight together.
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
}  // namespace

Bridge::Bridge(WebView& view) : QObject(&view), view_(view) {}

Bridge::~Bridge() { alive_->store(false); }

void Bridge::refuse(double id, const std::string& sentence) {
  Answer a;
  a.kind = Answer::Kind::Error;
  a.text = sentence;
  answer(id, std::move(a));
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

void Bridge::call(const QString& message) {
  Json head = Json::parse(message.toStdString(), nullptr, false);
  if (!head.is_object() || !head["id"].is_number() || !head["cmd"].is_string()) return;  // not ours to answer
  const double id = head["id"].get<double>();

  Invoke invoke;
  invoke.command = head["cmd"].get<std::string>();
  invoke.site.window = view_.window_label();
  invoke.site.webview = view_.label();
  const std::string origin = head.value("origin", std::string());
  invoke.site.origin.local = origin == App::local_origin();
  invoke.site.origin.url = head.value("url", std::string());
  invoke.headers = read_headers(head.value("headers", Json()));

  std::optional<std::string> payload_error;
  if (head.contains("raw")) {
    auto it = bodies_.find(id);
    const bool whole = it != bodies_.end() && head["raw"].is_number_unsigned() &&
                       it->second.bytes.size() == head["raw"].get<std::size_t>();
    if (it != bodies_.end() && it->second.too_large) {
      payload_error = "The request body is larger than " + std::to_string(kMaxRawBody / (1024 * 1024)) + " MiB.";
    } else if (!whole && !(it == bodies_.end() && head["raw"] == 0)) {
      payload_error = "The request body did not arrive whole.";
    }
    if (it != bodies_.end()) {
      pending_bytes_ -= it->second.bytes.size();
      invoke.payload = std::move(it->second.bytes);
      bodies_.erase(it);
    } else {
      invoke.payload = Bytes();
    }
  } else {
    invoke.payload = head.contains("args") ? head["args"] : Json::object();
  }

  App& app = view_.app();
  QPointer<Bridge> self(this);
  invoke.responder = std::make_shared<Responder>(invoke.command, [&app, self, id](Answer&& a) {
    auto deliver = [self, id, a = std::move(a)]() mutable {
      if (self) self->answer(id, std::move(a));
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

void Bridge::answer(double id, Answer&& a) {
  switch (a.kind) {
    case Answer::Kind::Json:
      emit reply(id, 0, QString::fromStdString(a.text));
      break;
    case Answer::Kind::Error:
      emit reply(id, 1, QString::fromStdString(a.text));
      break;
    case Answer::Kind::Bytes: {
      const auto total = static_cast<qsizetype>(a.bytes.size());
      qsizetype at = 0;
      for (; total - at > kAnswerChunk; at += kAnswerChunk) emit replyChunk(id, base64(a.bytes.data() + at, kAnswerChunk));
      emit reply(id, 2, base64(a.bytes.data() + at, total - at));
      break;
    }
  }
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
