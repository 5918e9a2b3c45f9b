#pragma once
// kova's tray icon and media flyout as the end-to-end tests reach them under the fake tray host
// (tests/fixtures/fake_tray_host): the host follows kova's item as a desktop's tray does, and a
// click goes through the host (its Activate at the place the host reports, or an entry of the
// item's own menu); the flyout is the web view showing music.html.
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/cdp.hpp"
#include "support/eventually.hpp"
#include "support/launch.hpp"
#include "support/session.hpp"

namespace kova::test {

class FakeTrayHost {
 public:
  // Starts the host (the program's path) with its log and output in the folder.
  FakeTrayHost(const std::string& program, const std::filesystem::path& dir)
      : log_(dir / "tray.log"), out_(dir / "tray.out"), child_({program, log_.string()}, out_) {}

  // Whether the host owns its name on the bus, within the default time.
  [[nodiscard]] bool wait_ready() const {
    return eventually([&] { return read(out_) == "ready\n"; });
  }

  // Every line of the host's log so far, as JSON.
  std::vector<nlohmann::json> events() const {
    std::vector<nlohmann::json> out;
    std::istringstream lines(read(log_));
    for (std::string line; std::getline(lines, line);)
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  // How many items have registered so far, and the one that registered last.
  std::size_t items_seen() const { return of_kind("item").size(); }
  std::optional<std::string> newest_item() const {
    const auto items = of_kind("item");
    if (items.empty()) return std::nullopt;
    return items.back()["item"].get<std::string>();
  }
  // The host's last reading of the item's properties ("item" or "update"); null before the first.
  nlohmann::json reading(const std::string& item) const {
    nlohmann::json last;
    for (const auto& e : events())
      if (e["item"] == item && (e["event"] == "item" || e["event"] == "update")) last = e;
    return last;
  }
  bool gone(const std::string& item) const {
    for (const auto& e : of_kind("gone"))
      if (e["item"] == item) return true;
    return false;
  }

  // A left click on the item at that place of the screen. The reply comes once kova has handled it.
  ProgramOutput click(const std::string& item, int x = 1700, int y = 1000) const {
    return call("Click", {"string:" + item, "int32:" + std::to_string(x), "int32:" + std::to_string(y)});
  }
  // The entry of the item's menu with that label, chosen.
  ProgramOutput menu_click(const std::string& item, const std::string& label) const {
    return call("MenuClick", {"string:" + item, "string:" + label});
  }

 private:
  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::vector<nlohmann::json> of_kind(const std::string& kind) const {
    std::vector<nlohmann::json> out;
    for (auto& e : events())
      if (e["event"] == kind) out.push_back(std::move(e));
    return out;
  }
  ProgramOutput call(const std::string& method, const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"dbus-send",
                                     "--session",
                                     "--print-reply",
                                     "--reply-timeout=30000",
                                     "--dest=org.kde.StatusNotifierWatcher",
                                     "/StatusNotifierWatcher",
                                     "local.FakeTrayHost." + method};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv);
  }

  std::filesystem::path log_;
  std::filesystem::path out_;
  Child child_;
};

// The flyout page of a running kova, attached once it has loaded.
inline std::unique_ptr<CdpClient> attach_flyout(LaunchedProgram& kova) {
  auto page = std::make_unique<CdpClient>(kova.attach(url_contains("kova://localhost/music.html")));
  page->wait_for("document.readyState === 'complete' && typeof window.__FW__ === 'object'");
  return page;
}

}  // namespace kova::test
