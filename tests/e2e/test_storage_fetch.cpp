// Storage fetches through the real kova: the portal page asks for a copy of one of the test
// portal's files, the file comes through web view "main" as a download, and the copy lands in the
// storage folder of the program's temporary HOME: a backup with its time, repository archives
// right and wrong or in another format, an archive whose top folder is a link, urls with dot
// segments, a cancel (and the listing while the download runs), a download cut off, one that never
// starts (the start watchdog on a scaled clock), two fetches of one name under two urls, a link
// left at the name the engine writes the part file under.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/cdp.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/kova_e2e.hpp"
#include "support/temp_folder.hpp"

namespace kova::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The names in the folder that begin with prefix, joined by blanks.
std::string names_in(const fs::path& folder, const std::string& prefix) {
  std::string names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) == 0) names += name + " ";
  }
  return names;
}

const std::string kOrigin = portal_origin();

class StorageFetchTest : public DirectPortalTest {
 protected:
  void start(Env env = {}) {
    launch_kova({.portal = {.pages = {{"index.html", "<!doctype html><title>Home</title>"}}}, .env = std::move(env)});
    open_portal();
    main_->evaluate(
        "(() => { window.__downloads = []; window.__fetches = {};"
        " addEventListener('kova:download', e => __downloads.push(e.detail)); return true; })()");
  }

  // Starts a fetch and keeps its answer under key: {"ok": value} or {"error": sentence}.
  void begin_fetch(const std::string& key, const json& request) {
    main_->evaluate("(() => { __fetches[" + json(key).dump() + "] = __FW__.core.invoke('storage_fetch', {request: " +
                    request.dump() + "}).then(v => ({ok: v}), e => ({error: String(e)})); return true; })()");
  }
  json answer(const std::string& key) { return main_->evaluate("__fetches[" + json(key).dump() + "]"); }
  json fetch(const json& request) {
    begin_fetch("one", request);
    return answer("one");
  }
  // A call from the portal page in web view "main".
  json invoke(const std::string& command, const json& args) { return test::invoke(*main_, command, args); }

  // A .tar.gz of the folder tree built by make (in a fresh folder), served by the portal at path.
  template <class Make>
  void serve_archive(const std::string& path, Make make) {
    const TempFolder source;
    make(source.path());
    const TempFolder out;
    const fs::path archive = out.path() / "a.tar.gz";
    const std::string command = "tar -C '" + source.path().string() + "' -czf '" + archive.string() + "' .";
    ASSERT_EQ(std::system(command.c_str()), 0);
    portal_->write_page(path, read_text(archive));
  }
  static void working_copy(const fs::path& folder, const std::string& marker) {
    write_text(folder / ".git" / "HEAD", "ref: refs/heads/main\n");
    write_text(folder / "README", marker);
  }

  fs::path storage() const { return app_->home() / "storage"; }
};

TEST_F(StorageFetchTest, ABackupLandsWithItsTimeAndIsReportedOnceInPlace) {
  start();
  // A name with a space and a non-ASCII letter: the page's url and the engine's address compare.
  portal_->write_page("files/night backup ä.sql", "CREATE TABLE t;\n");
  write_text(storage() / "backups" / "db.sql", "older copy");
  const json result = fetch({{"kind", "backup"},
                             {"name", "db.sql"},
                             {"url", kOrigin + "/files/night backup ä.sql"},
                             {"modifiedMs", 1700000000123.0}});
  ASSERT_EQ(result, json({{"ok", nullptr}}));
  EXPECT_EQ(read_text(storage() / "backups" / "db.sql"), "CREATE TABLE t;\n");
  EXPECT_FALSE(fs::exists(storage() / "backups" / "db.sql.part"));
  const json listing = invoke("storage_list", json::object());
  ASSERT_EQ(listing["ok"]["backups"].size(), 1u) << listing.dump();
  EXPECT_EQ(listing["ok"]["backups"][0]["modified"], "2023-11-14T22:13:20Z");
  // The page heard "completed" with the copy openable, and the path is the final one.
  main_->wait_for("__downloads.some(d => d.state === 'completed' && d.openable)");
  const json completed = main_->evaluate("__downloads.find(d => d.state === 'completed')");
  EXPECT_EQ(completed["name"], "db.sql.part");
  const json path = invoke("download_path", {{"id", completed["id"]}});
  EXPECT_EQ(path, json({{"ok", (storage() / "backups" / "db.sql").string()}}));
}

