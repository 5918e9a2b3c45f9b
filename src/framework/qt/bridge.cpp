#include "framework/qt/detail/bridge.hpp"

#include <QByteArray>
#include <QVariant>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <cctype>

#include "framework/qt/app.hpp"
#include "framework/qt/webview.hpp"

namespace fw {

namespace {
// Raw answers go in pieces of this many bytes (a multiple of 3, so only the last piece of base64
// text carries padding).
constexpr qsizetype kAnswerChunk = 3 * 1024 * 1024;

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

std::string args_too_large_text() {
  return "The call's arguments are larger than " + std::to_string(kMaxJsonArgs / (1024 * 1024)) + " MiB.";
}

// Whether arrays and objects nest deeper than limit, read without parsing (strings skipped).
bool json_nesting_exceeds(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

std::string too_large_text() {
  return "The request body is larger than " + std::to_string(kMaxRawBody / (1024 * 1024)) + " MiB.";
}
}  // namespace

Bridge::Bridge(WebView& view) : QObject(&view), view_(view) {}

Bridge::~Bridge() { alive_->store(false); }

double Bridge::max_body() const { return static_cast<double>(kMaxRawBody); }
double Bridge::max_args() const { return static_cast<double>(kMaxJsonArgs); }
double Bridge::max_head() const { return static_cast<double>(kMaxCallHead); }

void Bridge::call(const QString& message, const QString& args_text) {
  // Our own script in the page keeps to the limits and always sends an id and a key: anything
  // else did not come from it and has no call to answer.
  if (static_cast<std::size_t>(message.size()) > kMaxCallHead) return;
  Json head = Json::parse(message.toStdString(), nullptr, false);
  if (!head.is_object() || !head["id"].is_number() || !head["cmd"].is_string()) return;
  if (!head.contains("raw")) {
    take_args(head, args_text);
    return;
  }
  const Json& raw = head["raw"];
  if (!raw.is_number_unsigned() || raw.get<std::uint64_t>() > kMaxRawBody) {
    dispatch(head, Bytes(), too_large_text());
  } else if (raw.get<std::uint64_t>() == 0) {
    dispatch(head, Bytes(), std::nullopt);
  } else {
    take_body(head);
  }
}

// A call with JSON arguments: refused before its arguments are read when the caller may not make
// it; then their size, their depth and their text are checked before they are parsed.
void Bridge::take_args(const Json& head, const QString& args_text) {
  if (!view_.app().admits(head["cmd"].get<std::string>(), site_of(head))) {
    dispatch(head, Json(nullptr), std::nullopt);  // answered with the refusal
    return;
  }
  if (static_cast<std::size_t>(args_text.size()) > kMaxJsonArgs) {
    dispatch(head, Json(nullptr), args_too_large_text());
    return;
  }
  const std::string text = args_text.isEmpty() ? std::string("{}") : args_text.toStdString();
  if (json_nesting_exceeds(text, kMaxJsonDepth)) {
    dispatch(head, Json(nullptr),
             "The call's arguments are nested more than " + std::to_string(kMaxJsonDepth) + " levels deep.");
    return;
  }
  try {
    dispatch(head, Json::parse(text), std::nullopt);
  } catch (const Json::exception& e) {
    dispatch(head, Json(nullptr), std::string("The call's arguments are not valid JSON (") + e.what() + ").");
  }
}

CallSite Bridge::site_of(const Json& head) const {
  CallSite site;
  site.window = view_.window_label();
  site.webview = view_.label();
  site.origin.local = head.value("origin", std::string()) == App::local_origin();
  site.origin.url = head.value("url", std::string());
  return site;
}

// Takes a raw body out of the calling document's private world; the engine converts the
// ArrayBuffer to bytes. A document that is gone by then has no body to give.
void Bridge::take_body(const Json& head) {
  const double id = head["id"].get<double>();
  const auto expected = head["raw"].get<std::uint64_t>();
  const QString script = QStringLiteral("__fwTakeBody(%1)").arg(QString::fromStdString(Json(id).dump()));
  QPointer<Bridge> self(this);
  view_.page()->runJavaScript(script, QWebEngineScript::ApplicationWorld, [self, head, expected](const QVariant& v) {
    if (!self) return;
    if (v.typeId() != QMetaType::QByteArray || static_cast<std::uint64_t>(v.toByteArray().size()) != expected) {
      self->dispatch(head, Bytes(), std::string("The request body did not arrive whole."));
      return;
    }
    const QByteArray bytes = v.toByteArray();
    self->dispatch(head, Bytes(bytes.begin(), bytes.end()), std::nullopt);
  });
}

void Bridge::dispatch(const Json& head, std::variant<Json, Bytes> payload, std::optional<std::string> payload_error) {
  const double id = head["id"].get<double>();
  Invoke invoke;
  invoke.command = head["cmd"].get<std::string>();
  invoke.site = site_of(head);
  invoke.headers = read_headers(head.value("headers", Json()));
  invoke.payload = std::move(payload);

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
      for (; total - at > kAnswerChunk; at += kAnswerChunk)
        emit replyChunk(id, base64(a.bytes.data() + at, kAnswerChunk));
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
