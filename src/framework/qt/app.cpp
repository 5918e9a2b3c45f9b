#include "framework/qt/app.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <QApplication>
#include <QLoggingCategory>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>
#include <QWebEngineProfile>
#include <QWebEngineUrlScheme>
#include <algorithm>
#include <cstdio>

#include "framework/engine_flags.hpp"
#include "framework/qt/detail/scheme.hpp"
#include "framework/qt/webview.hpp"
#include "framework/qt/window.hpp"

namespace fw {

namespace {

// The engine's own log lines (its ERROR lines about its inner workings) say nothing a user can act
// on: only fatal ones are printed, unless the environment's engine flags ask for logging of their
// own. Put before the environment's flags, so that theirs win.
void quiet_engine_log() {
  const QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
  if (flags.contains("--log-level") || flags.contains("--enable-logging") || flags.contains("--v=")) return;
  qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags.isEmpty() ? QByteArray("--log-level=3") : "--log-level=3 " + flags);
}

// Without an OpenGL driver (kept away on purpose when drawing on the processor), the engine's
// start still asks the toolkit for a shared OpenGL context and looks for an OpenGL backend of its
// own: both fail as they should, and both say so on every start. Those two warnings are dropped;
// every other message goes on to the handler that was there.
QtMessageHandler next_handler = nullptr;
constexpr QLatin1String kExpectedWithoutOpenGl[] = {
    QLatin1String("QXcbIntegration: Cannot create platform OpenGL context"),
    QLatin1String("No suitable graphics backend found"),
};
void drop_expected_without_opengl(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type == QtWarningMsg)
    for (QLatin1String expected : kExpectedWithoutOpenGl)
      if (message.startsWith(expected)) return;
  next_handler(type, context, message);
}

}  // namespace

void App::prepare(bool software_rendering) {
  static bool prepared = false;
  if (prepared) return;
  prepared = true;
  // The scene graph's choice is made once, before the first window; the engine reads it when
  // it starts and then composites on the processor as well.
  if (software_rendering) QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  QWebEngineUrlScheme scheme(QByteArray(kLocalScheme.data(), kLocalScheme.size()));
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setDefaultPort(QWebEngineUrlScheme::PortUnspecified);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
  // OpenGL contexts shared with the engine are needed only when it draws with OpenGL; without
  // the attribute the software path never loads an OpenGL driver.
  if (!software_rendering) QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  // The engine describes its graphics context on every start: nothing for the user.
  QLoggingCategory::setFilterRules(QStringLiteral("qt.webenginecontext.info=false"));
  quiet_engine_log();
}

App::App(int& argc, char** argv, AppConfig config) : config_(std::move(config)) {
  prepare(config_.software_rendering);
  // Drawing on the processor needs no OpenGL at all: on X the toolkit is kept from loading its
  // OpenGL driver (it would only ask it questions), unless the desktop says otherwise. Only
  // while the application is built, so that no program kova starts inherits it.
  const bool without_gl = config_.software_rendering && !qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION");
  if (without_gl) {
    qputenv("QT_XCB_GL_INTEGRATION", "none");
    if (!next_handler) next_handler = qInstallMessageHandler(drop_expected_without_opengl);
  }
  qapp_ = std::make_unique<QApplication>(argc, argv);
  if (without_gl) qunsetenv("QT_XCB_GL_INTEGRATION");
  QApplication::setQuitOnLastWindowClosed(false);
  QApplication::setApplicationName(QString::fromStdString(config_.product_name));
  QApplication::setApplicationVersion(QString::fromStdString(config_.version));
  if (!config_.default_icon.isNull()) QApplication::setWindowIcon(QIcon(QPixmap::fromImage(config_.default_icon)));
  runtime_ = std::make_unique<Runtime>();
  qapp_->installEventFilter(this);
}

bool App::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::ShortcutOverride) return false;
  for (QObject* o = watched; o; o = o->parent()) {
    if (o->property(kKeysToPage).toBool()) {
      // Accepted and kept from the engine's widget (which would ignore it again for keys that
      // edit nothing): Qt then gives the key to the focus widget, and no shortcut acts on it.
      event->accept();
      return true;
    }
  }
  return false;
}

App::~App() {
  // Windows (with their pages) go before the profile, and the runtime's tasks end before the
  // application they may refer to.
  runtime_->shutdown();
  auto windows = windows_;
  for (Window* w : windows) delete w;
  delete profile_;
  profile_ = nullptr;
  // What else the application owns (the tray icon, which an XEmbed tray host shows in a widget of
  // its own; the signal notifier) goes while the QApplication still exists: the QObject base
  // would delete it only after the members, the QApplication among them, are gone.
  while (!children().isEmpty()) delete children().constFirst();
}

