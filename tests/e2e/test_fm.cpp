// The file manager in the real kova, called by the portal page at the portal's own origin: a
// 20 MiB file written in three raw pieces and read back, compared by hash; listings with names
// that are not UTF-8; the places; opening a file with a fake default program in the temporary
// XDG folders; starting a file with a stand-in for pkexec; and the changes on a FUSE mount that
// refuses rename flags.
//
// The tunnel is not part of these tests: the engine is started with --no-proxy-server and its
// host resolver sends the portal's name to the HTTPS test portal.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "support/cdp.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/kova_e2e.hpp"
#include "support/mounts.hpp"
#include "support/session.hpp"
#include "support/temp_folder.hpp"

namespace kova::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class FmE2E : public DirectPortalTest {
 protected:
  void SetUp() override {
    const char* path = std::getenv("PATH");
    make_kova({.portal = {.pages = {{"index.html",
                                     "<!doctype html><meta charset=\"utf-8\"><title>Files</title><p>Files</p>"}}},
               .env = {{"PATH", fake_bin().string() + ":" + (path ? path : "/usr/bin:/bin")}}});
    // The stand-in for pkexec, and a default program for text files in the temporary XDG folders.
    write_text(fake_bin() / "pkexec",
               "#!/bin/sh\nif [ -e \"$(dirname \"$0\")/refuse\" ]; then exit 126; fi\nexec env -i \"$@\"\n");
    fs::permissions(fake_bin() / "pkexec", fs::perms::owner_all);
    write_text(tools_.path() / "handler.sh",
               "#!/bin/sh\nprintf '%s' \"$1\" > \"" + (tools_.path() / "opened.tmp").string() + "\"\nmv \"" +
                   (tools_.path() / "opened.tmp").string() + "\" \"" + (tools_.path() / "opened").string() + "\"\n");
    fs::permissions(tools_.path() / "handler.sh", fs::perms::owner_all);
    write_text(app_->data_home() / "applications" / "kova-test-viewer.desktop",
               "[Desktop Entry]\nType=Application\nName=Test viewer\nExec=" + (tools_.path() / "handler.sh").string() +
                   " %f\nMimeType=text/plain;\n");
    write_text(app_->config_home() / "mimeapps.list", "[Default Applications]\ntext/plain=kova-test-viewer.desktop\n");
    start_kova();
    open_portal();
  }

  fs::path fake_bin() const { return tools_.path() / "bin"; }
  // A call from the portal page in web view "main".
  json invoke(const std::string& cmd, const json& args) { return test::invoke(*main_, cmd, args); }

  TempFolder tools_{"kova-fm-e2e"};  // the stand-in for pkexec, the default program and its marks
};

TEST_F(FmE2E, ATwentyMebibyteFileCrossesInThreePiecesBothWays) {
  const fs::path target = app_->home() / "big file.bin";
  const std::string script = R"JS((async () => {
    const P = TARGET;
    const size = 20 * 1024 * 1024;
    const all = new Uint8Array(size);
    let x = 12345;
    for (let i = 0; i < size; i++) { x = (Math.imul(x, 1103515245) + 12345) >>> 0; all[i] = x >>> 24; }
    const hex = b => [...new Uint8Array(b)].map(v => v.toString(16).padStart(2, '0')).join('');
    const path = encodeURIComponent(P);
    let off = 0;
    for (const n of [8 << 20, 8 << 20, 4 << 20]) {
      await __FW__.core.invoke('fm_write', all.slice(off, off + n), {headers: {'x-path': path, 'x-offset': String(off)}});
      off += n;
    }
    let repeated = null;
    try {
      await __FW__.core.invoke('fm_write', all.slice(0, 10), {headers: {'x-path': path, 'x-offset': String(8 << 20)}});
    } catch (e) { repeated = String(e); }
    const back = new Uint8Array(size);
    let at = 0;
    for (;;) {
      const piece = new Uint8Array(await __FW__.core.invoke('fm_read', {path: P, offset: at, length: 20000000}));
      if (piece.length === 0) break;
      back.set(piece, at);
      at += piece.length;
    }
    return {written: hex(await crypto.subtle.digest('SHA-256', all)), read: hex(await crypto.subtle.digest('SHA-256', back)),
            readLength: at, repeated};
  })())JS";
  std::string js = script;
  js.replace(js.find("TARGET"), 6, json(target.string()).dump());
  const json answer = main_->evaluate(js, true, std::chrono::seconds(120));
  ASSERT_TRUE(answer.is_object()) << answer.dump();
  const ProgramOutput sum = run_program({"sha256sum", target.string()});
  ASSERT_EQ(sum.status, 0);
  EXPECT_EQ(sum.text.substr(0, 64), answer["written"].get<std::string>());
  EXPECT_EQ(answer["read"], answer["written"]);
  EXPECT_EQ(answer["readLength"], 20 * 1024 * 1024);
  EXPECT_EQ(answer["repeated"], "Out of order.");
  EXPECT_EQ(fs::file_size(target), 20u * 1024 * 1024);
}

