/*
 * Holds cloned input events and replays them in order to a widget through
 * QCoreApplication::sendEvent, rebuilding each mouse event at the target's own coordinates.
 */
#include "core/held_input.hpp"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWidget>

namespace kova {

void HeldInput::keep(const QInputEvent& event) { events_.emplace_back(event.clone()); }

void HeldInput::send_to(QWidget& target) {
  std::vector<std::unique_ptr<QInputEvent>> events;
  // Swapping the list out first means events kept while these are being dispatched stay queued for
  // a later send_to.
  events.swap(events_);
  for (const auto& event : events) {
    if (const auto* mouse = dynamic_cast<const QMouseEvent*>(event.get())) {
      const QPointF global = mouse->globalPosition();
      QMouseEvent moved(mouse->type(), target.mapFromGlobal(global), global, mouse->button(), mouse->buttons(),
                        mouse->modifiers());
      QCoreApplication::sendEvent(&target, &moved);
    } else {
      QCoreApplication::sendEvent(&target, event.get());
    }
  }
}

}  // namespace kova
