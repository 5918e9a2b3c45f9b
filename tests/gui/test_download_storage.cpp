// The downloads' side of the storage fetch, in a real web view: what the three storage hooks are
// asked and told, where a fetch's download is written, and which events its page gets. The hooks
// are the test's own stand-in for the storage fetch; the pages come from the test portal over
// plain HTTP.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QWebEnginePage>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/hooks.hpp"
#include "downloads/download_events.hpp"
#include "downloads/downloads.hpp"
#include "framework/qt/app.hpp"
#include "framework/qt/webview.hpp"
#include "framework/qt/window.hpp"
#include "support/portal_fixture.hpp"
#include "support/temp_folder.hpp"

namespace kova {
namespace {

namespace fs = std::filesystem;

// One call of end_storage_download, recorded with its arguments as they were given.
struct Ended {
  std::uint64_t id = 0;
  bool ok = false;
  std::string error;
  DownloadEnd end;
};

// What the stand-in storage fetch saw.
struct Storage {
  fs::path part;         // where a fetch's download must go
  fs::path final_place;  // where the fetch would put it
  std::string wanted;    // the address part that marks a fetch's download
  // Every URL and id passed to start_storage_download, in call order, whether or not the URL
  // matched.
  std::vector<std::pair<std::string, std::uint64_t>> started;
  // The id of the download whose URL held `wanted`. It stays empty until such a download starts.
  std::optional<std::uint64_t> fetch_id;
  std::vector<Ended> ended;
};

// A function-local static, so the capture-less hooks, installed once for the whole process, can
// reach it. SetUp replaces it before each test.
Storage& storage() {
  static Storage s;
  return s;
}

test::TempFolder& home() {
  static test::TempFolder folder("kova-download-storage");
  return folder;
}

// HOME is pointed at the temporary folder before the App exists. An ordinary download then lands
// under that folder, as the last test checks.
fw::App& app() {
  static fw::App* instance = [] {
    setenv("HOME", home().path().c_str(), 1);
    setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
    static int argc = 1;
    static char name[] = "download_storage_tests";
    static char* argv[] = {name, nullptr};
    fw::AppConfig config;
    config.storage_folder = (home().path() / "webview").string();
    auto* a = new fw::App(argc, argv, std::move(config));
    Hooks hooks;
    // Makes a generic lambda that takes any arguments and throws an error naming the hook, so a
    // downloads path that calls a hook it should not reach fails loudly. terminal_profiles gets
    // its own lambda because it must return a Json, not void.
    const auto unused = [](const char* name) {
      return [name](auto&&...) -> void { throw std::logic_error(std::string(name) + " is not the downloads'"); };
    };
    hooks.ensure_tray = unused("ensure_tray");
    hooks.set_tray_icon = unused("set_tray_icon");
    hooks.set_tabs_scheme = unused("set_tabs_scheme");
    hooks.terminal_profiles = []() -> fw::Json { throw std::logic_error("terminal_profiles is not the downloads'"); };
    hooks.open_terminal_tab = unused("open_terminal_tab");
    hooks.end_terminal_session = unused("end_terminal_session");
    hooks.attach_download_handler = downloads::attach_download_handler;
    // URLs without `wanted` get nullopt and are handled as ordinary downloads. A matching URL
    // records its id and is sent to the part file.
    hooks.start_storage_download = [](const std::string& url, std::uint64_t id) -> std::optional<fs::path> {
      storage().started.emplace_back(url, id);
      if (url.find(storage().wanted) == std::string::npos) return std::nullopt;
      storage().fetch_id = id;
      return storage().part;
    };
    // Gives the fetch's final place only for the id recorded at start. Every other id gets
    // nullopt.
    hooks.storage_download_path = [](std::uint64_t id) -> std::optional<fs::path> {
      if (storage().fetch_id != id) return std::nullopt;
      return storage().final_place;
    };
    hooks.end_storage_download = [](std::uint64_t id, bool ok, const std::string& error, const DownloadEnd& end) {
      storage().ended.push_back(Ended{id, ok, error, end});
    };
    hooks.emit_flyout_state = unused("emit_flyout_state");
    hooks.hide_flyout = unused("hide_flyout");
    hooks.close_picker = unused("close_picker");
    install_hooks(*a, std::move(hooks));
    return a;
  }();
  return *instance;
}

// Runs the event loop until the condition holds or the time runs out. It then checks the condition
// once more, so the result also reflects the last round.
template <class F>
bool pump_until(F condition, int timeout_ms = 20000) {
  QElapsedTimer t;
  t.start();
  while (!condition() && t.elapsed() < timeout_ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  return condition();
}

// Reads the file's bytes unchanged. A file that cannot be opened gives an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class DownloadStorage : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    portal_ =
        new test::TestPortal(test::PortalOptions{.pages = {{"index.html", "<!doctype html><p>Portal"}}, .http = true});
    fw::App& a = app();
    fw::WindowOptions w;
    w.label = "main";
    fw::Window* window = a.create_window(w);
    fw::WebViewOptions v;
    v.label = "main";
    v.url = QUrl(QString::fromStdString("http://127.0.0.1:" + std::to_string(portal_->http_port()) + "/"));
    view_ = window->add_webview(v, QRect(0, 0, 800, 600));
    downloads::attach_download_handler(a, *view_);
    // Static so the capture-less slot can set it. A failed ASSERT here only returns from
    // SetUpTestSuite.
    static bool loaded = false;
    QObject::connect(view_, &fw::WebView::loaded, [](bool ok) { loaded = ok; });
    ASSERT_TRUE(pump_until([] { return loaded; }));
    // Collects the detail of each kova:download event in window.__downloads, which events() reads
    // back.
    js("(() => { window.__downloads = []; addEventListener('kova:download', e => __downloads.push(e.detail));"
       " return true; })()");
  }
  static void TearDownTestSuite() {
    delete portal_;
    portal_ = nullptr;
  }

