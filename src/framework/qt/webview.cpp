#include "framework/qt/webview.hpp"

#include <QEvent>
#include <QFile>
#include <QTimer>
#include <QWebChannel>
#include <QWebEngineNewWindowRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineView>
#include <chrono>
#include <cstdio>
#include <memory>

#include "framework/json.hpp"
#include "framework/qt/app.hpp"
#include "framework/qt/detail/bridge.hpp"
#include "framework/qt/detail/file_dialog.hpp"
#include "framework/qt/window.hpp"

namespace fw {

namespace {
QString read_resource(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) throw std::runtime_error("missing resource " + path.toStdString());
  return QString::fromUtf8(f.readAll());
}

QWebEngineScript make_script(const QString& name, const QString& source, quint32 world) {
  QWebEngineScript s;
  s.setName(name);
  s.setSourceCode(source);
  s.setWorldId(world);
  s.setInjectionPoint(QWebEngineScript::DocumentCreation);
  s.setRunsOnSubFrames(false);
  return s;
}

// Keeps the widgets of a web view that a press must not give the keyboard to out of the
// toolkit's click focus: the engine puts up a widget of its own for each page it shows (and again
// after its renderer ended), with click focus of its own.
class NoFocusOnPress : public QObject {
 public:
  explicit NoFocusOnPress(QWidget* view) : QObject(view) {
    view->setFocusPolicy(Qt::NoFocus);
    view->installEventFilter(this);
    apply(view);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::ChildAdded || event->type() == QEvent::ChildPolished)
      if (auto* view = qobject_cast<QWidget*>(watched)) apply(view);
    return false;
  }

 private:
  static void apply(QWidget* view) {
    for (QWidget* child : view->findChildren<QWidget*>()) child->setFocusPolicy(Qt::NoFocus);
  }
};

// The world in which the command channel's transport lives; page scripts run in world 0.
constexpr quint32 kChannelWorld = QWebEngineScript::ApplicationWorld;
// How often a blank popup's copy looks at the popup's document.
constexpr std::chrono::milliseconds kMirrorInterval{250};
}  // namespace

// The engine page of one web view: applies the navigation and new-window policies.
class Page : public QWebEnginePage {
 public:
  Page(QWebEngineProfile* profile, WebView& owner, const WebViewOptions& options)
      : QWebEnginePage(profile, &owner), owner_(owner), options_(options) {
    connect(this, &QWebEnginePage::newWindowRequested, this, &Page::on_new_window);
    connect(this, &QWebEnginePage::renderProcessTerminated, this,
            [this](RenderProcessTerminationStatus status, int exit_code) {
              owner_.renderer_ended(this, static_cast<int>(status), exit_code);
            });
  }

