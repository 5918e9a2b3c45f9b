// Downloads of the portal's web views in the real kova, from the HTTPS test portal: the ids and
// the 'kova:download' events each page gets, with and without a length, pause and resume of a
// throttled download, a download cut off with nothing to resume from, a cancelled one, a web tab
// closed while its download runs, a file name full of characters that need escaping; the
// download commands with a recording opener (also the default program for text files in the
// temporary XDG folders) and a fake file manager on the test bus; and ssh_install called by the
// portal page.
//
// As in the tab tests, the engine reaches the portal directly (--no-proxy-server, the portal's
// name mapped to the test portal) and web view "main" is sent from the setup page to the portal.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "support/cdp.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/kova_e2e.hpp"
#include "support/session.hpp"
#include "support/temp_folder.hpp"

namespace kova::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

std::string page(const std::string& title) {
  return "<!doctype html><meta charset=\"utf-8\"><title>" + title +
         "</title><style>body { background: #fff; color: #000; font: 16px sans-serif }</style><p>" + title;
}

// True when the condition holds at every look during the whole period.
template <class F>
bool holds_for(F condition, std::chrono::milliseconds period) {
  const auto end = std::chrono::steady_clock::now() + period;
  while (std::chrono::steady_clock::now() < end) {
    if (!condition()) return false;
    std::this_thread::sleep_for(100ms);
  }
  return condition();
}

// The bytes the test portal's download link answers: "abc...z" repeated.
std::string portal_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 26);
  return bytes;
}

std::vector<json> json_lines(const fs::path& path) {
  std::vector<json> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(json::parse(line));
  return out;
}

std::set<std::string> entries(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) names.insert(entry.path().filename().string());
  return names;
}

// The files under `folder` (at any depth) whose name is `name`.
std::vector<fs::path> found_under(const fs::path& folder, const std::string& name) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->path().filename() == name) found.push_back(it->path());
  return found;
}