TEST_F(FmE2E, ListingsPlacesAndChanges) {
  const fs::path root = app_->home() / "tree";
  write_text(root / "a.txt", "alpha");
  write_text(root / "bad\xFFname", "x");
  const json listed = invoke("fm_list", {{"path", root.string()}});
  ASSERT_TRUE(listed.contains("ok")) << listed.dump();
  std::vector<std::string> names;
  for (const auto& e : listed["ok"]["entries"]) names.push_back(e["name"]);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "bad\xEF\xBF\xBDname"}));

  const json places = invoke("fm_disks", json::object());
  ASSERT_TRUE(places.contains("ok")) << places.dump();
  EXPECT_EQ(places["ok"][0], (json{{"id", "home"}, {"label", "Home"}, {"path", app_->home().string()}}));
  EXPECT_EQ(places["ok"][1], (json{{"id", "/"}, {"label", "/"}, {"path", "/"}}));

  EXPECT_EQ(invoke("fm_copy", {{"paths", {(root / "a.txt").string()}}, {"dest", root.string()}, {"overwrite", false}}),
            (json{{"error", "It's in that folder already."}}));
  EXPECT_EQ(invoke("fm_mkdir", {{"path", (root / "x" / "y").string()}}), (json{{"ok", nullptr}}));
  EXPECT_EQ(
      invoke("fm_copy",
             {{"paths", {(root / "a.txt").string()}}, {"dest", (root / "x" / "y").string()}, {"overwrite", false}}),
      (json{{"ok", nullptr}}));
  EXPECT_EQ(read_text(root / "x" / "y" / "a.txt"), "alpha");
  EXPECT_EQ(invoke("fm_size", {{"path", root.string()}}), (json{{"ok", 11}}));
  EXPECT_EQ(invoke("fm_pack", {{"paths", {(root / "x").string()}}, {"archive", (root / "x.zip").string()}}),
            (json{{"ok", nullptr}}));
  EXPECT_EQ(invoke("fm_unpack", {{"archive", (root / "x.zip").string()}, {"dest", (root / "un").string()}}),
            (json{{"ok", nullptr}}));
  EXPECT_EQ(read_text(root / "un" / "x" / "y" / "a.txt"), "alpha");
  EXPECT_EQ(invoke("fm_remove", {{"paths", {(root / "x").string(), (root / "un").string()}}}), (json{{"ok", nullptr}}));
  EXPECT_FALSE(fs::exists(root / "x"));
  const json negative = invoke("fm_read", {{"path", (root / "a.txt").string()}, {"offset", -1}, {"length", 1}});
  EXPECT_EQ(negative.value("error", "").rfind("invalid args `offset` for command `fm_read`", 0), 0u) << negative.dump();
  EXPECT_EQ(invoke("fm_write", {{"path", "x"}}), (json{{"error", "No bytes."}}));
}

TEST_F(FmE2E, OpensAFileWithTheDefaultProgram) {
  const fs::path doc = app_->home() / "notes" / "read me.txt";
  write_text(doc, "hello");
  EXPECT_EQ(invoke("fm_open", {{"path", doc.parent_path().string()}}), (json{{"error", "Not a file."}}));
  EXPECT_EQ(invoke("fm_open", {{"path", doc.string()}}), (json{{"ok", nullptr}}));
  ASSERT_TRUE(eventually([&] { return fs::exists(tools_.path() / "opened"); }));
  EXPECT_EQ(read_text(tools_.path() / "opened"), doc.string());
}