  // Starts each test with a fresh record and an empty event list. The first two tests click names
  // containing "name=fetch-me". plain.bin does not contain it.
  void SetUp() override {
    storage() = Storage{};
    storage().part = home().path() / "storage" / "backups" / "fetched.part";
    storage().final_place = home().path() / "storage" / "backups" / "fetched";
    storage().wanted = "name=fetch-me";
    js("(window.__downloads = [], true)");
  }

  // Runs a script in the page and answers JSON.stringify of its value.
  static std::string js(const std::string& script) {
    // runJavaScript delivers its result through the event loop, so the loop is pumped for up to 10
    // s. With no result by then, js answers an empty string.
    std::optional<std::string> result;
    view_->page()->runJavaScript(QString::fromStdString("JSON.stringify(" + script + ")"),
                                 [&result](const QVariant& v) { result = v.toString().toStdString(); });
    pump_until([&result] { return result.has_value(); }, 10000);
    return result.value_or("");
  }

  static fw::Json events() { return fw::Json::parse(js("__downloads")); }

  // Clicks a temporary link with a download attribute pointing at the portal's download route. The
  // tests expect `size` to set the byte count and `name` to set the file name.
  static void click(const std::string& query) {
    js("(() => { const a = document.createElement('a'); a.href = '/__kova/download?" + query +
       "'; a.download = ''; document.body.appendChild(a); a.click(); a.remove(); return true; })()");
  }

