#pragma once
// kova's tray icon and media flyout as the end-to-end tests reach them under the fake tray host
// (tests/fixtures/fake_tray_host): a left click is the item's Activate, and the flyout is the
// web view showing music.html.
#include <memory>
#include <string>

#include "support/cdp.hpp"
#include "support/launch.hpp"
#include "support/session.hpp"

namespace kova::test {

// A left click on the tray item `item` (its bus name), at the pointer as a tray host reports it.
// The reply comes once kova has handled the click.
inline ProgramOutput activate_tray_item(const std::string& item) {
  return run_program({"dbus-send", "--session", "--print-reply", "--dest=" + item, "/StatusNotifierItem",
                      "org.kde.StatusNotifierItem.Activate", "int32:1700", "int32:1000"});
}

// The flyout page of a running kova, attached once it has loaded.
inline std::unique_ptr<CdpClient> attach_flyout(LaunchedProgram& kova) {
  auto page = std::make_unique<CdpClient>(kova.attach(url_contains("kova://localhost/music.html")));
  page->wait_for("document.readyState === 'complete' && typeof window.__FW__ === 'object'");
  return page;
}

}  // namespace kova::test