std::string query_value(const std::string& text) {
  std::string out;
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

class DownloadsTest : public DirectPortalTest {
 protected:
  // Further environment for kova, made before it starts.
  virtual Env more_env() { return {}; }

  void SetUp() override {
    const char* path = std::getenv("PATH");
    Env env = more_env();
    env["PATH"] = std::string(KOVA_OPENER_DIR) + ":" + (path ? path : "/usr/bin:/bin");
    // The portal's name and one other sub-domain of it, for a frame of another origin.
    make_kova({.portal = {.pages = {{"index.html", page("Home")}, {"workspace.html", page("Workspace")}}},
               .env = env,
               .subdomains = {"other"}});
    fs::create_symlink("workspace.html", portal_->root_dir() / "workspace");
    opener_log_ = app_->dir() / "opener.log";
    // The launcher passes its own environment on; the opener finds its log through it.
    setenv("KOVA_OPENER_LOG", opener_log_.c_str(), 1);
    // The recording opener is also the default program for text files in the temporary XDG
    // folders; nothing handles other files there.
    write_text(app_->data_home() / "applications" / "kova-test-text.desktop",
               "[Desktop Entry]\nType=Application\nName=Test text viewer\nExec=" + std::string(KOVA_OPENER_DIR) +
                   "/xdg-open %f\nMimeType=text/plain;\n");
    write_text(app_->config_home() / "mimeapps.list", "[Default Applications]\ntext/plain=kova-test-text.desktop\n");
    start_kova();
    attach_strip();
    open_portal();
    listen(*main_);
  }

  fs::path downloads() const { return app_->home() / "Downloads"; }

  // The page keeps every 'kova:download' detail it gets.
  static void listen(CdpClient& page) {
    page.evaluate(
        "(() => { window.__downloads = [];"
        " const shown = document.body.appendChild(document.createElement('pre'));"
        " addEventListener('kova:download', e => { __downloads.push(e.detail); const d = e.detail;"
        " let row = document.getElementById('download-' + d.id);"
        " if (!row) { row = shown.appendChild(document.createElement('div')); row.id = 'download-' + d.id; }"
        " row.textContent = d.id + '  ' + d.name + '  ' + d.state + '  ' + d.received + ' / ' + d.total; });"
        " return true; })()");
  }

  // The page clicks a download link of the test portal, as a portal page does.
  static void start_download(CdpClient& page, const std::string& query) {
    page.evaluate(
        "(() => { const a = document.createElement('a'); a.href = " + json("/__kova/download?" + query).dump() +
        "; a.download = ''; document.body.appendChild(a); a.click(); a.remove(); return true; })()");
  }

  static json events(CdpClient& page) { return page.evaluate("__downloads"); }

  // Download `id` of the page, started when the download folder held `before`, completed as the
  // one new file `name` holding `bytes`: its events and download_path name that file, and no file
  // of that name was written anywhere else under kova's temporary folder (its HOME, and the
  // folder above it).
  void expect_landed(CdpClient& page, std::uint64_t id, const std::set<std::string>& before, const std::string& name,
                     const std::string& bytes, const std::string& how) {
    const std::string ended = "__downloads.find(d => d.id === " + std::to_string(id) +
                              " && ['completed', 'interrupted', 'cancelled'].includes(d.state))";
    ASSERT_NO_THROW(page.wait_for(ended, 30s)) << how << "\n" << events(page).dump();
    ASSERT_EQ(page.evaluate(ended + ".state"), "completed") << how;
    std::set<std::string> added;
    for (const std::string& e : entries(downloads()))
      if (!before.count(e)) added.insert(e);
    EXPECT_EQ(added, std::set<std::string>{name}) << how;
    EXPECT_EQ(fs::symlink_status(downloads() / name).type(), fs::file_type::regular) << how;
    EXPECT_EQ(read_text(downloads() / name), bytes) << how;
    for (const json& e : events(page)) {
      if (e["id"] == id) {
        EXPECT_EQ(e["name"], name) << how;
      }
    }
    EXPECT_EQ(invoke(page, "download_path", {{"id", id}}), json({{"ok", (downloads() / name).string()}})) << how;
    for (const fs::path& p : found_under(app_->dir(), name)) {
      EXPECT_EQ(p.parent_path(), downloads()) << how << ": also at " << p;
    }
  }

  static void wait_state(CdpClient& page, std::uint64_t id, const std::string& state,
                         std::chrono::milliseconds timeout = 30s) {
    page.wait_for(
        "__downloads.some(d => d.id === " + std::to_string(id) + " && d.state === " + json(state).dump() + ")",
        timeout);
  }

  CdpClient open_workspace_tab(std::string& label) {
    const json answer = invoke(*main_, "tab_open", {{"path", "/workspace"}, {"title", "Workspace"}});
    EXPECT_TRUE(answer.contains("ok")) << answer.dump();
    label = answer.value("ok", "");
    CdpClient tab = app_->attach(url_contains(origin() + "/workspace"));
    tab.wait_for("document.readyState === 'complete' && typeof window.__FW__ === 'object'");
    listen(tab);
    return tab;
  }

  fs::path opener_log_;
};

TEST_F(DownloadsTest, DownloadsInMainAndATabGetConsecutiveIdsAndReportIntoTheirOwnViews) {
  std::string label;
  CdpClient tab = open_workspace_tab(label);

  start_download(*main_, "size=5000&name=one.bin");
  wait_state(*main_, 1, "completed");
  start_download(tab, "size=7000&length=0&name=two.bin");
  wait_state(tab, 2, "completed");

  const json in_main = events(*main_);
  const json in_tab = events(tab);
  ASSERT_FALSE(in_main.empty());
  ASSERT_FALSE(in_tab.empty());
  for (const json& e : in_main) EXPECT_EQ(e["id"], 1) << e.dump();
  for (const json& e : in_tab) EXPECT_EQ(e["id"], 2) << e.dump();

  // With a length: the total from the start; the last event says where the file is.
  EXPECT_EQ(in_main.front()["state"], "progressing");
  EXPECT_EQ(in_main.front()["name"], "one.bin");
  EXPECT_EQ(in_main.back(), json::parse(R"({"folder":true,"id":1,"name":"one.bin","openable":true,)"
                                        R"("received":5000,"state":"completed","total":5000})"));
  // Without a length: no total until the end, the bytes still counted.
  for (std::size_t i = 0; i + 1 < in_tab.size(); ++i) EXPECT_TRUE(in_tab[i]["total"].is_null()) << in_tab.dump();
  EXPECT_EQ(in_tab.back()["received"], 7000);
  EXPECT_TRUE(in_tab.back()["total"].is_null() || in_tab.back()["total"] == 7000) << in_tab.dump();
  EXPECT_EQ(in_tab.back()["openable"], true);

  EXPECT_EQ(read_text(downloads() / "one.bin").size(), 5000u);
  EXPECT_EQ(read_text(downloads() / "two.bin").size(), 7000u);
  EXPECT_EQ(invoke(*main_, "download_path", {{"id", 1}}), json({{"ok", (downloads() / "one.bin").string()}}));
  EXPECT_EQ(invoke(tab, "download_path", {{"id", 2}}), json({{"ok", (downloads() / "two.bin").string()}}));
  EXPECT_EQ(invoke(*main_, "download_path", {{"id", 3}}), json({{"error", "Not a finished download"}}));
}

TEST_F(DownloadsTest, AThrottledDownloadPausesAndResumesWithNoProgressWhilePaused) {
  EXPECT_EQ(invoke(*main_, "download_control", {{"id", 1}, {"action", "Pause"}}), json({{"error", "Unknown action"}}));
  EXPECT_EQ(invoke(*main_, "download_control", {{"id", 1}, {"action", "stop"}}), json({{"error", "Unknown action"}}));
  EXPECT_EQ(invoke(*main_, "download_control", {{"id", 99}, {"action", "pause"}}), json({{"ok", nullptr}}));

  start_download(*main_, "size=600000&rate=100000&name=slow.bin");
  main_->wait_for("__downloads.some(d => d.state === 'progressing' && d.received > 0)", 20s);
  EXPECT_EQ(invoke(*main_, "download_control", {{"id", 1}, {"action", "pause"}}), json({{"ok", nullptr}}));
  wait_state(*main_, 1, "paused", 30s);
  const auto paused_at = events(*main_).size();
  const auto only_paused_since = [&] {
    const json all = events(*main_);
    for (std::size_t i = paused_at; i < all.size(); ++i)
      if (all[i]["state"] != "paused") return false;
    return true;
  };
  EXPECT_TRUE(holds_for(only_paused_since, 1500ms)) << events(*main_).dump();
  const json last_paused = events(*main_).back();

  EXPECT_EQ(invoke(*main_, "download_control", {{"id", 1}, {"action", "resume"}}), json({{"ok", nullptr}}));
  main_->wait_for("__downloads.slice(" + std::to_string(paused_at) + ").some(d => d.state === 'progressing')");
  wait_state(*main_, 1, "completed", 30s);
  const json done = events(*main_).back();
  EXPECT_EQ(done["received"], 600000);
  EXPECT_GE(done["received"].get<std::int64_t>(), last_paused["received"].get<std::int64_t>());
  EXPECT_EQ(read_text(downloads() / "slow.bin").size(), 600000u);
  // A finished download is no longer steered: nothing happens, nothing is reported.
  const auto count = events(*main_).size();
  EXPECT_EQ(invoke(*main_, "download_control", {{"id", 1}, {"action", "cancel"}}), json({{"ok", nullptr}}));
  EXPECT_TRUE(holds_for([&] { return events(*main_).size() == count; }, 500ms));
  EXPECT_EQ(read_text(downloads() / "slow.bin").size(), 600000u);
}

TEST_F(DownloadsTest, ADownloadCutOffWithNothingToResumeFromIsInterrupted) {
  start_download(*main_, "size=300000&cut=100000&name=cut.bin");
  wait_state(*main_, 1, "interrupted", 60s);
  const json last = events(*main_).back();
  EXPECT_EQ(last["state"], "interrupted");
  EXPECT_EQ(last["openable"], false);
  EXPECT_EQ(last["total"], 300000);
  EXPECT_EQ(invoke(*main_, "download_path", {{"id", 1}}), json({{"error", "Not a finished download"}}));
  // However often the engine tried again by itself, it stayed one download with one id.
  for (const json& e : events(*main_)) EXPECT_EQ(e["id"], 1) << e.dump();
  // Nothing half-done is left behind.
  EXPECT_TRUE(eventually([&] { return entries(downloads()).empty(); })) << *entries(downloads()).begin();
}

TEST_F(DownloadsTest, ACancelledDownloadReportsCancelledAndLeavesNoFile) {
  start_download(*main_, "size=3000000&rate=200000&name=big.bin");
  main_->wait_for("__downloads.some(d => d.state === 'progressing' && d.received > 0)", 20s);
  EXPECT_EQ(invoke(*main_, "download_control", {{"id", 1}, {"action", "cancel"}}), json({{"ok", nullptr}}));
  wait_state(*main_, 1, "cancelled", 30s);
  const auto count = events(*main_).size();
  EXPECT_EQ(events(*main_).back()["state"], "cancelled");
  EXPECT_EQ(invoke(*main_, "download_path", {{"id", 1}}), json({{"error", "Not a finished download"}}));
  EXPECT_TRUE(eventually([&] { return entries(downloads()).empty(); }));
  EXPECT_TRUE(holds_for([&] { return events(*main_).size() == count; }, 500ms)) << events(*main_).dump();
}

TEST_F(DownloadsTest, ATabClosedDuringItsDownloadGetsNothingAndTheDownloadFinishes) {
  std::string label;
  CdpClient tab = open_workspace_tab(label);
  start_download(tab, "size=400000&rate=100000&name=orphan.bin");
  tab.wait_for("__downloads.length > 0", 20s);
  EXPECT_EQ(invoke(*strip_, "tab_close", {{"id", label}}).dump(), json({{"ok", nullptr}}).dump());
  EXPECT_TRUE(eventually([&] { return read_text(downloads() / "orphan.bin").size() == 400000u; }, 30s));
  EXPECT_TRUE(eventually([&] {
    return invoke(*main_, "download_path", {{"id", 1}}) == json({{"ok", (downloads() / "orphan.bin").string()}});
  }));
  EXPECT_TRUE(app_->running());
  EXPECT_EQ(events(*main_), json::array());
}

TEST_F(DownloadsTest, ANameFullOfCharactersThatNeedEscapingIsTheFilesNameOnDisk) {
  const std::string name = "it's \"$HOME\" `x` \\ caf\xC3\xA9 a\xE2\x80\xA8z.txt";
  start_download(*main_, "size=10&name=" + query_value(name));
  main_->wait_for("__downloads.some(d => d.state === 'completed')", 20s);
  const json last = events(*main_).back();
  const std::set<std::string> on_disk = entries(downloads());
  ASSERT_EQ(on_disk.size(), 1u);
  EXPECT_EQ(last["name"].get<std::string>(), *on_disk.begin());
  EXPECT_NE(last["name"].get<std::string>().find("$"), std::string::npos);
  EXPECT_NE(last["name"].get<std::string>().find("`x`"), std::string::npos);
  EXPECT_NE(last["name"].get<std::string>().find("caf\xC3\xA9"), std::string::npos);
  EXPECT_EQ(invoke(*main_, "download_path", {{"id", last["id"]}}),
            json({{"ok", (downloads() / *on_disk.begin()).string()}}));
}

// Names that a page (a link's download attribute) or the server (Content-Disposition) proposes,
// climbing out of the download folder or naming a path of their own, from web view "main", a web
// tab and a frame of another origin that clicks its own link unasked: the file is written inside
// the download folder under its plain name, never over a file already there, and the events and
// download_path name the file as it is.
TEST_F(DownloadsTest, EveryDownloadIsWrittenInsideTheDownloadFolder) {
  const fs::path autostart = app_->config_home() / "autostart";
  fs::create_directories(downloads());
  std::ofstream(downloads() / "taken.bin") << "mine";
  portal_->write_page("files/plain.bin", "0123456789");
  // A page of another origin that, once loaded, clicks a download link of its own.
  portal_->write_page("frame.html",
                      "<!doctype html><script>const a = document.createElement('a');"
                      " a.href = '/__kova/download?size=10&name=' +"
                      " encodeURIComponent(new URLSearchParams(location.search).get('name'));"
                      " a.download = ''; document.documentElement.appendChild(a); a.click();</script>");
  std::string label;
  CdpClient tab = open_workspace_tab(label);

  const auto by_header = [](const std::string& name) {
    return "(() => { const a = document.createElement('a'); a.href = '/__kova/download?size=10&name=' + "
           "encodeURIComponent(" +
           json(name).dump() +
           "); a.download = ''; document.body.appendChild(a); a.click(); a.remove(); return true; })()";
  };
  const auto by_attribute = [](const std::string& name) {
    return "(() => { const a = document.createElement('a'); a.href = '/files/plain.bin'; a.download = " +
           json(name).dump() + "; document.body.appendChild(a); a.click(); a.remove(); return true; })()";
  };
  const auto by_frame = [this](const std::string& name) {
    const std::string src = "https://other." + portal_->domain() + "/frame.html?name=" + query_value(name);
    return "(() => { const f = document.createElement('iframe'); f.src = " + json(src).dump() +
           "; document.body.appendChild(f); return true; })()";
  };
  const std::string header_bytes = portal_bytes(10);
  const std::string attribute_bytes = "0123456789";
  const struct {
    std::string how;
    CdpClient& page;
    std::string script;
    std::string name;  // what the file is called in the download folder
    const std::string& bytes;
  } cases[] = {
      {"header, climbing", *main_, by_header("../../climb.bin"), "climb.bin", header_bytes},
      {"header, absolute", *main_, by_header((autostart / "evil.desktop").string()), "evil.desktop", header_bytes},
      {"attribute, climbing", *main_, by_attribute("../../attr.bin"), "attr.bin", attribute_bytes},
      {"attribute, absolute", tab, by_attribute((autostart / "tab.desktop").string()), "tab.desktop", attribute_bytes},
      {"frame, absolute", *main_, by_frame((autostart / "frame.desktop").string()), "frame.desktop", header_bytes},
      {"header, a name already there", *main_, by_header("../Downloads/taken.bin"), "taken (1).bin", header_bytes},
      // The engine resolves ".." against the download folder before kova sees it: its parent,
      // HOME, with a number ("home" is taken in the folder above).
      {"header, the parent folder", tab, by_header(".."), "home (1)", header_bytes},
  };
  std::uint64_t id = 0;
  for (const auto& c : cases) {
    const std::set<std::string> before = entries(downloads());
    c.page.evaluate(c.script);
    expect_landed(c.page, ++id, before, c.name, c.bytes, c.how);
  }
  EXPECT_EQ(read_text(downloads() / "taken.bin"), "mine");
  EXPECT_FALSE(fs::exists(autostart));

  // A name that a running download is about to write is taken as well: the engine creates the
  // file only as the download ends.
  start_download(*main_, "size=300000&rate=100000&name=twice.bin");
  main_->wait_for("__downloads.some(d => d.id === " + std::to_string(id + 1) + " && d.received > 0)", 20s);
  start_download(*main_, "size=10&name=twice.bin");
  wait_state(*main_, id + 2, "completed");
  wait_state(*main_, id + 1, "completed");
  EXPECT_EQ(read_text(downloads() / "twice.bin").size(), 300000u);
  EXPECT_EQ(read_text(downloads() / "twice (1).bin").size(), 10u);
  EXPECT_EQ(invoke(*main_, "download_path", {{"id", id + 2}}),
            json({{"ok", (downloads() / "twice (1).bin").string()}}));
}

// The engine writes a download under its name plus ".download" (or "download" after a final dot)
// and, once finished, renames it to its name over whatever has that name: neither name may be
// another running download's.
TEST_F(DownloadsTest, TwoDownloadsNeverShareAFile) {
  const struct {
    std::string first;
    std::size_t first_size;
    std::string second;
    std::size_t second_size;
    std::string second_gets;
  } cases[] = {
      // The first finishes under the name the second is being written under.
      {"bar.bin.download", 300000, "bar.bin", 600000, "bar (1).bin"},
      {"dot.download", 300000, "dot.", 600000, "dot (1)."},
      // The second would finish under the name the first is being written under.
      {"baz.bin", 600000, "baz.bin.download", 10, "baz.bin (1).download"},
  };
  std::uint64_t id = 0;
  for (const auto& c : cases) {
    const std::set<std::string> before = entries(downloads());
    const std::uint64_t first = ++id;
    const std::uint64_t second = ++id;
    start_download(*main_, "size=" + std::to_string(c.first_size) + "&rate=100000&name=" + query_value(c.first));
    main_->wait_for("__downloads.some(d => d.id === " + std::to_string(first) + " && d.received > 0)", 20s);
    start_download(*main_, "size=" + std::to_string(c.second_size) + "&rate=100000&name=" + query_value(c.second));
    main_->wait_for("__downloads.some(d => d.id === " + std::to_string(second) + ")", 20s);
    // The second started while the first was running.
    ASSERT_EQ(main_->evaluate(
                  "__downloads.findIndex(d => d.id === " + std::to_string(first) +
                  " && d.state !== 'progressing') > __downloads.findIndex(d => d.id === " + std::to_string(second) +
                  ") || !__downloads.some(d => d.id === " + std::to_string(first) + " && d.state !== 'progressing')"),
              true)
        << c.first << " ended too soon: " << events(*main_).dump();
    std::set<std::string> with_second = before;
    with_second.insert(c.second_gets);
    std::set<std::string> with_first = before;
    with_first.insert(c.first);
    wait_state(*main_, first, "completed");
    wait_state(*main_, second, "completed");
    expect_landed(*main_, first, with_second, c.first, portal_bytes(c.first_size), c.first);
    expect_landed(*main_, second, with_first, c.second_gets, portal_bytes(c.second_size), c.second);
  }
}

// A link planted at the name the engine writes a download under before it finishes, dangling or
// not, is neither followed nor replaced: the download takes another name.
TEST_F(DownloadsTest, ALinkAtADownloadsInProgressNameIsLeftAlone) {
  const fs::path outside = app_->dir() / "outside";
  fs::create_directories(outside);
  fs::create_directories(downloads());
  std::ofstream(outside / "kept.bin") << "kept";
  fs::create_symlink(outside / "created.bin", downloads() / "planted.bin.download");
  fs::create_symlink(outside / "kept.bin", downloads() / "live.bin.download");
  const struct { std::string name, gets; } cases[] = {{"planted.bin", "planted (1).bin"}, {"live.bin", "live (1).bin"}};
  std::uint64_t id = 0;
  for (const auto& c : cases) {
    const std::set<std::string> before = entries(downloads());
    start_download(*main_, "size=1000&name=" + c.name);
    expect_landed(*main_, ++id, before, c.gets, portal_bytes(1000), c.name);
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(outside / "created.bin")));
  EXPECT_EQ(read_text(outside / "kept.bin"), "kept");
  EXPECT_EQ(entries(outside), (std::set<std::string>{"kept.bin"}));
  for (const auto& [link, target] :
       {std::pair{"planted.bin.download", "created.bin"}, {"live.bin.download", "kept.bin"}}) {
    ASSERT_TRUE(fs::is_symlink(downloads() / link)) << link;
    EXPECT_EQ(fs::read_symlink(downloads() / link), outside / target);
  }
}

