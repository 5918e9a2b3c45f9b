#include "framework/qt/detail/scheme.hpp"

#include <QBuffer>
#include <QPointer>
#include <QWebEngineUrlRequestJob>
#include <algorithm>
#include <cstring>

#include "framework/answer_tokens.hpp"
#include "framework/channel_flow.hpp"
#include "framework/local_pages.hpp"
#include "framework/qt/app.hpp"

namespace fw {

namespace {

// Hands the engine a raw answer's bytes without another copy of them.
class BytesDevice : public QIODevice {
 public:
  BytesDevice(Bytes bytes, QObject* parent) : QIODevice(parent), bytes_(std::move(bytes)) { open(QIODevice::ReadOnly); }
  bool isSequential() const override { return false; }
  qint64 size() const override { return static_cast<qint64>(bytes_.size()); }

 protected:
  qint64 readData(char* data, qint64 max) override {
    const qint64 left = size() - pos();
    const qint64 n = std::min(max, left);
    if (n <= 0) return left == 0 ? -1 : 0;
    std::memcpy(data, bytes_.data() + pos(), static_cast<std::size_t>(n));
    return n;
  }
  qint64 writeData(const char*, qint64) override { return -1; }

 private:
  Bytes bytes_;
};

}  // namespace

// A raw answer kept under a token: given once, to a GET whose initiator is the origin of the
// document it was made for. Anything else is refused like a request for nothing.
void SchemeHandler::serve_answer(QWebEngineUrlRequestJob* job, const QString& token) {
  const std::string initiator = origin_of(job->initiator().toString(QUrl::FullyEncoded).toStdString());
  std::optional<Bytes> bytes = app_.answer_tokens().take(token.toStdString(), initiator);
  if (job->requestMethod() != "GET" || !bytes) {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  job->reply("application/octet-stream", new BytesDevice(std::move(*bytes), job));
}

// A batch of channel messages under its one-time token: given once, to a GET whose initiator is
// the origin of the channel's document; anything else is refused like a request for nothing.
void SchemeHandler::serve_channel(QWebEngineUrlRequestJob* job, const QString& token) {
  if (job->requestMethod() != "GET") {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  const std::string initiator = origin_of(job->initiator().toString(QUrl::FullyEncoded).toStdString());
  std::optional<Bytes> batch = app_.channel_routes().take(token.toStdString(), initiator);
  if (!batch) {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  job->reply("application/octet-stream", new BytesDevice(std::move(*batch), job));
}

// Each request is looked up and decompressed by a task of its own on the runtime; the engine
// gets the answer on the main thread. The engine of this Qt version cannot be given a status or
// headers: a page that is not found fails the request (the web view sees a failed load and an
// XMLHttpRequest sees a network error) instead of carrying status 500 with its text.
void SchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  const QString path = job->requestUrl().path(QUrl::FullyEncoded);
  static const QString answer_path =
      QString::fromLatin1(kAnswerPath.data(), static_cast<qsizetype>(kAnswerPath.size()));
  if (path.startsWith(answer_path)) {
    serve_answer(job, path.mid(answer_path.size()));
    return;
  }
  static const QString channel_path =
      QString::fromLatin1(kChannelPath.data(), static_cast<qsizetype>(kChannelPath.size()));
  if (path.startsWith(channel_path)) {
    serve_channel(job, path.mid(channel_path.size()));
    return;
  }
  if (job->requestMethod() != "GET" && job->requestMethod() != "HEAD") {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  QPointer<QWebEngineUrlRequestJob> guard(job);
  std::string url = job->requestUrl().toString(QUrl::FullyEncoded).toStdString();
  App* app = &app_;
  const bool queued = app_.runtime().spawn([app, guard, url = std::move(url)] {
    const std::string origin = App::local_origin();
    auto response = std::make_shared<PageResponse>(serve_local_page(url, origin, origin, app->config().page_source));
    app->run_on_main([guard, response] {
      if (!guard) return;
      if (response->status != 200) {
        guard->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
      }
      QByteArray type = "application/octet-stream";
      for (const auto& [name, value] : response->headers)
        if (name == "Content-Type") type = QByteArray::fromStdString(value);
      auto* buffer = new QBuffer(guard.data());
      buffer->setData(reinterpret_cast<const char*>(response->body.data()),
                      static_cast<qsizetype>(response->body.size()));
      buffer->open(QIODevice::ReadOnly);
      guard->reply(type, buffer);
    });
  });
  if (!queued) job->fail(QWebEngineUrlRequestJob::RequestAborted);
}

}  // namespace fw