int App::run() {
  std::string setup_error;
  QTimer::singleShot(0, this, [this, &setup_error] {
    {
      std::lock_guard lock(loop_mutex_);
      loop_running_ = true;
    }
    if (!setup_) return;
    try {
      setup_(*this);
    } catch (const std::exception& e) {
      setup_error = e.what();
      QCoreApplication::exit(1);
    }
  });
  const int code = QApplication::exec();
  {
    std::lock_guard lock(loop_mutex_);
    loop_running_ = false;
    loop_ended_ = true;
  }
  drop_main_queue();
  // The windows leave the screen at once; the clean-up that follows may take a moment.
  for (Window* w : windows_) w->hide();
  QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
  if (exit_hook_) exit_hook_(*this);
  if (!setup_error.empty()) throw std::runtime_error(setup_error);
  return code;
}

void App::exit(int code) {
  QMetaObject::invokeMethod(
      qapp_.get(), [code] { QCoreApplication::exit(code); }, Qt::QueuedConnection);
}

namespace {
int signal_pipe[2] = {-1, -1};
void on_signal(int) {
  const char byte = 1;
  [[maybe_unused]] auto n = ::write(signal_pipe[1], &byte, 1);
}
}  // namespace

void App::exit_on_signals(std::initializer_list<int> numbers) {
  if (signal_pipe[0] >= 0) return;
  if (::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  auto* notifier = new QSocketNotifier(signal_pipe[0], QSocketNotifier::Read, this);
  connect(notifier, &QSocketNotifier::activated, this, [this] {
    char buffer[16];
    while (::read(signal_pipe[0], buffer, sizeof buffer) > 0) {
    }
    exit(0);
  });
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int number : numbers) ::sigaction(number, &action, nullptr);
}

bool App::exiting() const {
  std::lock_guard lock(loop_mutex_);
  return loop_ended_;
}

bool App::run_on_main(std::function<void()> fn) {
  std::lock_guard lock(loop_mutex_);
  if (loop_ended_) return false;
  main_queue_.push_back(std::move(fn));
  // One wake-up for a queue that was empty; the drain takes whatever has gathered by then.
  if (main_queue_.size() == 1)
    QMetaObject::invokeMethod(
        qapp_.get(), [this] { drain_main_queue(); }, Qt::QueuedConnection);
  return true;
}

bool App::run_or_post(std::function<void()> fn) {
  if (!on_main_thread()) return run_on_main(std::move(fn));
  fn();
  return true;
}

void App::drain_main_queue() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(loop_mutex_);
    batch.swap(main_queue_);
  }
  for (auto& fn : batch) {
    try {
      fn();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s: a call on the GUI thread failed: %s\n", config_.product_name.c_str(), e.what());
    }
  }
}

void App::drop_main_queue() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(loop_mutex_);
    dropped.swap(main_queue_);
  }
  // Destroyed here, outside the lock: a waiter's task breaks its promise and the waiter fails.
}

bool App::on_main_thread() const { return QThread::currentThread() == qapp_->thread(); }

void App::set_browser_args(const std::string& args) {
  if (profile_) {
    std::fprintf(stderr, "browser arguments set after the first web view are not in force\n");
    return;
  }
  const QByteArray environment = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
  qputenv("QTWEBENGINE_CHROMIUM_FLAGS", QByteArray::fromStdString(add_engine_flags(environment.toStdString(), args)));
}

QWebEngineProfile* App::profile() {
  if (!profile_) {
    profile_ = new QWebEngineProfile(QString::fromStdString(config_.identifier));
    if (!config_.storage_folder.empty()) {
      const QString folder = QString::fromStdString(config_.storage_folder);
      profile_->setPersistentStoragePath(folder);
      profile_->setCachePath(folder + QStringLiteral("/cache"));
    }
    scheme_handler_ = new SchemeHandler(*this, profile_);
    profile_->installUrlSchemeHandler(QByteArray(kLocalScheme.data(), kLocalScheme.size()), scheme_handler_);
  }
  return profile_;
}

Window* App::create_window(const WindowOptions& options) {
  auto* w = new Window(*this, options);
  windows_.push_back(w);
  return w;
}

Window* App::window(std::string_view label) const {
  for (Window* w : windows_)
    if (w->label() == label) return w;
  return nullptr;
}

WebView* App::webview(std::string_view label) const {
  for (WebView* v : webviews_)
    if (v->label() == label) return v;
  return nullptr;
}