  // The next load of a data: address is the framework's own (a sentence shown in the page's place).
  void expect_own_html() { own_html_ = true; }

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool main_frame) override {
    if (main_frame && own_html_ && url.scheme() == QLatin1String("data")) {
      own_html_ = false;
      return true;
    }
    if (!main_frame || !options_.on_navigation) return true;
    return options_.on_navigation(url, type == NavigationTypeLinkClicked);
  }

  // A file input to open files: the desktop's chooser or the framework's dialog (the engine's own
  // opens in the folder the program was started from, at a size that cuts its columns).
  QStringList chooseFiles(FileSelectionMode mode, const QStringList& old_files, const QStringList& accepted) override {
    if (mode != FileSelectOpen && mode != FileSelectOpenMultiple)
      return QWebEnginePage::chooseFiles(mode, old_files, accepted);
    QWidget* window = owner_.view() ? owner_.view()->window() : nullptr;
    return choose_files(owner_.app().config(), FileChoice{window, mode == FileSelectOpenMultiple, accepted});
  }

  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString& message, int line,
                                const QString& source) override {
    if (qEnvironmentVariableIsSet("FW_PAGE_CONSOLE"))
      std::fprintf(stderr, "[%s] %s (%s:%d)\n", owner_.label().c_str(), qPrintable(message), qPrintable(source), line);
  }

 private:
  void on_new_window(QWebEngineNewWindowRequest& request) {
    const QUrl url = request.requestedUrl();
    if (options_.on_new_window && !options_.on_new_window(url, request.isUserInitiated())) return;
    // An allowed popup lives in a window of its own, under a label that no permission names.
    static int counter = 0;
    WindowOptions w;
    w.label = "fw-popup-" + std::to_string(++counter);
    w.title = url.host().toStdString();
    const QRect geometry = request.requestedGeometry();
    w.width = geometry.width() > 0 ? geometry.width() : 900;
    w.height = geometry.height() > 0 ? geometry.height() : 700;
    Window* window = owner_.app().create_window(w);
    WebViewOptions v = options_;
    v.label = w.label;
    v.url = QUrl();
    v.background = QColor(Qt::white);  // a web page's own canvas until it paints its own
    const bool blank =
        url.isEmpty() || (url.scheme() == QLatin1String("about") && url.path() == QLatin1String("blank"));
    const WebViewOptions engine_options = v;
    if (blank) {
      // The view shows a copy of the popup's document: no scripts, and its own loads of that copy
      // (data: addresses, which no page may navigate a window to) pass.
      v.scripts = false;
      v.on_navigation = [policy = options_.on_navigation](const QUrl& target, bool user_gesture) {
        return target.scheme() == QLatin1String("data") || !policy || policy(target, user_gesture);
      };
    }
    WebView* popup = window->add_webview(v, QRect(0, 0, w.width, w.height));
    window->on_resized([window, popup] { popup->set_bounds(QRect(QPoint(0, 0), window->size())); });
    if (!blank) {
      // The page closes its window (window.close(), or its opener's close()): the window goes,
      // and the web view and its page with it.
      QPointer<Window> closing(window);
      connect(popup->page(), &QWebEnginePage::windowCloseRequested, popup, [closing] {
        if (closing) closing->request_close();
      });
      request.openIn(popup->page());
      return;
    }
    // A blank popup's first document, once the opener has written into it, brings the engine down
    // as soon as a view shows it. So the engine's page stays without a view and the popup shows
    // a copy of what was written; once the popup holds a document of its own, the view takes it.
    auto* engine_page = new Page(profile(), *popup, engine_options);
    engine_page->setParent(popup);
    request.openIn(engine_page);
    popup->mirror(engine_page, owner_.url());
  }

  WebView& owner_;
  WebViewOptions options_;
  bool own_html_ = false;
};

WebView::WebView(App& app, Window& window, const WebViewOptions& options)
    : QObject(&window),
      app_(app),
      window_(&window),
      label_(options.label),
      on_renderer_lost_(options.on_renderer_lost),
      on_renderer_failed_(options.on_renderer_failed) {
  view_ = new QWebEngineView(&window);
  if (options.keys_to_page) view_->setProperty(App::kKeysToPage, true);
  if (!options.focus_on_press) new NoFocusOnPress(view_);
  page_ = new Page(app.profile(), *this, options);
  page_->setBackgroundColor(options.background);
  auto* settings = page_->settings();
  settings->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, options.clipboard);
  settings->setAttribute(QWebEngineSettings::JavascriptCanPaste, options.clipboard);
  settings->setAttribute(QWebEngineSettings::FullScreenSupportEnabled, true);
  settings->setAttribute(QWebEngineSettings::JavascriptEnabled, options.scripts);
  install_scripts(options);
  bridge_ = new Bridge(*this);
  channel_ = new QWebChannel(this);
  channel_->registerObject(QStringLiteral("fw"), bridge_);
  page_->setWebChannel(channel_, kChannelWorld);
  view_->setPage(page_);
  connect(page_, &QWebEnginePage::loadFinished, this, &WebView::loaded);
  if (options.scripts && !app_.config().page_api_scripts.empty())
    connect(page_, &QWebEnginePage::loadFinished, this, &WebView::check_page_api);
  app_.register_webview(this);
  if (!options.url.isEmpty()) page_->load(options.url);
  view_->show();
}

