#pragma once
// Answers every request on the local-page origin from the application's page source, and hands
// out raw answers and batches of channel messages kept under one-time tokens (answer_tokens.hpp,
// channel_flow.hpp).
#include <QWebEngineUrlSchemeHandler>

namespace fw {

class App;

class SchemeHandler : public QWebEngineUrlSchemeHandler {
  Q_OBJECT
 public:
  SchemeHandler(App& app, QObject* parent) : QWebEngineUrlSchemeHandler(parent), app_(app) {}
  void requestStarted(QWebEngineUrlRequestJob* job) override;

 private:
  void serve_answer(QWebEngineUrlRequestJob* job, const QString& token);
  void serve_channel(QWebEngineUrlRequestJob* job, const QString& token);

  App& app_;
};

}  // namespace fw
