#pragma once
// Answers every request on the local-page origin from the application's page source.
#include <QWebEngineUrlSchemeHandler>

namespace fw {

class App;

class SchemeHandler : public QWebEngineUrlSchemeHandler {
  Q_OBJECT
 public:
  SchemeHandler(App& app, QObject* parent) : QWebEngineUrlSchemeHandler(parent), app_(app) {}
  void requestStarted(QWebEngineUrlRequestJob* job) override;

 private:
  App& app_;
};

}  // namespace fw
