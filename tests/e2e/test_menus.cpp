// The window menu's accelerators in the real kova, typed through X (DevTools input never reaches
// Qt's shortcuts) while the focus is inside a web view.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/cdp.hpp"
#include "support/eventually.hpp"
#include "support/launch.hpp"
#include "support/session.hpp"
#include "support/x_windows.hpp"

namespace kova::test {
namespace {

// kova's pop-up menus as a screen reader finds them over AT-SPI: a pop-up menu is no child of any
// window in the accessibility tree, so it is found by the "showing" state change it announces
// when it appears. Its items are then read by their text and their focus.
class Accessibility : public QObject {
  Q_OBJECT

 public:
  struct Node {
    QString service;
    QString path;
  };

  Accessibility() {
    const QDBusMessage reply = QDBusConnection::sessionBus().call(
        QDBusMessage::createMethodCall("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress"));
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
      throw std::runtime_error("no accessibility bus: " + reply.errorMessage().toStdString());
    bus_ = std::make_unique<QDBusConnection>(
        QDBusConnection::connectToBus(reply.arguments().at(0).toString(), "kova-test-accessibility"));
    if (!bus_->isConnected()) throw std::runtime_error("cannot reach the accessibility bus");
    bus_->connect(QString(), QString(), "org.a11y.atspi.Event.Object", "StateChanged", this,
                  SLOT(state_changed(QDBusMessage)));
    // Programs announce only the events someone listens to.
    QDBusMessage listen = QDBusMessage::createMethodCall("org.a11y.atspi.Registry", "/org/a11y/atspi/registry",
                                                         "org.a11y.atspi.Registry", "RegisterEvent");
    listen.setArguments({QString("object:"), QStringList(), QString()});
    const QDBusMessage listening = bus_->call(listen, QDBus::Block, 5000);
    if (listening.type() != QDBusMessage::ReplyMessage)
      throw std::runtime_error("cannot listen to accessibility events: " + listening.errorMessage().toStdString());
  }
  ~Accessibility() override { QDBusConnection::disconnectFromBus("kova-test-accessibility"); }

  // Forgets the menus seen so far.
  void forget() { shown_.clear(); }

  // The items of the pop-up menu shown last, "" for none yet: [text, focused].
  std::vector<std::pair<std::string, bool>> popup_menu_items() {
    QCoreApplication::processEvents();
    std::vector<std::pair<std::string, bool>> items;
    for (auto menu = shown_.rbegin(); menu != shown_.rend(); ++menu) {
      if (role(*menu) != "popup menu") continue;
      for (const Node& item : children(*menu))
        if (role(item) == "menu item") items.emplace_back(name(item), focused(item));
      break;
    }
    return items;
  }

  static std::string describe(const std::vector<std::pair<std::string, bool>>& items) {
    std::string out;
    for (const auto& [text, focus] : items) out += (focus ? "> " : "  ") + text + "\n";
    return out.empty() ? "(no pop-up menu)\n" : out;
  }

 private slots:
  void state_changed(const QDBusMessage& message) {
    const QVariantList args = message.arguments();
    if (args.size() >= 2 && args.at(0).toString() == "showing" && args.at(1).toInt() == 1)
      shown_.push_back({message.service(), message.path()});
  }

 private:
  QDBusMessage call(const Node& node, const QString& interface, const QString& method, const QVariantList& args = {}) {
    QDBusMessage message = QDBusMessage::createMethodCall(node.service, node.path, interface, method);
    message.setArguments(args);
    return bus_->call(message, QDBus::Block, 5000);
  }

  std::vector<Node> children(const Node& node) {
    std::vector<Node> out;
    const QDBusMessage reply = call(node, "org.a11y.atspi.Accessible", "GetChildren");
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return out;
    const QDBusArgument list = reply.arguments().at(0).value<QDBusArgument>();
    list.beginArray();
    while (!list.atEnd()) {
      QString service;
      QDBusObjectPath path;
      list.beginStructure();
      list >> service >> path;
      list.endStructure();
      out.push_back({service, path.path()});
    }
    list.endArray();
    return out;
  }