// Names the engine can't write (one that reads as the parent folder, one that is too long with
// ".download" added) are made writable, and direction controls don't get through.
TEST_F(DownloadsTest, NamesTheEngineCantWriteAreMadeWritable) {
  const std::string e_acute = "\xC3\xA9";
  std::string long_stem;
  for (int i = 0; i < 147; ++i) long_stem += e_acute;
  std::string cut_stem;
  for (int i = 0; i < 120; ++i) cut_stem += e_acute;
  const struct {
    std::string proposed, gets;
  } cases[] = {
      {"...", "download"},
      {std::string(246, 'a') + ".txt", std::string(242, 'a') + ".txt"},                         // 250 bytes
      {"x" + long_stem + "y.pdf", "x" + cut_stem + ".pdf"},                                     // 300 bytes
      {"x" + long_stem + "y.pdf", "x" + cut_stem.substr(0, cut_stem.size() - 4) + " (1).pdf"},  // and again
      {"invoice\u202Efdp.exe", "invoice_fdp.exe"},
  };
  std::uint64_t id = 0;
  for (const auto& c : cases) {
    const std::set<std::string> before = entries(downloads());
    start_download(*main_, "size=1000&name=" + query_value(c.proposed));
    expect_landed(*main_, ++id, before, c.gets, portal_bytes(1000), c.proposed);
  }
}