// The engine writes a download under its target's name plus ".download": a link left there
// (dangling, as a crashed run or a planted link leaves it) is not written through, and the
// backup lands as a file of its own.
TEST_F(StorageFetchTest, ALinkAtThePartFilesInProgressNameIsNotWrittenThrough) {
  start();
  portal_->write_page("files/db.sql", "CREATE TABLE t;\n");
  const fs::path outside = app_->dir() / "outside";
  fs::create_directories(outside);
  fs::create_directories(storage() / "backups");
  fs::create_symlink(outside / "created.sql", storage() / "backups" / "db.sql.part.download");
  ASSERT_EQ(fetch({{"kind", "backup"}, {"name", "db.sql"}, {"url", kOrigin + "/files/db.sql"}}),
            json({{"ok", nullptr}}));
  EXPECT_EQ(fs::symlink_status(storage() / "backups" / "db.sql").type(), fs::file_type::regular);
  EXPECT_EQ(read_text(storage() / "backups" / "db.sql"), "CREATE TABLE t;\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(outside / "created.sql")));
  EXPECT_EQ(names_in(storage() / "backups", ""), "db.sql ");
}

TEST_F(StorageFetchTest, RepositoryArchivesRightAndWrong) {
  start();
  working_copy(storage() / "repos" / "proj", "kept");
  serve_archive("r/wrong.tar.gz", [](const fs::path& s) { working_copy(s / "other", "wrong"); });
  serve_archive("r/right.tar.gz", [](const fs::path& s) { working_copy(s / "proj", "fresh"); });

  EXPECT_EQ(fetch({{"kind", "repo"}, {"name", "proj"}, {"url", kOrigin + "/r/wrong.tar.gz"}}),
            json({{"error", "The archive holds no repo."}}));
  EXPECT_EQ(read_text(storage() / "repos" / "proj" / "README"), "kept");
  main_->wait_for("__downloads.some(d => d.state === 'interrupted' && d.name === 'proj.tar.gz.part')");
  EXPECT_FALSE(fs::exists(storage() / "repos" / ".kova-incoming"));

  EXPECT_EQ(fetch({{"kind", "repo"}, {"name", "proj"}, {"url", kOrigin + "/r/right.tar.gz"}}), json({{"ok", nullptr}}));
  EXPECT_EQ(read_text(storage() / "repos" / "proj" / "README"), "fresh");
  EXPECT_EQ(read_text(storage() / "repos" / ".kova-old" / "proj" / "README"), "kept");
  EXPECT_FALSE(fs::exists(storage() / "repos" / ".kova-incoming"));
  main_->wait_for("__downloads.some(d => d.state === 'completed' && d.name === 'proj.tar.gz.part')");
}

// A repository copy is a gzip-compressed tar: the same working copy as a plain tar or a zip is
// refused before any reader of it runs, and the old copy stays.
TEST_F(StorageFetchTest, ARepositoryCopyInAnotherFormatIsRefused) {
  start();
  working_copy(storage() / "repos" / "proj", "kept");
  const TempFolder source;
  working_copy(source.path() / "proj", "fresh");
  const TempFolder out;
  for (const auto& [name, command] : std::vector<std::pair<std::string, std::string>>{
           {"plain.tar.gz", "tar -cf '" + (out.path() / "plain.tar.gz").string() + "' proj"},
           {"zip.tar.gz", "bsdtar --format zip -cf '" + (out.path() / "zip.tar.gz").string() + "' proj"}}) {
    const std::string in_source = "cd '" + source.path().string() + "' && " + command;
    ASSERT_EQ(std::system(in_source.c_str()), 0) << in_source;
    portal_->write_page("r/" + name, read_text(out.path() / name));
    EXPECT_EQ(fetch({{"kind", "repo"}, {"name", "proj"}, {"url", kOrigin + "/r/" + name}}),
              json({{"error", "Not a gzip-compressed tar archive."}}))
        << name;
    EXPECT_EQ(read_text(storage() / "repos" / "proj" / "README"), "kept") << name;
    EXPECT_FALSE(fs::exists(storage() / "repos" / ".kova-incoming")) << name;
  }
}

// The engine requests a url with its dot segments removed ("x/../", "./", "%2e%2e"): the fetch
// still knows its download, and the copy lands in the storage folder, not in Downloads.
TEST_F(StorageFetchTest, AFetchByAUrlWithDotSegmentsFindsItsDownload) {
  start();
  portal_->write_page("files/dots.sql", "dots\n");
  serve_archive("r/right.tar.gz", [](const fs::path& s) { working_copy(s / "proj", "fresh"); });
  EXPECT_EQ(fetch({{"kind", "backup"}, {"name", "dots.sql"}, {"url", kOrigin + "/x/../files/./dots.sql"}}),
            json({{"ok", nullptr}}));
  EXPECT_EQ(read_text(storage() / "backups" / "dots.sql"), "dots\n");
  EXPECT_EQ(fetch({{"kind", "repo"}, {"name", "proj"}, {"url", kOrigin + "/r/a/b/%2e%2e/.%2E/right.tar.gz"}}),
            json({{"ok", nullptr}}));
  EXPECT_EQ(read_text(storage() / "repos" / "proj" / "README"), "fresh");
  EXPECT_EQ(names_in(app_->home() / "Downloads", ""), "");
}

TEST_F(StorageFetchTest, AnArchiveWhoseTopFolderIsALinkHoldsNoRepo) {
  start();
  const TempFolder outside;
  working_copy(outside.path(), "outside");
  serve_archive("r/link.tar.gz", [&](const fs::path& s) { fs::create_directory_symlink(outside.path(), s / "proj"); });
  EXPECT_EQ(fetch({{"kind", "repo"}, {"name", "proj"}, {"url", kOrigin + "/r/link.tar.gz"}}),
            json({{"error", "The archive holds no repo."}}));
  EXPECT_FALSE(fs::exists(storage() / "repos" / "proj"));
  EXPECT_EQ(read_text(outside.path() / "README"), "outside");
  EXPECT_TRUE(fs::exists(outside.path() / ".git" / "HEAD"));
}

TEST_F(StorageFetchTest, ACancelAndACutOffDownloadLeaveNoPartFile) {
  start();
  begin_fetch(
      "slow",
      {{"kind", "backup"}, {"name", "big"}, {"url", kOrigin + "/__kova/download?size=50000000&rate=200000&name=big"}});
  main_->wait_for("__downloads.some(d => d.name === 'big.part')", 60s);
  // The engine writes beside the part file until the download completes, under a name of its
  // own; the listing shows neither, only the backups that are there.
  EXPECT_TRUE(eventually([&] { return names_in(storage() / "backups", "big") == "big.part.download "; }))
      << names_in(storage() / "backups", "big");
  write_text(storage() / "backups" / "kept.sql", "kept");
  const json listing = invoke("storage_list", json::object());
  ASSERT_EQ(listing["ok"]["backups"].size(), 1u) << listing.dump();
  EXPECT_EQ(listing["ok"]["backups"][0]["name"], "kept.sql");
  // A second fetch of the same name under another url would share the part file.
  EXPECT_EQ(fetch({{"kind", "backup"}, {"name", "big"}, {"url", kOrigin + "/other"}}),
            json({{"error", "Already downloading."}}));
  const json id = main_->evaluate("__downloads.find(d => d.name === 'big.part').id");
  EXPECT_EQ(invoke("download_control", {{"id", id}, {"action", "cancel"}}), json({{"ok", nullptr}}));
  EXPECT_EQ(answer("slow"), json({{"error", "Cancelled."}}));
  EXPECT_TRUE(eventually([&] { return names_in(storage() / "backups", "big").empty(); }))
      << names_in(storage() / "backups", "big");

  EXPECT_EQ(
      fetch({{"kind", "backup"}, {"name", "cut"}, {"url", kOrigin + "/__kova/download?size=200000&cut=5000&name=cut"}}),
      json({{"error", "The download failed."}}));
  EXPECT_TRUE(eventually([&] { return names_in(storage() / "backups", "cut").empty(); }))
      << names_in(storage() / "backups", "cut");
}

TEST_F(StorageFetchTest, AFetchWhoseDownloadNeverStartsIsAnsweredByTheWatchdog) {
  start({{"KOVA_TEST_TIME_SCALE", "0.05"}});  // 3 s in place of 60 s
  portal_->write_page("files/never.sql", "never");
  // This page swallows link clicks, so no download starts.
  main_->evaluate("HTMLAnchorElement.prototype.click = function () {}; true");
  EXPECT_EQ(fetch({{"kind", "backup"}, {"name", "never.sql"}, {"url", kOrigin + "/files/never.sql"}}),
            json({{"error", "The download didn't start."}}));
  EXPECT_FALSE(fs::exists(storage() / "backups" / "never.sql.part"));
  // The url is free again.
  main_->evaluate("delete HTMLAnchorElement.prototype.click; true");
  EXPECT_EQ(fetch({{"kind", "backup"}, {"name", "never.sql"}, {"url", kOrigin + "/files/never.sql"}}),
            json({{"ok", nullptr}}));
  EXPECT_EQ(read_text(storage() / "backups" / "never.sql"), "never");
}

TEST_F(StorageFetchTest, BadRequestsAreRefusedWithTheirSentences) {
  start();
  EXPECT_EQ(fetch(5), json({{"error", "Unknown copy."}}));
  EXPECT_EQ(fetch({{"kind", "backup"}, {"name", "../x"}, {"url", kOrigin + "/x"}}),
            json({{"error", "Not a file name."}}));
  EXPECT_EQ(fetch({{"kind", "backup"}, {"name", "x"}, {"url", "https://example.org/x"}}),
            json({{"error", "Only kova's own files."}}));
  // No request at all: the framework's own message, naming the key.
  const json missing = invoke("storage_fetch", json::object());
  ASSERT_TRUE(missing.contains("error")) << missing.dump();
  EXPECT_NE(missing["error"].get<std::string>().find("request"), std::string::npos) << missing.dump();
  EXPECT_FALSE(fs::exists(storage() / "backups"));
}

}  // namespace
}  // namespace kova::test
