#pragma once
// The application: managed state, the setup step, the exit hook, running work on the main
// thread, the async runtime, windows and web views by label, the command channel with its
// admission hook, events to pages, and the local-page origin served from the page source.
#include <QColor>
#include <QImage>
#include <QObject>
#include <QStringList>
#include <QUrl>
#include <any>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <vector>

#include "framework/answer_tokens.hpp"
#include "framework/channel_flow.hpp"
#include "framework/invoke.hpp"
#include "framework/json.hpp"
#include "framework/origin.hpp"
#include "framework/runtime.hpp"

class QApplication;
class QWebEngineProfile;
class QWidget;

namespace fw {

class Window;
class WebView;
struct WindowOptions;
class SchemeHandler;

// A page's file input asks for files to open.
struct FileChoice {
  QWidget* window = nullptr;  // the page's top-level window
  bool multiple = false;
  QStringList accepted;  // the input's accept list, as ".conf", "text/plain", "image/*"
};

// What the program hands the framework when the application is built.
struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  // Requests on the local-page origin are answered from this source (key: "/path").
  std::function<std::optional<Bytes>(std::string_view key)> page_source;
  QImage default_icon;
  // Added to the main world of every web view's main frame before its own scripts; the program
  // passes the framework's page API script (page_api.hpp) here.
  std::vector<std::string> page_api_scripts;
  AdmissionHook admission;
  InvokeHandler invoke_handler;
  // Folder for the web engine's persistent data (cookies, local storage, cache).
  std::string storage_folder;
  // Web views are drawn by Qt Quick's software scene graph and the engine composites on the
  // processor, without OpenGL: for desktops whose OpenGL renderer is itself a software one,
  // where drawing every frame through it costs several cores. Fixed for the process's life.
  bool software_rendering = false;
  // A page's file input opens the desktop's own chooser, where the program gives one: it answers
  // the chosen files (none when the user cancelled), or nothing when the desktop has no chooser.
  // The framework's own dialog opens then (and without it), in file_chooser_folder() (absent: the
  // user's home).
  std::function<std::optional<QStringList>(const FileChoice&)> desktop_file_chooser;
  std::function<QString()> file_chooser_folder;
  // How long a page's call waits for a command channel that has not started before it is refused
  // with a sentence (the channel is still looked for, for later calls).
  std::chrono::milliseconds channel_call_wait{std::chrono::minutes(1)};
  // Whether the desktop is dark: the framework's own dialogs and menus then take dark colours.
  std::function<bool()> dark_desktop;
};

// What a call that needed the GUI thread fails with once the event loop has ended (or is ending):
// "<product> is shutting down." Command bodies let it through as their answer.
struct ShuttingDown : std::runtime_error {
  explicit ShuttingDown(const std::string& product) : std::runtime_error(product + " is shutting down.") {}
};

// Raw request bodies above this size are refused before any command sees them.
inline constexpr std::size_t kMaxRawBody = 96u * 1024 * 1024;
// A call's JSON arguments above this size (in UTF-16 code units, as the page's JSON text counts
// them) are refused with a sentence before anything parses them: ample for every command,
// clipboard texts included. Raw bodies keep kMaxRawBody.
inline constexpr std::size_t kMaxJsonArgs = 32u * 1024 * 1024;
// The rest of a call (its command key, the page's headers, the document's address).
inline constexpr std::size_t kMaxCallHead = 1024u * 1024;
// Arrays and objects nested deeper than this in a call's arguments are refused.
inline constexpr int kMaxJsonDepth = 256;

class App : public QObject {
  Q_OBJECT
 public:
  // The local-page origin (origin.hpp) must be registered before the QApplication exists; the
  // constructor does that through prepare().
  static std::string local_origin() { return std::string(kLocalOrigin); }
  // The property that marks a web view's widget whose page takes every key (WebViewOptions).
  static constexpr const char* kKeysToPage = "fw_keys_to_page";

  // Registers the local scheme and process-wide attributes; call before building the App.
  static void prepare(bool software_rendering = false);

  App(int& argc, char** argv, AppConfig config);
  ~App() override;

  const AppConfig& config() const { return config_; }

