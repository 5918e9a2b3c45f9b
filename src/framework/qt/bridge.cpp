#include "framework/qt/detail/bridge.hpp"

#include <QByteArray>
#include <QTimer>
#include <QVariant>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <algorithm>
#include <cctype>

#include "framework/answer_tokens.hpp"
#include "framework/json_text.hpp"
#include "framework/qt/app.hpp"
#include "framework/qt/webview.hpp"

namespace fw {

namespace {
// Raw answers go as base64 text in pieces of this many bytes, the last one what is left. This is
// a multiple of 12 bytes (four groups of three), so that the page writes whole words and only the
// last piece carries padding. Small pieces keep each piece's few copies on the GUI thread within
// the cache and the allocator's reused memory, where large ones cost it fresh pages.
constexpr qsizetype kAnswerChunk = 12 * 4 * 1024;
// Raw answers from this size on are kept for the page to fetch; below it the fetch's own round
// trip costs more than the text saves.
constexpr std::size_t kFetchFrom = 64 * 1024;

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

// The messages one turn of the GUI thread hands to the page: up to this many bytes.
constexpr std::size_t kFlushBytes = 256 * 1024;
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

std::shared_ptr<ChannelFlow> BridgeShared::flow(std::uint64_t id) {
  std::lock_guard lock(mutex);
  std::shared_ptr<ChannelFlow> flow = flows[id].lock();
  if (!flow) {
    flow = std::make_shared<ChannelFlow>();
    if (!alive.load()) flow->close();
    flows[id] = flow;
  }
  return flow;
}

void BridgeShared::close_all() {
  std::map<std::uint64_t, std::weak_ptr<ChannelFlow>> all;
  {
    std::lock_guard lock(mutex);
    all.swap(flows);
  }
  for (auto& [id, weak] : all) {
    if (auto flow = weak.lock()) flow->close();
  }
}

namespace {
std::atomic<std::uint64_t> next_serial{1};
}  // namespace

Bridge::Bridge(WebView& view) : QObject(&view), view_(view), serial_(next_serial.fetch_add(1)) {
  // A new document has channels of its own; those of the one that goes are closed.
  connect(view.page(), &QWebEnginePage::loadStarted, this, [shared = shared_] { shared->close_all(); });
}

Bridge::~Bridge() {
  shared_->alive.store(false);
  shared_->close_all();
}

double Bridge::max_body() const { return static_cast<double>(kMaxRawBody); }
double Bridge::max_args() const { return static_cast<double>(kMaxJsonArgs); }
double Bridge::max_head() const { return static_cast<double>(kMaxCallHead); }
int Bridge::piece_signal() const { return metaObject()->indexOfSignal("replyChunk(double,double,QString)"); }

QString Bridge::answer_base() const {
  return QString::fromStdString(App::local_origin()) +
         QString::fromLatin1(kAnswerPath.data(), static_cast<qsizetype>(kAnswerPath.size()));
}

QString Bridge::channel_base() const {
  return QString::fromStdString(App::local_origin()) +
         QString::fromLatin1(kChannelPath.data(), static_cast<qsizetype>(kChannelPath.size()));
}

void Bridge::call(const QString& message, const QString& args_text) {
  // Our own script in the page keeps to the limits and always sends an id and a key: anything
  // else did not come from it and has no call to answer.
  if (static_cast<std::size_t>(message.size()) > kMaxCallHead) return;
  const std::string text = message.toStdString();
  Json head = Json::parse(text, nullptr, false);
  if (head.is_discarded()) {
    refuse_unreadable_head(text);
    return;
  }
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

// A command name or a header that holds half of a surrogate pair (a page's string may) comes as an
// escape that stands for no character, and the head does not parse. Such a call is answered with
// a sentence, never run: no command has such a name.
void Bridge::refuse_unreadable_head(const std::string& text) {
  const std::optional<std::string> mended = replace_lone_surrogates(text);
  if (!mended) return;
  Json head = Json::parse(*mended, nullptr, false);
  if (!head.is_object() || !head["id"].is_number()) return;
  emit reply(head["id"].get<double>(), 1,
             QStringLiteral("The call's command name or headers are not valid text (they hold half of a UTF-16 "
                            "surrogate pair)."));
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

  // The document fetches kept answers unless it said its policy refuses that; a document
  // without an origin of its own (about:blank, data:) never can.
  std::string fetch_origin;
  if (head.value("fetch", true))
    fetch_origin = invoke.site.origin.local ? App::local_origin() : origin_of(invoke.site.origin.url);

  App& app = view_.app();
  QPointer<Bridge> self(this);
  invoke.responder = std::make_shared<Responder>(invoke.command, [&app, self, id, fetch_origin](Answer&& a) {
    auto deliver = [self, id, fetch_origin, a = std::move(a)]() mutable {
      if (self) self->answer(id, std::move(a), fetch_origin);
    };
    if (app.on_main_thread()) {
      deliver();
    } else {
      app.run_on_main(std::move(deliver));
    }
  });
  auto shared = shared_;
  invoke.channel_lookup = [&app, self, shared, fetch_origin](std::uint64_t channel) -> std::shared_ptr<Channel> {
    return std::make_shared<BridgeChannel>(app, self, shared, channel, fetch_origin);
  };
  app.handle_call(view_, std::move(invoke), payload_error);
}

void Bridge::answer(double id, Answer&& a, const std::string& fetch_origin) {
  if (a.kind == Answer::Kind::Bytes && !fetch_origin.empty() && a.bytes.size() >= kFetchFrom) {
    App& app = view_.app();
    const std::string token = app.answer_tokens().put(std::move(a.bytes), fetch_origin, serial_);
    // What is never fetched goes when it expires.
    QTimer::singleShot(std::chrono::duration_cast<std::chrono::milliseconds>(kAnswerLifetime) + std::chrono::seconds(1),
                       &app, [&app] { app.answer_tokens().drop_expired(); });
    emit reply(id, 3, QString::fromStdString(token));
    return;
  }
  switch (a.kind) {
    case Answer::Kind::Json:
      emit reply(id, 0, QString::fromStdString(a.text));
      break;
    case Answer::Kind::Error:
      emit reply(id, 1, QString::fromStdString(a.text));
      break;
    case Answer::Kind::Bytes:
      send_bytes_as_text(id, std::make_shared<Bytes>(std::move(a.bytes)));
      break;
  }
}

// Bytes as base64 text in pieces. A worker encodes them while the GUI thread hands the pieces
// already encoded to the web channel and the page decodes those before them; the GUI thread
// takes the pieces in the order they were posted, so the last one closes the answer. Every piece
// but the last names the answer's whole length, so that the page decodes each piece into its
// place at once.
void Bridge::send_bytes_as_text(double id, std::shared_ptr<const Bytes> bytes) {
  App& app = view_.app();
  QPointer<Bridge> self(this);
  auto encode = [&app, self, id, bytes] {
    const auto total = static_cast<qsizetype>(bytes->size());
    qsizetype at = 0;
    do {
      const qsizetype size = std::min(kAnswerChunk, total - at);
      const bool last = at + size == total;
      app.run_on_main([self, id, last, total, text = base64(bytes->data() + at, size)] {
        if (!self) return;
        if (last) {
          emit self->reply(id, 2, text);
        } else {
          emit self->replyChunk(id, static_cast<double>(total), text);
        }
      });
      at += size;
    } while (at < total);
  };
  // An answer of one piece is not worth a trip to a worker.
  if (bytes->size() <= static_cast<std::size_t>(kAnswerChunk) || !app.runtime().spawn(encode)) encode();
}

void Bridge::reclaim(double id, const QString& token, const QString& origin) {
  std::optional<Bytes> bytes = view_.app().answer_tokens().reclaim(token.toStdString(), origin.toStdString(), serial_);
  if (!bytes) {
    emit reply(id, 1, QStringLiteral("The answer did not arrive whole."));
    return;
  }
  Answer a;
  a.kind = Answer::Kind::Bytes;
  a.bytes = std::move(*bytes);
  answer(id, std::move(a));
}

void Bridge::send_channel(double channel, bool bytes, const QString& data) {
  emit channelMessage(channel, bytes ? 2 : 0, data);
}

std::shared_ptr<ChannelFlow> Bridge::find_flow(double channel) const {
  if (!(channel >= 0)) return nullptr;
  std::lock_guard lock(shared_->mutex);
  auto it = shared_->flows.find(static_cast<std::uint64_t>(channel));
  return it == shared_->flows.end() ? nullptr : it->second.lock();
}

void Bridge::channelAck(double channel, double bytes) {
  if (!(bytes > 0)) return;
  if (std::shared_ptr<ChannelFlow> flow = find_flow(channel))
    flow->acknowledge(static_cast<std::size_t>(std::min(bytes, 1e18)));  // the flow counts no more than it sent
}

void Bridge::channelByText(double channel) {
  std::shared_ptr<ChannelFlow> flow = find_flow(channel);
  if (!flow || flow->by_text()) return;
  flow->use_text();
  view_.app().channel_routes().forget(flow);
  send_channel_text(static_cast<std::uint64_t>(channel), flow);
}

void Bridge::announce_channel(std::uint64_t channel, const std::shared_ptr<ChannelFlow>& flow,
                              const std::string& origin) {
  if (origin.empty()) flow->use_text();
  if (flow->by_text()) {
    send_channel_text(channel, flow);
    return;
  }
  const std::string token = view_.app().channel_routes().open(flow, origin);
  emit channelReady(static_cast<double>(channel), QString::fromStdString(token));
}

// What waits, message by message, bytes as base64 text; what is left beyond one turn's share goes
// in a later turn, so other work of the GUI thread goes on.
void Bridge::send_channel_text(std::uint64_t channel, const std::shared_ptr<ChannelFlow>& flow) {
  bool more = false;
  std::optional<std::vector<ChannelMessage>> messages = flow->take(kFlushBytes, more);
  if (!messages) return;
  if (more) {
    QPointer<Bridge> self(this);
    view_.app().run_on_main([self, channel, flow] {
      if (self) self->send_channel_text(channel, flow);
    });
  }
  const auto id = static_cast<double>(channel);
  for (const ChannelMessage& m : *messages) {
    if (m.bytes) {
      send_channel(id, true, base64(m.data.data(), static_cast<qsizetype>(m.data.size())));
    } else {
      send_channel(
          id, false,
          QString::fromUtf8(reinterpret_cast<const char*>(m.data.data()), static_cast<qsizetype>(m.data.size())));
    }
  }
}

BridgeChannel::BridgeChannel(App& app, QPointer<Bridge> bridge, std::shared_ptr<BridgeShared> shared, std::uint64_t id,
                             std::string origin)
    : app_(app), bridge_(std::move(bridge)), shared_(std::move(shared)), id_(id), origin_(std::move(origin)) {
  flow_ = shared_->flow(id_);
}

bool BridgeChannel::queue(bool bytes, Bytes data) {
  if (!shared_->alive.load()) return false;
  switch (flow_->push(bytes, std::move(data))) {
    case ChannelFlow::Push::Refused:
      return false;
    case ChannelFlow::Push::Queued:
      return true;
    case ChannelFlow::Push::Announce:
      break;
  }
  const bool queued = app_.run_on_main([bridge = bridge_, flow = flow_, id = id_, origin = origin_] {
    if (bridge) bridge->announce_channel(id, flow, origin);
  });
  if (!queued) flow_->close();  // the event loop has ended: nothing reaches the page any more
  return queued;
}

bool BridgeChannel::send_bytes(Bytes data) { return queue(true, std::move(data)); }

bool BridgeChannel::send_json(const Json& value) {
  const std::string text = value.dump();
  return queue(false, Bytes(text.begin(), text.end()));
}

std::size_t BridgeChannel::unacknowledged() const { return flow_->unacknowledged(); }

bool BridgeChannel::wait_unacknowledged_below(std::size_t limit, std::chrono::milliseconds timeout) {
  return flow_->wait_unacknowledged_below(limit, timeout);
}

}  // namespace fw