  bool focused(const Node& node) {
    constexpr unsigned kFocused = 12;  // AT-SPI's state "focused"
    const QDBusMessage reply = call(node, "org.a11y.atspi.Accessible", "GetState");
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return false;
    const QDBusArgument states = reply.arguments().at(0).value<QDBusArgument>();
    std::vector<uint> words;
    states.beginArray();
    while (!states.atEnd()) {
      uint word = 0;
      states >> word;
      words.push_back(word);
    }
    states.endArray();
    return !words.empty() && ((words[0] >> kFocused) & 1u) != 0;
  }

  std::string role(const Node& node) {
    const QDBusMessage reply = call(node, "org.a11y.atspi.Accessible", "GetRoleName");
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return "";
    return reply.arguments().at(0).toString().toStdString();
  }

  std::string name(const Node& node) {
    const QDBusMessage reply =
        call(node, "org.freedesktop.DBus.Properties", "Get", {QString("org.a11y.atspi.Accessible"), QString("Name")});
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return "";
    return reply.arguments().at(0).value<QDBusVariant>().variant().toString().toStdString();
  }

  std::unique_ptr<QDBusConnection> bus_;
  std::vector<Node> shown_;
};

// kova with its accessibility bridge on (Qt's bridge starts only when asked to).
LaunchOptions accessible_kova() {
  return LaunchOptions{.program = KOVA_PROGRAM, .env = {{"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"}}};
}

std::string focused_item(const std::vector<std::pair<std::string, bool>>& items) {
  for (const auto& [text, focus] : items)
    if (focus) return text;
  return "";
}

// Waits for the pop-up menu, moves the keyboard focus down to the item with this text (each Down
// waits until the focus has moved; one that came before the menu took the keyboard is sent again)
// and chooses it with Return.
void choose_popup_menu_item(Accessibility& a11y, const std::string& text) {
  std::vector<std::pair<std::string, bool>> items;
  ASSERT_TRUE(eventually([&] {
    items = a11y.popup_menu_items();
    return std::any_of(items.begin(), items.end(), [&](const auto& item) { return item.first == text; });
  })) << "no pop-up menu item \""
      << text << "\":\n"
      << Accessibility::describe(items);
  for (int presses = 0; focused_item(items) != text; ++presses) {
    ASSERT_LT(presses, 20) << "Down never reached \"" << text << "\":\n" << Accessibility::describe(items);
    const std::string before = focused_item(items);
    ASSERT_TRUE(xdotool({"key", "Down"}));
    ASSERT_TRUE(eventually([&] {
      items = a11y.popup_menu_items();
      return focused_item(items) != before;
    })) << "Down left the focus on \""
        << before << "\":\n"
        << Accessibility::describe(items);
  }
  ASSERT_TRUE(xdotool({"key", "Return"}));
  a11y.forget();
}

TEST(WindowMenu, AcceleratorsActWhileTheFocusIsInsideAWebView) {
  LaunchedProgram app(LaunchOptions{.program = KOVA_PROGRAM});
  app.start();
  CdpClient main = app.attach(url_contains("kova://localhost/setup.html"));
  main.wait_for("document.readyState === 'complete' && typeof window.__FW__ === 'object'");
  CdpClient strip = app.attach(url_contains("kova://localhost/tabs.html"));
  strip.wait_for("document.readyState === 'complete'");

  // Focus the setup page with a real click in the middle of the screen.
  ASSERT_TRUE(xdotool({"search", "--sync", "--name", "^kova$", "windowactivate", "--sync"}));
  ASSERT_TRUE(xdotool({"mousemove", "960", "700", "click", "1"}));
  main.wait_for("document.hasFocus()", 30s);

  // Ctrl+R reloads web view "main".
  main.evaluate("window.__before_reload = true");
  ASSERT_TRUE(xdotool({"key", "--clearmodifiers", "ctrl+r"}));
  main.wait_for("window.__before_reload === undefined && document.readyState === 'complete'", 30s);

  // Ctrl+Shift+T opens a terminal tab with the default profile.
  ASSERT_TRUE(xdotool({"mousemove", "960", "700", "click", "1"}));
  ASSERT_TRUE(xdotool({"key", "--clearmodifiers", "ctrl+shift+t"}));
  strip.wait_for("document.querySelectorAll('#tabs .tab').length === 2", 30s);
  app.attach(url_contains("kova://localhost/terminal.html?tab=term-1&profile="));
}

// The pop-up application menu, chosen from with the keyboard (its items found by their text):
// "Change WireGuard config…" shows the setup page's change notice; "Quit" ends kova with exit code 0.
TEST(AppMenu, ChangeShowsTheChangeNoticeAndQuitEndsKova) {
  // Listening before kova starts: its accessibility bridge then announces the pop-up menu from its
  // first showing on.
  Accessibility a11y;
  LaunchedProgram app(accessible_kova());
  app.start();
  CdpClient main = app.attach(url_contains("kova://localhost/setup.html"));
  main.wait_for("document.readyState === 'complete' && typeof window.__FW__ === 'object'");
  ASSERT_TRUE(xdotool({"search", "--sync", "--name", "^kova$", "windowactivate", "--sync"}));
  ASSERT_TRUE(xdotool({"mousemove", "960", "300"}));

  main.evaluate("__FW__.core.invoke('app_menu')");
  choose_popup_menu_item(a11y, "Change WireGuard config\u2026");
  main.wait_for("location.hash === '#change'", 30s);

  main.wait_for("document.readyState === 'complete' && typeof window.__FW__ === 'object'");
  main.evaluate("__FW__.core.invoke('app_menu')");
  choose_popup_menu_item(a11y, "Quit");
  const auto status = app.wait_exit(30s);
  ASSERT_TRUE(status.has_value()) << "Quit did not end kova";
  EXPECT_TRUE(status->success()) << status->describe();
}

// kova's menus take the desktop's light or dark setting as its own dialog does (here from
// GTK_THEME): the application menu's picture on the screen is light on a light desktop and dark on
// a dark one.
TEST(AppMenu, FollowsTheDesktopsLightOrDarkSetting) {
  for (const bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark desktop" : "light desktop");
    LaunchedProgram app(
        LaunchOptions{.program = KOVA_PROGRAM,
                      .env = {{"GTK_THEME", dark ? std::optional<std::string>("Adwaita:dark") : std::nullopt}}});
    app.start();
    CdpClient main = app.attach(url_contains("kova://localhost/setup.html"));
    main.wait_for("document.readyState === 'complete' && typeof window.__FW__ === 'object'");
    ASSERT_TRUE(xdotool({"search", "--sync", "--name", "^kova$", "windowactivate", "--sync"}));
    ASSERT_TRUE(xdotool({"mousemove", "960", "300"}));
    const std::vector<std::string> before = visible_windows_of_class("kova");
    main.evaluate("__FW__.core.invoke('app_menu')");
    // The menu: the window of kova's that was not there before.
    std::string menu;
    ASSERT_TRUE(eventually([&] {
      for (const std::string& id : visible_windows_of_class("kova"))
        if (std::find(before.begin(), before.end(), id) == before.end()) menu = id;
      return !menu.empty();
    })) << "no menu came";
    std::optional<double> lightness;
    EXPECT_TRUE(eventually([&] {
      lightness = window_lightness(menu);
      return lightness && (dark ? *lightness < 0.35 : *lightness > 0.65);
    })) << "mean lightness "
        << lightness.value_or(-1);
    ASSERT_TRUE(xdotool({"key", "Escape"}));
    EXPECT_TRUE(app.stop().success());
  }
}

}  // namespace
}  // namespace kova::test

#include "test_menus.moc"
