// kova's entry: one instance per user, the SOCKS port, the compiled context, the application
// with its states and commands, the event loop, and the clean-up when it ends.
#include <QImage>
#include <csignal>
#include <cstdio>

#include "app_menu.hpp"
#include "app_state.hpp"
#include "connect.hpp"
#include "badge_commands.hpp"
#include "browser_share.hpp"
#include "context/app_context.hpp"
#include "context/page_table.hpp"
#include "dispatch.hpp"
#include "framework/acl.hpp"
#include "framework/qt/app.hpp"
#include "instance.hpp"
#include "main_window.hpp"
#include "platform/folders.hpp"
#include "prefs.hpp"
#include "tab_commands.hpp"
#include "tab_menus.hpp"
#include "tunnel_process.hpp"
#include "wireguard_config.hpp"
#include "wt.hpp"

namespace {

QImage decode_icon(std::span<const std::uint8_t> png) {
  QImage image;
  if (!png.empty()) image.loadFromData(png.data(), static_cast<int>(png.size()), "PNG");
  return image.isNull() ? QImage() : image.convertToFormat(QImage::Format_RGBA8888);
}

// When the event loop has ended: stop browser sharing, kill the terminals, stop wireproxy.
void on_run_event(fw::App& app) {
  try {
    kova::stop_browser_share(kova::browser_share_of(app));
  } catch (const std::exception&) {
    // The other two steps still run.
  }
  kova::tunnel::stop_wireproxy(app.state<kova::AppState>());
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kova;
  if (hand_over_to_running_instance()) return 0;
  std::optional<net::Listener> listener = bind_instance_listener();
  const net::PortResult socks = pick_socks_port();
  if (!socks.ok()) exit_no_free_port(socks.error);

  // A start that was cut short may have left wireproxy's configuration (it holds the key).
  tunnel::remove_leftover_wireproxy_conf(platform::app_data_folder(kIdentifier));

  AppContext context;
  try {
    context = app_context_thread(EmbeddedPageTable::get());
  } catch (const ContextBuildFailed& e) {
    std::fprintf(stderr, "the application context failed during its creation: %s\n", e.what());
    return 101;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 101;
  }

  fw::AppConfig config;
  config.product_name = context.config.product_name;
  config.version = context.config.version;
  config.identifier = context.config.identifier;
  config.page_source = [pages = context.pages](std::string_view key) { return pages->lookup(key); };
  config.page_api_scripts = context.page_api_scripts;
  config.admission = fw::admission_hook(context.authority);
  config.storage_folder = (platform::app_data_folder(kIdentifier) / "webview").string();
  config.default_icon = decode_icon(context.default_window_icon_png);

  std::unique_ptr<fw::App> app;
  try {
    app = std::make_unique<fw::App>(argc, argv, std::move(config));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error while building kova: %s\n", e.what());
    return 101;
  }
  app->manage(std::make_shared<MusicState>());
  app->manage(std::make_shared<AppState>(socks.port));

  Dispatcher dispatcher(*app);
  wire_prefs_commands(dispatcher);
  wire_config_commands(dispatcher);
  wire_browser_share_commands(dispatcher);
  wire_menu_commands(dispatcher);
  wire_connect_commands(dispatcher);
  wire_tab_commands(dispatcher);
  wire_tab_menu_commands(dispatcher);
  wire_wt_commands(dispatcher);
  install_tab_menus();  // before the setup step builds the application menu
  wire_badge_commands(dispatcher, BadgeHooks{.set_tray_icon = set_tray_icon, .set_tabs_scheme = set_tabs_scheme});
  app->add_menu_listener([&app](const std::string& id) { on_app_menu_event(*app, id); });
  app->set_invoke_handler([&dispatcher](fw::Invoke& invoke) { return dispatcher(invoke); });

  SetupInputs inputs{std::move(listener), socks.port};
  app->on_setup([&inputs](fw::App& a) { setup_app(a, std::move(inputs)); });
  app->on_exit(on_run_event);
  app->exit_on_signals({SIGTERM, SIGINT, SIGHUP});
  try {
    return app->run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed to setup app: %s\n", e.what());
    return 1;
  }
}
