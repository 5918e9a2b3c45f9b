#include "framework/qt/detail/scheme.hpp"

#include <QBuffer>
#include <QPointer>
#include <QWebEngineUrlRequestJob>

#include "framework/local_pages.hpp"
#include "framework/qt/app.hpp"

namespace fw {

// Each request is looked up and decompressed by a task of its own on the runtime; the engine
// gets the answer on the main thread. The engine of this Qt version cannot be given a status or
// headers: a page that is not found fails the request (the web view sees a failed load and an
// XMLHttpRequest sees a network error) instead of carrying status 500 with its text.
void SchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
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