TEST_F(DownloadsTest, OpenAndShowAFinishedDownload) {
  for (const char* cmd : {"download_path", "open_download", "show_download"})
    EXPECT_EQ(invoke(*main_, cmd, {{"id", 5}}), json({{"error", "Not a finished download"}})) << cmd;
  EXPECT_TRUE(invoke(*main_, "open_download", {{"id", "1"}}).value("error", "").find("invalid args `id`") == 0);

  start_download(*main_, "size=10&name=" + query_value("a b.txt"));
  wait_state(*main_, 1, "completed");
  const fs::path file = downloads() / "a b.txt";

  // Opened with the default program: the opener gets the path and starts clean.
  EXPECT_EQ(invoke(*main_, "open_download", {{"id", 1}}), json({{"ok", nullptr}}));
  ASSERT_TRUE(eventually([&] { return json_lines(opener_log_).size() == 1; }));
  const json opened = json_lines(opener_log_)[0];
  EXPECT_EQ(opened["args"], json::array({file.string()}));
  EXPECT_EQ(opened["fds"], json::array({0, 1, 2}));
  EXPECT_EQ(opened["ignored"], "0000000000000000");
  EXPECT_EQ(opened["blocked"], "0000000000000000");

  // No file manager on the bus: the folder is opened instead.
  EXPECT_EQ(invoke(*main_, "show_download", {{"id", 1}}), json({{"ok", nullptr}}));
  ASSERT_TRUE(eventually([&] { return json_lines(opener_log_).size() == 2; }));
  EXPECT_EQ(json_lines(opener_log_)[1]["args"], json::array({downloads().string()}));

  // With one: it is asked to show the file.
  const fs::path fm_log = app_->dir() / "file-manager.log";
  const fs::path fm_out = app_->dir() / "file-manager.out";
  Child file_manager({KOVA_FAKE_FILE_MANAGER, fm_log.string()}, fm_out);
  ASSERT_TRUE(eventually([&] { return read_text(fm_out) == "ready\n"; }));
  EXPECT_EQ(invoke(*main_, "show_download", {{"id", 1}}), json({{"ok", nullptr}}));
  ASSERT_TRUE(eventually([&] { return !read_text(fm_log).empty(); }));
  EXPECT_EQ(read_text(fm_log), "file://" + downloads().string() + "/a%20b.txt\n");

  // The file is gone: open says so; show opens the folder that held it.
  fs::remove(file);
  EXPECT_EQ(invoke(*main_, "open_download", {{"id", 1}}), json({{"error", "The file is gone (moved or deleted)"}}));
  EXPECT_EQ(invoke(*main_, "show_download", {{"id", 1}}), json({{"ok", nullptr}}));
  ASSERT_TRUE(eventually([&] { return json_lines(opener_log_).size() == 3; }));
  EXPECT_EQ(json_lines(opener_log_)[2]["args"], json::array({downloads().string()}));
  EXPECT_EQ(read_text(fm_log), "file://" + downloads().string() + "/a%20b.txt\n");
  EXPECT_EQ(invoke(*main_, "download_path", {{"id", 1}}), json({{"ok", file.string()}}));

  // A file no program handles: the desktop says so.
  start_download(*main_, "size=10&name=blob.kovaunknown");
  wait_state(*main_, 2, "completed");
  std::ofstream(downloads() / "blob.kovaunknown", std::ios::binary | std::ios::trunc) << std::string("\0\1\2\3\xff", 5);
  EXPECT_EQ(invoke(*main_, "open_download", {{"id", 2}}),
            json({{"error", "No application is registered as handling this file"}}));
  EXPECT_EQ(json_lines(opener_log_).size(), 3u);
}