WebView::~WebView() {
  app_.forget_webview(this);
  delete view_.data();  // a view does not own a page it was given
  delete page_;
}

void WebView::install_scripts(const WebViewOptions& options) {
  static const QString channel_script = read_resource(QStringLiteral(":/qtwebchannel/qwebchannel.js")) +
                                        read_resource(QStringLiteral(":/fw/private_world.js"));
  auto& scripts = page_->scripts();
  const QString call_wait = QStringLiteral("var __fwCallWaitMs = %1;\n").arg(app_.config().channel_call_wait.count());
  scripts.insert(make_script(QStringLiteral("fw-channel"), call_wait + channel_script, kChannelWorld));
  int n = 0;
  for (const auto& source : app_.config().page_api_scripts)
    scripts.insert(
        make_script(QStringLiteral("api-%1").arg(++n), QString::fromStdString(source), QWebEngineScript::MainWorld));
  for (const auto& source : options.init_scripts)
    scripts.insert(
        make_script(QStringLiteral("init-%1").arg(++n), QString::fromStdString(source), QWebEngineScript::MainWorld));
}

const std::string& WebView::window_label() const { return window_->label(); }
QWebEnginePage* WebView::page() const { return page_; }
void WebView::navigate(const QUrl& url) { page_->load(url); }
QUrl WebView::url() const { return page_->url(); }
void WebView::eval(const std::string& script) { page_->runJavaScript(QString::fromStdString(script)); }
void WebView::set_bounds(QRect logical) { view_->setGeometry(logical); }
QRect WebView::bounds() const { return view_->geometry(); }
void WebView::set_visible(bool visible) { view_->setVisible(visible); }
void WebView::focus() { view_->setFocus(Qt::OtherFocusReason); }
void WebView::close() { deleteLater(); }

void WebView::mirror(QWebEnginePage* source, const QUrl& base) {
  QPointer<QWebEnginePage> from(source);
  QPointer<Window> window = window_;
  auto* poll = new QTimer(this);
  auto last = std::make_shared<QString>();
  connect(poll, &QTimer::timeout, this, [this, from, base, last] {
    if (!from) return;
    QPointer<WebView> self(this);
    from->toHtml([self, base, last](const QString& html) {
      if (!self || html == *last) return;
      *last = html;
      self->page_->setHtml(html, base);
    });
  });
  poll->start(kMirrorInterval);
  connect(source, &QWebEnginePage::titleChanged, this, [window](const QString& title) {
    if (window && !title.isEmpty()) window->setWindowTitle(title);
  });
  connect(source, &QWebEnginePage::windowCloseRequested, this, [window] {
    if (window) window->request_close();
  });
  // A document of its own (the opener sent the popup to an address): the view shows the engine's
  // page itself from then on.
  connect(source, &QWebEnginePage::loadFinished, this, [this, from, poll](bool) {
    if (!from || from->url().isEmpty() || from->url().toString() == QLatin1String("about:blank")) return;
    poll->stop();
    view_->setPage(from);
    from->settings()->setAttribute(QWebEngineSettings::JavascriptEnabled, true);
    Page* shown = page_;
    page_ = static_cast<Page*>(from.data());
    shown->deleteLater();
  });
}