  static test::TestPortal* portal_;
  static fw::WebView* view_;
};

test::TestPortal* DownloadStorage::portal_ = nullptr;
fw::WebView* DownloadStorage::view_ = nullptr;

TEST_F(DownloadStorage, AFetchsDownloadGoesWhereTheFetchSaysAndItsCompletionIsLeftToIt) {
  // The fetch's folder must exist before the click, because the download is written there.
  fs::create_directories(storage().part.parent_path());
  click("size=2000&name=fetch-me.bin");
  ASSERT_TRUE(pump_until([] { return !storage().ended.empty(); }));
  ASSERT_EQ(storage().started.size(), 1u);
  EXPECT_NE(storage().started[0].first.find("/__kova/download?size=2000&name=fetch-me.bin"), std::string::npos);
  const Ended& e = storage().ended[0];
  EXPECT_EQ(e.id, storage().started[0].second);
  EXPECT_TRUE(e.ok);
  EXPECT_EQ(e.error, "");
  EXPECT_EQ(e.end.id, e.id);
  EXPECT_EQ(e.end.view_label, "main");
  // Named after the part file, because that is where the start hook sent the download.
  EXPECT_EQ(e.end.name, "fetched.part");
  EXPECT_EQ(e.end.final_path, storage().final_place);
  EXPECT_EQ(e.end.received, 2000);
  EXPECT_EQ(e.end.total, 2000);
  EXPECT_EQ(read_file(storage().part).size(), 2000u);

  // The page heard of the download under the part file's name, but not of its completion: the
  // fetch reports that once its copy is in place, and records the finished path itself.
  pump_until([] { return false; }, 300);
  const fw::Json seen = events();
  ASSERT_FALSE(seen.empty());
  for (const fw::Json& d : seen) {
    EXPECT_EQ(d["name"], "fetched.part");
    EXPECT_NE(d["state"], "completed");
  }
  // Nothing is recorded as finished until the fetch records it itself.
  EXPECT_FALSE(downloads::finished_download(e.id).has_value());

  // Its finishing reports through the same event, from any thread.
  downloads::record_finished_download(e.id, storage().final_place);
  // Emitted from another thread and joined, then the loop is pumped until the page hears it.
  std::thread([&] {
    downloads::emit_download_event(app(), "main", e.id, e.end.name, e.end.received, e.end.total, "completed");
  }).join();
  ASSERT_TRUE(pump_until([] { return events().back()["state"] == "completed"; }));
  EXPECT_EQ(events().back()["openable"], true);
}

TEST_F(DownloadStorage, ACancelledFetchIsToldCancelledAndThePageHearsIt) {
  fs::create_directories(storage().part.parent_path());
  // A large download with a rate limit, so it is still running when the cancel arrives.
  click("size=3000000&rate=200000&name=fetch-me.bin");
  ASSERT_TRUE(pump_until([] { return storage().fetch_id.has_value(); }));
  ASSERT_TRUE(pump_until([] { return !events().empty(); }));
  // Cancelled only after the page has heard of the download, so the download is under way.
  downloads::control_download(app(), *storage().fetch_id, "cancel");
  ASSERT_TRUE(pump_until([] { return !storage().ended.empty(); }));
  EXPECT_FALSE(storage().ended[0].ok);
  EXPECT_EQ(storage().ended[0].error, "Cancelled.");
  EXPECT_EQ(storage().ended[0].end.final_path, storage().final_place);
  ASSERT_TRUE(pump_until([] { return events().back()["state"] == "cancelled"; }));
  // Fewer bytes than the total shows that the download ended part-way.
  EXPECT_LT(storage().ended[0].end.received, 3000000);
  // Polled, because the part file may be removed after end_storage_download has been called.
  EXPECT_TRUE(pump_until([] { return !fs::exists(storage().part); }));
}

TEST_F(DownloadStorage, AnOrdinaryDownloadIsEndedWithoutAFetchAndReportsItsCompletion) {
  // plain.bin does not contain `wanted`, so the start hook returns nullopt. The download still
  // reaches end_storage_download, but with no final path, and it finishes under HOME/Downloads.
  click("size=10&name=plain.bin");
  ASSERT_TRUE(pump_until([] { return !storage().ended.empty(); }));
  const Ended& e = storage().ended[0];
  EXPECT_TRUE(e.ok);
  EXPECT_FALSE(e.end.final_path.has_value());
  EXPECT_EQ(e.end.name, "plain.bin");
  ASSERT_TRUE(pump_until([] { return events().back()["state"] == "completed"; }));
  EXPECT_EQ(downloads::finished_download(e.id), home().path() / "Downloads" / "plain.bin");
}

}  // namespace
}  // namespace kova
