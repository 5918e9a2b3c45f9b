#include "terminal/detail/key_hold.hpp"

#include <QApplication>
#include <QKeyEvent>
#include <QPointer>
#include <QWebEngineView>
#include <QWidget>
#include <cstdio>
#include <deque>
#include <memory>
#include <vector>

#include "framework/json.hpp"
#include "framework/qt/app.hpp"
#include "framework/qt/webview.hpp"
#include "framework/qt/window.hpp"
#include "tabs/tab_registry.hpp"

namespace kova::terminal {

namespace {

// The X keycode of the T key's place: the chord is the key at that place, whatever the layout,
// as the terminal page reads it.
constexpr quint32 kKeycodeT = 28;

struct Hold {
  std::string label;
  std::vector<std::unique_ptr<QKeyEvent>> keys;
};

class KeyWatch : public QObject {
 public:
  KeyWatch(fw::App& app, void (*open_now)(fw::App&)) : QObject(&app), app_(app), open_now_(open_now) {
    qApp->installEventFilter(this);
  }

  // The keys are kept until the tab's shell has started or can't (release), however long its page
  // takes (a busy machine, many tabs opened at once), or until the tab goes (its renderer ended,
  // the user closed it). A press elsewhere in the window lets the keyboard go at any time.
  void hold(const std::string& label) {
    holds_.push_back(Hold{label, {}});
    capturing_ = true;
    if (fw::WebView* view = app_.webview(label))
      connect(view, &QObject::destroyed, this, [this, label] { drop(label); });
  }

  void release(const std::string& label, bool started) {
    auto it = find(label);
    if (it == holds_.end()) return;
    const bool newest = std::next(it) == holds_.end();
    Hold hold = std::move(*it);
    holds_.erase(it);
    if (newest) capturing_ = false;
    fw::WebView* view = app_.webview(label);
    if (!started || !view || !view->view()) return;
    if (newest && active_tab() == label) view->focus();
    QWidget* target = view->view()->focusProxy() ? view->view()->focusProxy() : view->view();
    // Sent, not spontaneous: the watch lets them through.
    for (const auto& key : hold.keys) QCoreApplication::sendEvent(target, key.get());
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    const QEvent::Type type = event->type();
    if (type != QEvent::ShortcutOverride && type != QEvent::KeyPress && type != QEvent::KeyRelease &&
        type != QEvent::MouseButtonPress)
      return false;
    auto* widget = qobject_cast<QWidget*>(watched);
    fw::Window* main = app_.window("main");
    if (!widget || !main || widget->window() != main) return false;
    if (type == QEvent::MouseButtonPress) {
      // A press elsewhere in the window means the keys from now on are meant for what it chose.
      if (capturing_ && !inside_newest(widget)) capturing_ = false;
      return false;
    }
    // A key the engine hands back unhandled to the view's parent is one already delivered: only
    // keys from the keyboard count.
    if (type != QEvent::ShortcutOverride && !event->spontaneous()) return false;
    auto* key = static_cast<QKeyEvent*>(event);
    if (new_tab_chord(*key) && type != QEvent::KeyRelease) {
      // Taken here, not by the page or the window's menu: the tab opens, and starts keeping the
      // keys, before the next key is delivered anywhere.
      event->accept();
      if (type == QEvent::KeyPress) open_tab();
      return true;
    }
    if (!capturing_) return false;
    if (type == QEvent::ShortcutOverride) {
      // Accepted, so that no shortcut of the window acts on a kept key: it comes as a key press.
      event->accept();
      return true;
    }
    holds_.back().keys.emplace_back(key->clone());
    return true;
  }

 private:
  static bool new_tab_chord(const QKeyEvent& key) {
    const Qt::KeyboardModifiers mods = key.modifiers();
    if (!(mods & Qt::ControlModifier) || !(mods & Qt::ShiftModifier) || (mods & (Qt::AltModifier | Qt::MetaModifier)))
      return false;
    return key.key() == Qt::Key_T || key.nativeScanCode() == kKeycodeT;
  }

  void open_tab() {
    try {
      open_now_(app_);
    } catch (const std::exception& e) {
      try {
        app_.emit_to("tabs", "tabs:error", fw::Json("Couldn't open a terminal: " + std::string(e.what())));
      } catch (const std::exception&) {
        // A text that can't be sent is not sent.
      }
    }
  }

  std::deque<Hold>::iterator find(const std::string& label) {
    for (auto it = holds_.begin(); it != holds_.end(); ++it)
      if (it->label == label) return it;
    return holds_.end();
  }

  void drop(const std::string& label) {
    auto it = find(label);
    if (it == holds_.end()) return;
    if (std::next(it) == holds_.end()) capturing_ = false;
    if (!it->keys.empty())
      std::fprintf(stderr,
                   "Terminal tab %s closed before its shell started; the %zu key events typed for it were dropped.\n",
                   label.c_str(), it->keys.size());
    holds_.erase(it);
  }

  bool inside_newest(QWidget* widget) {
    fw::WebView* view = holds_.empty() ? nullptr : app_.webview(holds_.back().label);
    return view && view->view() && (widget == view->view() || view->view()->isAncestorOf(widget));
  }

  static std::string active_tab() {
    auto& registry = tab_registry();
    std::lock_guard lock(registry.mutex);
    return registry.active;
  }

  fw::App& app_;
  void (*open_now_)(fw::App&);
  std::deque<Hold> holds_;  // oldest first; the newest takes the keys while capturing_
  bool capturing_ = false;
};

QPointer<KeyWatch>& the_watch() {
  static QPointer<KeyWatch> watch;
  return watch;
}

}  // namespace

void watch_terminal_keys(fw::App& app, void (*open_now)(fw::App&)) {
  if (!the_watch()) the_watch() = new KeyWatch(app, open_now);
}

void hold_keys_for(const std::string& label) {
  if (KeyWatch* watch = the_watch()) watch->hold(label);
}

void release_keys_of(const std::string& label, bool started) {
  if (KeyWatch* watch = the_watch()) watch->release(label, started);
}

}  // namespace kova::terminal