void WebView::check_page_api(bool ok) {
  if (!ok) return;
  QPointer<WebView> self(this);
  QWebEnginePage* page = page_;
  // Asked of the document that finished loading only: a renderer that has just been replaced, or a
  // document that has gone on elsewhere, answers for another document.
  const std::string loaded = page_->url().toString(QUrl::FullyEncoded).toStdString();
  const std::string check = "location.href === " + fw::Json(loaded).dump() +
                            " && document.readyState === 'complete' ? typeof window.__FW__ : 'another document'";
  page_->runJavaScript(QString::fromStdString(check), QWebEngineScript::MainWorld, [self, page](const QVariant& type) {
    if (!self || self->page_ != page) return;
    // No answer at all (the renderer died, or the document went on) says
    // nothing of the page API: only a document that answers is judged.
    const QString answer = type.toString();
    if (answer == QLatin1String("object")) self->api_reloads_ = 0;
    if (answer == QLatin1String("undefined")) self->page_api_missing();
  });
}

void WebView::page_api_missing() {
  if (api_reloads_ >= kApiReloads) {
    std::fprintf(stderr, "Web view %s: its page came up without the page API %d times in a row: left as it is.\n",
                 label_.c_str(), api_reloads_ + 1);
    return;
  }
  ++api_reloads_;
  std::fprintf(stderr, "Web view %s: its page came up without the page API: loading it again.\n", label_.c_str());
  page_->triggerAction(QWebEnginePage::Reload);
}

namespace {
const char* termination_text(int status) {
  switch (static_cast<QWebEnginePage::RenderProcessTerminationStatus>(status)) {
    case QWebEnginePage::NormalTerminationStatus:
      return "ended";
    case QWebEnginePage::AbnormalTerminationStatus:
      return "ended abnormally";
    case QWebEnginePage::CrashedTerminationStatus:
      return "crashed";
    case QWebEnginePage::KilledTerminationStatus:
      return "was killed";
  }
  return "ended";
}
}  // namespace

void WebView::renderer_ended(Page* page, int status, int exit_code) {
  // A renderer that ends normally goes with its page (kova quitting, a view closed); a blank
  // popup's hidden engine page is not what this view shows.
  if (status == QWebEnginePage::NormalTerminationStatus || page != page_) return;
  const auto now = std::chrono::steady_clock::now();
  while (!renderer_losses_.empty() && now - renderer_losses_.front() > kRendererLossSpan) renderer_losses_.pop_front();
  renderer_losses_.push_back(now);
  if (static_cast<int>(renderer_losses_.size()) >= kRendererLosses) {
    renderer_losses_.clear();
    std::fprintf(stderr,
                 "Web view %s: its page's renderer %s (exit code %d), %d times within %lld s: not loading it again.\n",
                 label_.c_str(), termination_text(status), exit_code, kRendererLosses,
                 static_cast<long long>(kRendererLossSpan.count()));
    // Queued: the engine is still inside its notice of the ended process.
    QTimer::singleShot(0, this, [this] { show_renderer_failed(); });
    return;
  }
  QTimer::singleShot(0, this, [this] {
    if (on_renderer_lost_) {
      on_renderer_lost_(*this);
    } else {
      page_->triggerAction(QWebEnginePage::Reload);
    }
  });
}

void WebView::show_renderer_failed() {
  if (on_renderer_failed_) {
    on_renderer_failed_(*this);
    return;
  }
  const QColor back = page_->backgroundColor();
  const QColor text = back.lightness() < 128 ? QColor(235, 235, 240) : QColor(30, 30, 36);
  const QString html =
      QStringLiteral(
          "<!doctype html><meta charset=\"utf-8\"><style>html,body{height:100%;margin:0}body{display:flex;"
          "align-items:center;justify-content:center;background:%1;color:%2;font:14px system-ui,sans-serif}"
          "</style><p>%3</p>")
          .arg(back.name(), text.name(), QString::fromUtf8(kRendererFailedText).toHtmlEscaped());
  page_->expect_own_html();
  page_->setHtml(html);
}

void WebView::send_event(const std::string& event, const std::string& payload_json) {
  emit bridge_->event(QString::fromStdString(event), QString::fromStdString(payload_json));
}

}  // namespace fw
