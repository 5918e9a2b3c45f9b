// kova's entry: one instance per user, the SOCKS port, the compiled context, the application
// with its states and commands, the event loop, and the clean-up when it ends.
#include <QImage>
#include <csignal>
#include <cstdio>
#include <filesystem>

#include "app/app_menu.hpp"
#include "app/file_chooser.hpp"
#include "app/instance.hpp"
#include "app/rendering.hpp"
#include "app/setup.hpp"
#include "badge/badge_commands.hpp"
#include "context/app_context.hpp"
#include "context/page_table.hpp"
#include "core/command_error.hpp"
#include "core/dispatcher.hpp"
#include "core/hooks.hpp"
#include "core/prefs_commands.hpp"
#include "core/states.hpp"
#include "downloads/downloads.hpp"
#include "fm/fm_commands.hpp"
#include "fm/machine_commands.hpp"
#include "framework/acl.hpp"
#include "framework/qt/app.hpp"
#include "mixer/mixer_commands.hpp"
#include "music/flyout.hpp"
#include "music/music_commands.hpp"
#include "platform/colour_scheme.hpp"
#include "platform/credential_store.hpp"
#include "platform/display.hpp"
#include "platform/folders.hpp"
#include "platform/graphics.hpp"
#include "platform/session_watcher.hpp"
#include "proxy/browser_share_commands.hpp"
#include "proxy/pac_server.hpp"
#include "shot/shot.hpp"
#include "ssh/ssh_commands.hpp"
#include "storage/storage_commands.hpp"
#include "tabs/tab_commands.hpp"
#include "tabs/tab_menu_commands.hpp"
#include "tabs/web_tabs.hpp"
#include "terminal/profile_commands.hpp"
#include "terminal/profiles.hpp"
#include "terminal/sessions.hpp"
#include "terminal/terminal_tabs.hpp"
#include "tools/app_memory_commands.hpp"
#include "tools/clipboard_commands.hpp"
#include "tools/picker_commands.hpp"
#include "tunnel/config_commands.hpp"
#include "tunnel/connect_commands.hpp"
#include "tunnel/wireproxy.hpp"