// kova on a session bus of the test's own, where the file manager is not running but can be
// started by the bus when its name is asked for: the only service that bus knows (the test
// desktop's bus configuration, with this one service folder).
class DownloadsWithActivatableFileManager : public DownloadsTest {
 protected:
  Env more_env() override {
    const fs::path services = bus_dir_.path() / "services";
    fs::create_directories(services);
    std::ofstream(services / "org.freedesktop.FileManager1.service")
        << "[D-BUS Service]\nName=org.freedesktop.FileManager1\nExec=" << KOVA_FAKE_FILE_MANAGER << " "
        << log_path().string() << "\n";
    std::ofstream(bus_dir_.path() / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><include>" KOVA_SOURCE_DIR "/scripts/session-bus.conf</include><servicedir>"
        << services.string() << "</servicedir></busconfig>\n";
    const fs::path address_file = bus_dir_.path() / "address";
    bus_ = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/dbus-daemon", "--nofork", "--print-address=1",
                                                            "--config-file=" + (bus_dir_.path() / "bus.conf").string()},
                                   address_file);
    EXPECT_TRUE(eventually([&] { return read_text(address_file).find('\n') != std::string::npos; }));
    std::string address = read_text(address_file);
    address.erase(address.find('\n'));
    return {{"DBUS_SESSION_BUS_ADDRESS", address}};
  }

  fs::path log_path() const { return bus_dir_.path() / "file-manager.log"; }

  TempFolder bus_dir_{"kova-bus"};
  std::unique_ptr<Child> bus_;
};