TEST_F(FmE2E, StartsAFileThroughPkexec) {
  const fs::path program = app_->home() / "tools" / "setup.sh";
  write_text(program, "#!/bin/sh\npwd > \"$PWD/ran.tmp\"\nmv \"$PWD/ran.tmp\" \"$PWD/ran\"\n");
  fs::permissions(program, fs::perms::owner_all);
  EXPECT_EQ(invoke("fm_runas", {{"path", program.string()}}), (json{{"ok", nullptr}}));
  ASSERT_TRUE(eventually([&] { return fs::exists(program.parent_path() / "ran"); }));
  EXPECT_EQ(read_text(program.parent_path() / "ran"), program.parent_path().string() + "\n");
  write_text(fake_bin() / "refuse", "");
  EXPECT_EQ(invoke("fm_runas", {{"path", program.string()}}),
            (json{{"error", "Not started: cancelled at the prompt, or not allowed."}}));
}

// The same kova with a FUSE file system that refuses the flags of renameat2 (bindfs, in a
// private mount namespace that kova shares): the changes of the file manager still work there.
class FmOnFuseE2E : public FmE2E {
 protected:
  void SetUp() override {
    ASSERT_EQ(fuse_missing(), "");
    mount_.emplace(backing_.path());
    FmE2E::SetUp();
  }
  TempFolder backing_{"kova-fm-e2e-backing"};
  std::optional<BindfsMount> mount_;
};

TEST_F(FmOnFuseE2E, RenameMoveCopyAndPackWhereRenameFlagsAreRefused) {
  const fs::path m = mount_->path();
  write_text(m / "src" / "a.txt", "alpha");
  write_text(m / "src" / "tree" / "c.txt", "charlie");
  write_text(m / "dest" / "tree" / "old.txt", "old");
  const auto at = [&](const std::string& rel) { return (m / rel).string(); };
  EXPECT_EQ(invoke("fm_rename", {{"path", at("src/a.txt")}, {"name", "b.txt"}}), (json{{"ok", nullptr}}));
  EXPECT_EQ(invoke("fm_move", {{"paths", {at("src/b.txt")}}, {"dest", at("dest")}, {"overwrite", false}}),
            (json{{"ok", nullptr}}));
  EXPECT_EQ(invoke("fm_copy", {{"paths", {at("src/tree")}}, {"dest", at("dest")}, {"overwrite", false}}),
            (json{{"error", "Already there: tree"}}));
  EXPECT_EQ(invoke("fm_copy", {{"paths", {at("src/tree")}}, {"dest", at("dest")}, {"overwrite", true}}),
            (json{{"ok", nullptr}}));
  EXPECT_EQ(invoke("fm_pack", {{"paths", {at("dest/tree")}}, {"archive", at("dest/tree.zip")}}),
            (json{{"ok", nullptr}}));
  EXPECT_EQ(read_text(backing_.path() / "dest" / "b.txt"), "alpha");
  EXPECT_EQ(read_text(backing_.path() / "dest" / "tree" / "c.txt"), "charlie");
  EXPECT_FALSE(fs::exists(backing_.path() / "dest" / "tree" / "old.txt"));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(backing_.path() / "dest")) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"b.txt", "tree", "tree.zip"}));
}

// The same kova with a FAT file system (fusefat over a small image, in the private mount
// namespace): names fold letter case there, and a rename onto another entry's name is refused.
class FmOnFatE2E : public FmE2E {
 protected:
  void SetUp() override {
    ASSERT_EQ(fat_missing(), "");
    mount_.emplace();
    FmE2E::SetUp();
  }
  std::optional<FatMount> mount_;
};

TEST_F(FmOnFatE2E, ARenameChangesLetterCaseButNeverReplacesAnotherFile) {
  const fs::path m = mount_->path();
  write_text(m / "a.txt", "alpha");
  write_text(m / "b.txt", "bravo");
  EXPECT_EQ(invoke("fm_rename", {{"path", (m / "a.txt").string()}, {"name", "B.TXT"}}),
            (json{{"error", "B.TXT is there already."}}));
  EXPECT_EQ(read_text(m / "b.txt"), "bravo");
  EXPECT_EQ(invoke("fm_rename", {{"path", (m / "a.txt").string()}, {"name", "A.TXT"}}), (json{{"ok", nullptr}}));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(m)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"A.TXT", "b.txt"}));
  EXPECT_EQ(read_text(m / "A.TXT"), "alpha");
}

}  // namespace
}  // namespace kova::test