namespace {

constexpr std::chrono::milliseconds kRendererWait{3000};
// The exit status of a start without an X11 display (101 is a failed start of another kind).
constexpr int kNoDisplayStatus = 3;

QImage decode_icon(std::span<const std::uint8_t> png) {
  QImage image;
  if (!png.empty()) image.loadFromData(png.data(), static_cast<int>(png.size()), "PNG");
  return image.isNull() ? QImage() : image.convertToFormat(QImage::Format_RGBA8888);
}

// A helper program beside the program file.
std::filesystem::path helper_path(const char* name) {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return self.parent_path() / name;
}

// The helper that pkexec starts for fm_runas.
std::string runas_helper_path() { return helper_path("kova-runas").string(); }

// When the event loop has ended. The listeners go first: a start from now on is a new instance,
// and no server thread outlives the application. Then give the PrintScreen key back, stop browser
// sharing, kill the terminals, stop wireproxy; close the sound server's connection.
void on_run_event(fw::App& app) {
  kova::stop_instance_listener();
  kova::stop_pac_servers();
  kova::platform::close_credential_store();  // store calls under way or queued end at once
  kova::shot::stop_shot(app);
  try {
    kova::stop_browser_share(kova::browser_share_of(app));
  } catch (const std::exception&) {
    // The other two steps still run.
  }
  kova::terminal::kill_all_terminals();
  kova::tunnel::stop_wireproxy(app.state<kova::AppState>());
  kova::mixer::stop_mixer();
  kova::end_file_chooser();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kova;
  platform::avoid_session_bus_autolaunch();
  if (hand_over_to_running_instance()) {
    std::fprintf(stderr, "kova is already running: it has been brought to the front.\n");
    return 0;
  }
  if (const auto problem = platform::x11_display_problem()) {
    std::fprintf(stderr, "%s\n", problem->c_str());
    return kNoDisplayStatus;
  }
  // Which OpenGL this desktop has, asked by a child while kova goes on starting; forked before
  // kova has a second thread.
  const std::optional<bool> software_by_environment = software_rendering_from_environment();
  std::optional<platform::RendererProbe> renderer_probe;
  if (!software_by_environment) renderer_probe.emplace(platform::RendererProbe::start());
  // The desktop's light or dark setting, read meanwhile (a portal may take a moment to answer).
  auto colour_scheme = std::make_shared<platform::ColourSchemeProbe>(platform::ColourSchemeProbe::start());
  std::optional<net::Listener> listener = bind_instance_listener();
  SocksPort socks = pick_socks_port();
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
  // A probe that finds no OpenGL in time means none that works: software drawing.
  config.software_rendering =
      renderer_probe ? wants_software_rendering(renderer_probe->result(kRendererWait)) : *software_by_environment;
  // The pages' file inputs open the desktop's chooser, or else the framework's dialog, in the
  // user's downloads.
  config.desktop_file_chooser = choose_with_desktop;
  config.file_chooser_folder = file_chooser_folder;
  config.dark_desktop = [colour_scheme] { return colour_scheme->result().scheme == platform::ColourScheme::Dark; };

  std::unique_ptr<fw::App> app;
  try {
    app = std::make_unique<fw::App>(argc, argv, std::move(config));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error while building kova: %s\n", e.what());
    return 101;
  }
  app->manage(std::make_shared<MusicState>());
  auto state = std::make_shared<AppState>(socks.port);
  // The engine's connections to the port go to the relay from the start; each is passed on to
  // the wireproxy of the current connection, or closed while there is none.
  try {
    state->relay = std::make_shared<net::Relay>(std::move(socks.listener));
  } catch (const std::system_error& e) {
    exit_no_free_port(net::os_error_text(e));
  }
  app->manage(std::move(state));

  Dispatcher dispatcher(*app);
  wire_prefs_commands(dispatcher);
  wire_config_commands(dispatcher);
  wire_browser_share_commands(dispatcher);
  wire_menu_commands(dispatcher);
  wire_connect_commands(dispatcher);
  wire_tab_commands(dispatcher);
  wire_web_tab_commands(dispatcher);
  wire_tab_menu_commands(dispatcher);
  wire_profile_commands(dispatcher);
  shot::wire_shot_commands(dispatcher);
  tools::wire_clipboard_commands(dispatcher);
  tools::wire_app_memory_commands(dispatcher);
  tools::wire_picker_commands(dispatcher);
  mixer::wire_mixer_commands(dispatcher);
  ssh::wire_ssh_commands(dispatcher);
  downloads::wire_download_commands(dispatcher, *app);
  wire_fm_commands(dispatcher, runas_helper_path());
  // Hangs up the terminals' sessions should kova be killed.
  platform::set_session_watcher_helper(helper_path("kova-hangup"));
  wire_machine_commands(dispatcher);
  wire_storage_commands(dispatcher);
  terminal::wire_terminal_commands(dispatcher, *app);
  music::wire_music_commands(dispatcher);
  const std::shared_ptr<BadgeStore> badge = wire_badge_commands(dispatcher);
  wire_file_chooser_commands(dispatcher, *app);

  fw::App& a = *app;
  const auto tray_icon = [&a, badge] { return current_app_icon(a, *badge); };
  Hooks hooks;
  hooks.ensure_tray = [tray_icon](fw::App& app) {
    try {
      build_tray(app, tray_icon());
    } catch (const std::exception& e) {
      throw CommandError(e.what());
    }
  };
  hooks.set_tray_icon = set_tray_icon;
  hooks.set_tabs_scheme = set_tabs_scheme;
  hooks.terminal_profiles = [] { return wt::read_terminal_profiles(); };
  hooks.open_terminal_tab = [](fw::App& app, const std::string& profile) {
    terminal::spawn_new_terminal_tab(app, profile);
  };
  hooks.end_terminal_session = terminal::kill_terminal;
  hooks.attach_download_handler = downloads::attach_download_handler;
  hooks.emit_flyout_state = music::emit_flyout_state;
  hooks.hide_flyout = music::hide_flyout;
  hooks.close_picker = tools::close_picker;
  fill_storage_hooks(a, hooks);
  try {
    install_hooks(a, std::move(hooks));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error while building kova: %s\n", e.what());
    return 101;
  }
  app->add_menu_listener([&a](const std::string& id) { on_app_menu_event(a, id); });
  app->set_invoke_handler([&dispatcher](fw::Invoke& invoke) { return dispatcher(invoke); });

  SetupInputs inputs{std::move(listener), socks.port, tray_icon, [colour_scheme] { return colour_scheme->result(); }};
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
