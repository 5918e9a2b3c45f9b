// The connect routine in the running program: its host (the stored configuration, wireproxy next
// to kova, the data folder, web view "main", the blocking pool) and the page commands connect,
// get_node and set_node.
#include "tunnel/connect_commands.hpp"

#include <QString>
#include <QUrl>
#include <functional>
#include <memory>
#include <mutex>

#include "build_config.hpp"
#include "context/app_context.hpp"
#include "core/command_error.hpp"
#include "core/dispatcher.hpp"
#include "core/main_window.hpp"
#include "core/switching_notice.hpp"
#include "framework/args.hpp"
#include "framework/qt/app.hpp"
#include "framework/qt/webview.hpp"
#include "framework/qt/window.hpp"
#include "platform/folders.hpp"
#include "tunnel/connect.hpp"
#include "tunnel/wireguard_config.hpp"
#include "tunnel/wireproxy.hpp"

namespace kova {
namespace {

// The program's connect: one per run, made on first use and kept alive by every job it started,
// so that it outlives its blocking-pool jobs and ends its watchdogs before the states go.
class ProgramConnect final : public ConnectHost, public std::enable_shared_from_this<ProgramConnect> {
 public:
  explicit ProgramConnect(fw::App& app)
      : app_(app), connector_(app.state<AppState>(), Prefs::program(), *this, settings()) {}

  Connector& connector() { return connector_; }

  // What a save has just stored, else what the store holds.
  std::optional<std::string> stored_config() override {
    if (std::optional<std::string> text = just_stored_config().take(); text && !forget_under_way()) return text;
    return stored_wireguard_config();
  }
  std::filesystem::path wireproxy_path() override { return tunnel::wireproxy_path(); }
  std::filesystem::path data_folder() override { return platform::app_data_folder(kIdentifier); }

  bool open_portal(const Guard& still_current) override {
    notice_.wait_until_read([this, &still_current] { return app_.exiting() || !still_current(); });
    const QUrl url(QString::fromStdString(portal_url(build::kPortalDomain)));
    fw::App& app = app_;
    return app.call_and_wait([&app, url, still_current] {
      fw::WebView& view = main_webview(app);
      if (!still_current()) return false;
      view.navigate(url);
      return true;
    });
  }

  void show_setup(std::string_view fragment, Guard still_wanted) override {
    if (fragment == "#switching" && !still_wanted) {
      notice_.show(app_);
      return;
    }
    notice_.drop();
    if (!still_wanted) {
      navigate_main(app_, fragment);
      return;
    }
    fw::App& app = app_;
    app.run_on_main([&app, fragment = std::string(fragment), still_wanted = std::move(still_wanted)] {
      if (!still_wanted()) return;
      if (fw::WebView* view = app.webview("main")) view->navigate(app.local_url("/setup.html" + fragment));
    });
  }

  bool exiting() const override { return app_.exiting(); }

  bool run_blocking(std::function<void()> job) override {
    // Nothing starts once the program's connect is being taken down.
    std::shared_ptr<ProgramConnect> self = weak_from_this().lock();
    if (!self) return false;
    return app_.runtime().spawn_blocking([self = std::move(self), job = std::move(job)] { job(); });
  }

 private:
  static ConnectSettings settings() {
    ConnectSettings s;
    s.watchdog = program_watchdog_settings();
    return s;
  }

  fw::App& app_;
  SwitchingNotice notice_;  // before the connector, whose watchdogs may show it until they end
  Connector connector_;
};

// Makes the program's connect on the first call that needs it.
class ConnectSlot {
 public:
  std::shared_ptr<ProgramConnect> get(fw::App& app) {
    std::lock_guard lock(mutex_);
    if (!connect_) connect_ = std::make_shared<ProgramConnect>(app);
    return connect_;
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<ProgramConnect> connect_;
};

}  // namespace

void wire_connect_commands(Dispatcher& dispatcher) {
  auto slot = std::make_shared<ConnectSlot>();

  dispatcher.wire("connect", [slot](fw::App& app, fw::Invoke& invoke) {
    const std::shared_ptr<ProgramConnect> program = slot->get(app);
    program->connector().connect(std::nullopt);
    invoke.responder->resolve(nullptr);
  });

  dispatcher.wire("get_node", [slot](fw::App& app, fw::Invoke& invoke) {
    invoke.responder->resolve(to_json(slot->get(app)->connector().get_node()));
  });

  dispatcher.wire("set_node", [slot](fw::App& app, fw::Invoke& invoke) {
    const auto address = fw::arg<std::optional<std::string>>(invoke, "address");
    invoke.responder->resolve(to_json(slot->get(app)->connector().set_node(address)));
  });
}

}  // namespace kova