  // Managed state, looked up by type. manage() before run(); state() from any thread.
  template <class T>
  void manage(std::shared_ptr<T> value) {
    std::lock_guard lock(state_mutex_);
    states_[std::type_index(typeid(T))] = std::move(value);
  }
  template <class T>
  T& state() const {
    T* p = try_state<T>();
    if (!p) throw std::logic_error(std::string("state not managed: ") + typeid(T).name());
    return *p;
  }
  template <class T>
  T* try_state() const {
    std::lock_guard lock(state_mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : std::any_cast<std::shared_ptr<T>>(it->second).get();
  }

  // The command handler usually needs the application itself, so it may be set after building.
  void set_invoke_handler(InvokeHandler handler) { config_.invoke_handler = std::move(handler); }
  void on_setup(std::function<void(App&)> step) { setup_ = std::move(step); }
  void on_exit(std::function<void(App&)> hook) { exit_hook_ = std::move(hook); }

  // Runs the event loop; the setup step runs once it is ready, the exit hook once it has ended.
  int run();
  void exit(int code = 0);  // any thread
  // These signals end the event loop the way exit(0) does, so the exit hook runs (logout sends
  // SIGHUP or SIGTERM). Call once, before run().
  void exit_on_signals(std::initializer_list<int> numbers);
  bool exiting() const;

  // The GUI thread. Widgets and web views are touched there only; other threads reach it through
  // these three. Calls queued before the loop runs wait for it; once the loop has ended nothing
  // more is queued, and calls still in the queue are dropped (a waiter then fails with
  // ShuttingDown), so no thread waits for a loop that will never run again.
  //
  // Queues fn for the GUI thread even when called there; false once the loop has ended.
  bool run_on_main(std::function<void()> fn);
  // Runs fn at once on the GUI thread, else queues it; false when it could not be queued.
  bool run_or_post(std::function<void()> fn);
  // Runs fn on the GUI thread and waits for its result (or rethrows its exception). Throws
  // ShuttingDown when the loop has ended before fn ran. Never call it while holding a lock that
  // the GUI thread may take.
  template <class F>
  auto call_and_wait(F fn) -> std::invoke_result_t<F&>;
  bool on_main_thread() const;
  Runtime& runtime() { return *runtime_; }
  // Raw answers waiting for their page to fetch them from the local-page origin.
  AnswerTokens& answer_tokens() { return answer_tokens_; }
  // Batches of channel messages waiting for their page to fetch them from the local-page origin.
  ChannelRoutes& channel_routes() { return channel_routes_; }

  // Browser arguments for every web view, added to the engine flags of the environment
  // (add_engine_flags): effective only before the first profile exists.
  void set_browser_args(const std::string& args);
  QWebEngineProfile* profile();  // created on first use, after the browser arguments

  // Windows and web views, main thread only.
  Window* create_window(const WindowOptions& options);
  Window* window(std::string_view label) const;
  WebView* webview(std::string_view label) const;
  std::vector<Window*> windows() const;
  std::vector<WebView*> webviews() const;

  // A named event to every web view with that label or in the window with that label (any
  // thread). Delivered only to pages that listen for the name.
  void emit_to(std::string_view label, std::string_view event, const Json& payload);
  void emit_all(std::string_view event, const Json& payload);

  QUrl local_url(std::string_view path) const;
  static bool is_local_url(const QUrl& url);

  // Menu events: every chosen menu item reaches every listener by its id (main thread).
  void add_menu_listener(std::function<void(const std::string& id)> listener) {
    menu_listeners_.push_back(std::move(listener));
  }
  void deliver_menu_event(const std::string& id);

  // Whether the admission hook lets this caller make calls with this key.
  bool admits(const std::string& key, const CallSite& site) const {
    return config_.admission && config_.admission(key, site);
  }
  // Internal: the command channel hands every call here.
  void handle_call(WebView& from, Invoke invoke, const std::optional<std::string>& payload_error = std::nullopt);
  void forget_window(Window* window);
  void forget_webview(WebView* view);
  void register_webview(WebView* view);

 protected:
  // Keys pressed in a web view that takes every key are claimed before any shortcut sees them.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  bool handle_framework_call(WebView& from, Invoke& invoke);
  void drain_main_queue();
  void drop_main_queue();
  void deliver_event(WebView* view, const std::string& event, const std::string& payload);

  AppConfig config_;
  std::unique_ptr<QApplication> qapp_;
  std::unique_ptr<Runtime> runtime_;
  AnswerTokens answer_tokens_;
  ChannelRoutes channel_routes_;
  mutable std::mutex state_mutex_;
  std::map<std::type_index, std::any> states_;
  std::function<void(App&)> setup_;
  std::function<void(App&)> exit_hook_;
  QWebEngineProfile* profile_ = nullptr;
  SchemeHandler* scheme_handler_ = nullptr;
  std::vector<std::function<void(const std::string&)>> menu_listeners_;
  std::vector<Window*> windows_;
  std::vector<WebView*> webviews_;
  mutable std::mutex loop_mutex_;
  bool loop_running_ = false;
  bool loop_ended_ = false;
  std::deque<std::function<void()>> main_queue_;  // guarded by loop_mutex_
};

template <class F>
auto App::call_and_wait(F fn) -> std::invoke_result_t<F&> {
  using Result = std::invoke_result_t<F&>;
  if (on_main_thread()) return fn();
  auto task = std::make_shared<std::packaged_task<Result()>>(std::move(fn));
  std::future<Result> result = task->get_future();
  if (!run_on_main([task] { (*task)(); })) throw ShuttingDown(config_.product_name);
  try {
    return result.get();
  } catch (const std::future_error&) {
    // The queue was dropped with the task in it: the loop has ended.
    throw ShuttingDown(config_.product_name);
  }
}

}  // namespace fw
