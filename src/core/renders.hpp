#pragma once
// What a web view shows changes when its widget renders: the engine hands each frame its page
// draws to a Qt Quick widget inside the web view, which renders it. Counting those renders tells
// whether what the web view shows changed between two moments, and the next render tells when a
// frame the page has drawn reached the widget. GUI thread.
#include <QObject>
#include <cstdint>

class QQuickWidget;
class QWebEngineView;

namespace kova {

class Renders : public QObject {
  Q_OBJECT
 public:
  explicit Renders(QObject* parent) : QObject(parent) {}
  std::uint64_t count() const { return count_; }
  void add() {
    ++count_;
    emit rendered();
  }

 signals:
  void rendered();

 private:
  std::uint64_t count_ = 0;
};

// The Qt Quick widget inside the web view that shows its page now; nullptr when the engine shows
// the page some other way.
QQuickWidget* page_widget(QWebEngineView& view);

// The renders of the widget that shows the web view's page now (counted from the first call on);
// nullptr when the engine shows the page some other way.
Renders* renders_of(QWebEngineView& view);

}  // namespace kova