std::vector<Window*> App::windows() const { return windows_; }
std::vector<WebView*> App::webviews() const { return webviews_; }

void App::register_webview(WebView* view) { webviews_.push_back(view); }
void App::forget_window(Window* window) { std::erase(windows_, window); }
void App::forget_webview(WebView* view) { std::erase(webviews_, view); }

void App::deliver_event(WebView* view, const std::string& event, const std::string& payload) {
  if (view->listens(event)) view->send_event(event, payload);
}

void App::emit_to(std::string_view label, std::string_view event, const Json& payload) {
  auto deliver = [this, label = std::string(label), event = std::string(event), text = payload.dump()] {
    for (WebView* v : webviews_)
      if (v->label() == label || v->window_label() == label) deliver_event(v, event, text);
  };
  if (on_main_thread()) {
    deliver();
  } else {
    run_on_main(std::move(deliver));
  }
}

void App::emit_all(std::string_view event, const Json& payload) {
  auto deliver = [this, event = std::string(event), text = payload.dump()] {
    for (WebView* v : webviews_) deliver_event(v, event, text);
  };
  if (on_main_thread()) {
    deliver();
  } else {
    run_on_main(std::move(deliver));
  }
}

void App::deliver_menu_event(const std::string& id) {
  auto listeners = menu_listeners_;  // a listener may add another
  for (auto& listener : listeners) listener(id);
}

QUrl App::local_url(std::string_view path) const {
  std::string p(path);
  if (p.empty() || p.front() != '/') p.insert(p.begin(), '/');
  return QUrl(QString::fromStdString(local_origin() + p));
}

bool App::is_local_url(const QUrl& url) {
  return url.scheme() == QLatin1String(kLocalScheme.data(), kLocalScheme.size()) &&
         url.host() == QLatin1String(kLocalHost.data(), kLocalHost.size()) && url.port() == -1;
}

void App::handle_call(WebView& from, Invoke invoke, const std::optional<std::string>& payload_error) {
  const std::string key = invoke.command;
  if (!config_.admission || !config_.admission(key, invoke.site)) {
    invoke.responder->reject(not_allowed_text(key));
    return;
  }
  if (payload_error) {
    invoke.responder->reject(*payload_error);
    return;
  }
  auto responder = invoke.responder;
  try {
    const bool handled = key.starts_with("plugin:") ? handle_framework_call(from, invoke)
                                                    : (config_.invoke_handler && config_.invoke_handler(invoke));
    if (!handled) responder->reject(not_found_text(key));
  } catch (const std::exception& e) {
    responder->reject(e.what());
  } catch (...) {
    responder->reject("Command " + key + " failed.");
  }
}

namespace {
const Json* member(const Invoke& invoke, const char* key) {
  const Json* args = invoke.json_args();
  if (!args || !args->is_object() || !args->contains(key)) return nullptr;
  return &(*args)[key];
}
}  // namespace

// The framework's own operations: event listening and the calling page's own window.
bool App::handle_framework_call(WebView& from, Invoke& invoke) {
  const std::string& key = invoke.command;
  auto& r = *invoke.responder;
  if (key == "plugin:event|listen" || key == "plugin:event|unlisten") {
    const Json* event = member(invoke, "event");
    const Json* handler = member(invoke, "handler");
    if (!event || !event->is_string() || !handler || !handler->is_number_unsigned()) {
      r.reject("invalid args for command `" + key + "`: expected an event name and a handler id");
      return true;
    }
    if (key == "plugin:event|listen") {
      from.add_listened(event->get<std::string>());
      r.resolve(*handler);
    } else {
      r.resolve(nullptr);
    }
    return true;
  }
  Window& w = from.window();
  if (key == "plugin:window|close") {
    r.resolve(nullptr);
    QPointer<Window> target(&w);
    run_on_main([target] {
      if (target) target->request_close();
    });
  } else if (key == "plugin:window|minimize") {
    w.minimize();
    r.resolve(nullptr);
  } else if (key == "plugin:window|toggle_maximize" || key == "plugin:window|internal_toggle_maximize") {
    w.toggle_maximize();
    r.resolve(nullptr);
  } else if (key == "plugin:window|is_maximized") {
    r.resolve(w.is_maximized());
  } else if (key == "plugin:window|is_visible") {
    r.resolve(w.is_visible_now());
  } else if (key == "plugin:window|start_dragging") {
    w.start_dragging();
    r.resolve(nullptr);
  } else {
    return false;
  }
  return true;
}

}  // namespace fw
