/*
 * Finds the Qt Quick widget showing a web view's page and gives it one render counter, made on the
 * first call and bumped by each afterRendering of the widget's window.
 */
#include "core/renders.hpp"

#include <QQuickWidget>
#include <QQuickWindow>
#include <QWebEngineView>

namespace kova {

QQuickWidget* page_widget(QWebEngineView& view) {
  auto* widget = qobject_cast<QQuickWidget*>(view.focusProxy());
  return widget ? widget : view.findChild<QQuickWidget*>();
}

Renders* renders_of(QWebEngineView& view) {
  QQuickWidget* widget = page_widget(view);
  if (!widget || !widget->quickWindow()) return nullptr;
  // Reusing the existing direct child keeps repeated calls from connecting a second counter to the
  // same window.
  if (auto* counted = widget->findChild<Renders*>(QString(), Qt::FindDirectChildrenOnly)) return counted;
  auto* renders = new Renders(widget);
  QObject::connect(widget->quickWindow(), &QQuickWindow::afterRendering, renders, &Renders::add, Qt::DirectConnection);
  return renders;
}

}  // namespace kova
