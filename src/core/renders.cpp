#include "core/renders.hpp"

#include <QPixmap>
#include <QQuickWidget>
#include <QQuickWindow>
#include <QSGRendererInterface>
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

QImage shown_picture(QQuickWidget& widget) {
  const QQuickWindow* window = widget.quickWindow();
  const QSGRendererInterface* renderer = window ? window->rendererInterface() : nullptr;
  // The software scene is painted from the image the widget rendered last; the hardware one's read
  // renders into the very texture the widget shows.
  if (renderer && renderer->graphicsApi() == QSGRendererInterface::Software) return widget.grab().toImage();
  return widget.grabFramebuffer();
}

}  // namespace kova
