#pragma once
// The hook registry: how a component reaches what lives in a component it must not include (the
// tray and the menus of src/app, the tab strip, the terminal sessions). main builds one Hooks,
// fills every hook and installs it before the event loop runs; installing fails, naming the
// hooks left empty, so a missing piece stops start-up instead of silently doing nothing. After
// that the hooks are read-only and may be called from any thread.
#include <QImage>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "framework/json.hpp"

namespace fw {
class App;
class WebView;
}  // namespace fw

namespace kova {

template <class Signature>
class Hook;

template <class R, class... Args>
class Hook<R(Args...)> {
 public:
  explicit Hook(const char* name) : name_(name) {}
  Hook& operator=(std::function<R(Args...)> fn) {
    fn_ = std::move(fn);
    return *this;
  }
  R operator()(Args... args) const {
    if (!fn_) throw std::logic_error(std::string("hook not filled: ") + name_);
    return fn_(std::forward<Args>(args)...);
  }
  bool filled() const { return static_cast<bool>(fn_); }
  const char* name() const { return name_; }

 private:
  const char* name_;
  std::function<R(Args...)> fn_;
};

// What a download hands the storage fetch when it reaches a final state.
struct DownloadEnd {
  std::string view_label;  // the web view it started in
  std::string name;
  std::optional<std::filesystem::path> final_path;  // the final place of the storage fetch it carries
  std::uint64_t id = 0;
  std::int64_t received = 0;
  std::int64_t total = 0;
};

struct Hooks {
  // The tray (app): makes sure the tray icon exists. Throws CommandError when it can't be made.
  Hook<void(fw::App&)> ensure_tray{"ensure_tray"};
  // The tray (app): shows the picture as the tray icon, when the tray exists.
  Hook<void(fw::App&, const QImage&)> set_tray_icon{"set_tray_icon"};
  // The tab strip (tabs): the portal's colours, {"accent", "accent2", "base", "bg"}.
  Hook<void(fw::App&, const fw::Json& scheme)> set_tabs_scheme{"set_tabs_scheme"};
  // The terminal profiles (terminal): the document the profile menus are built from.
  Hook<fw::Json()> terminal_profiles{"terminal_profiles"};
  // The terminal tabs (terminal): opens a terminal tab of that profile; reports its own failure.
  Hook<void(fw::App&, const std::string& profile)> open_terminal_tab{"open_terminal_tab"};
  // The terminal sessions (terminal): ends the session of a closed terminal tab.
  Hook<void(std::uint64_t session)> end_terminal_session{"end_terminal_session"};
  // The downloads (downloads): takes over the downloads of a web tab's page. GUI thread.
  Hook<void(fw::App&, fw::WebView&)> attach_download_handler{"attach_download_handler"};
  // The storage fetch (storage), asked by the downloads on the GUI thread for every download:
  // the file a starting download must be written to, when its address is one a fetch waits for;
  Hook<std::optional<std::filesystem::path>(const std::string& url, std::uint64_t id)> start_storage_download{
      "start_storage_download"};
  // the final place of the fetch a download carries, if any;
  Hook<std::optional<std::filesystem::path>(std::uint64_t id)> storage_download_path{"storage_download_path"};
  // and, once per download, its final state: ok only when completed, else the error sentence
  // "Cancelled." or "The download failed.".
  Hook<void(std::uint64_t id, bool ok, const std::string& error, const DownloadEnd& end)> end_storage_download{
      "end_storage_download"};
  // The media flyout (music): sends the switches' state to the flyout page. Any thread.
  Hook<void(fw::App&)> emit_flyout_state{"emit_flyout_state"};
  // Hides the flyout, if it was ever shown, and tells its page. Any thread.
  Hook<void(fw::App&)> hide_flyout{"hide_flyout"};
  // The colour picker (tools): hides window "picker", if it was ever built, and drops its frame.
  // GUI thread.
  Hook<void(fw::App&)> close_picker{"close_picker"};

  // The names of the hooks nobody filled.
  std::vector<std::string> missing() const;
};

// Hands the filled hooks to the application. Throws std::logic_error naming every empty hook.
void install_hooks(fw::App& app, Hooks hooks);
// The installed hooks; std::logic_error when none were installed.
const Hooks& hooks(const fw::App& app);

}  // namespace kova
