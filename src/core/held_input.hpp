#pragma once
// Input kept for a page that can't take it yet: the key and mouse events as they came, handed to
// the page's web view in the order they came once it can, as the events themselves (sent, not
// spontaneous). GUI thread.
#include <memory>
#include <vector>

class QInputEvent;
class QWidget;

namespace kova {

class HeldInput {
 public:
  // Keeps a copy of a key or mouse event.
  void keep(const QInputEvent& event);
  // Sends what was kept, in order, to `target` (a mouse event where it happened on the screen) and
  // forgets it.
  void send_to(QWidget& target);
  void clear() { events_.clear(); }
  bool empty() const { return events_.empty(); }

 private:
  std::vector<std::unique_ptr<QInputEvent>> events_;
};

}  // namespace kova