TEST_F(DownloadsWithActivatableFileManager, ShowStartsTheFileManagerThroughTheBus) {
  start_download(*main_, "size=10&name=shown.txt");
  wait_state(*main_, 1, "completed");
  EXPECT_EQ(invoke(*main_, "show_download", {{"id", 1}}), json({{"ok", nullptr}}));
  ASSERT_TRUE(eventually([&] { return !read_text(log_path()).empty(); }));
  EXPECT_EQ(read_text(log_path()), "file://" + downloads().string() + "/shown.txt\n");
  EXPECT_FALSE(fs::exists(opener_log_)) << "the folder was opened as well";
}

TEST_F(DownloadsTest, ThePortalInstallsSshKeys) {
  const json keys = json::array({{{"name", "id_portal"}, {"privateKey", "PRIVATE"}, {"publicKey", "ssh-ed25519 AAAA"}},
                                 {{"name", "config"}, {"privateKey", "skipped"}}});
  EXPECT_EQ(
      invoke(*main_, "ssh_install", {{"keys", keys}, {"config", "Host h\n  IdentityFile /home/u/.ssh/id_portal"}}),
      json({{"ok", 1}}));
  const fs::path ssh = app_->home() / ".ssh";
  EXPECT_EQ(read_text(ssh / "id_portal"), "PRIVATE\n");
  EXPECT_EQ(read_text(ssh / "id_portal.pub"), "ssh-ed25519 AAAA\n");
  EXPECT_EQ(read_text(ssh / "config"), "Host h\n  IdentityFile ~/.ssh/id_portal\n");
  EXPECT_EQ(fs::status(ssh / "id_portal").permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_EQ(invoke(*main_, "ssh_install", {{"keys", "x"}}),
            json({{"error", "invalid args `keys` for command `ssh_install`: type must be array, but is string"}}));
  EXPECT_EQ(invoke(*main_, "ssh_install", {{"config", nullptr}}).value("error", ""),
            "invalid args `keys` for command `ssh_install`: command ssh_install missing required key keys");
}

}  // namespace
}  // namespace kova::test
