#include "core/renders.hpp"

#include <QQuickWidget>
#include <QQuickWindow>
#include <QWebEngineView>

namespace kova {

Renders* renders_of(QWebEngineView& view) {
  auto* widget = qobject_cast<QQuickWidget*>(view.focusProxy());
  if (!widget) widget = view.findChild<QQuickWidget*>();
  if (!widget || !widget->quickWindow()) return nullptr;
  if (auto* counted = widget->findChild<Renders*>(QString(), Qt::FindDirectChildrenOnly)) return counted;
  auto* renders = new Renders(widget);
  QObject::connect(widget->quickWindow(), &QQuickWindow::afterRendering, renders, &Renders::add, Qt::DirectConnection);
  return renders;
}

}  // namespace kova
