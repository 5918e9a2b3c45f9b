// Copy, move, remove and rename over fixture trees on the real disk, across devices on a tmpfs of
// a private mount namespace, and with a full disk.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include "fm/archive.hpp"
#include "fm/content.hpp"
#include "fm/listing.hpp"
#include "fm/transfer.hpp"
#include "platform/files.hpp"
#include "unit/fm/fm_test_support.hpp"

namespace kova::fm {
namespace {

using test::error_of;
using test::read_file;
using test::write_file;
namespace fs = std::filesystem;

class FmTransfer : public test::FolderTest {
 protected:
  void SetUp() override {
    fs::create_directories(p("src/tree/inner"));
    fs::create_directories(p("dest"));
    write_file(p("src/a.txt"), "alpha");
    write_file(p("src/b.txt"), "bravo");
    write_file(p("src/tree/inner/c.txt"), "charlie");
    write_file(p("src/tree/.dot"), "dot");
  }
};

TEST_F(FmTransfer, PlanningRefusesBeforeAnythingIsTouched) {
  fs::create_directories(p("p/p"));
  struct Case {
    std::vector<std::string> paths;
    std::string dest;
    bool overwrite;
    std::string error;
  };
  write_file(p("dest/a.txt"), "old");
  write_file(p("dest/b.txt"), "old");
  const Case cases[] = {
      {{p("src/a.txt")}, p("nowhere"), false, "The target folder isn't there."},
      {{p("src/a.txt")}, p("src/a.txt"), false, "The target folder isn't there."},
      {{"/"}, p("dest"), false, "Not a whole disk."},
      {{p("src/tree/..")}, p("dest"), false, "Not a whole disk."},
      {{p("src/a.txt")}, p("src"), false, "It's in that folder already."},
      {{p("src/a.txt")}, p("src/tree/.."), false, "It's in that folder already."},
      {{p("src/tree")}, p("src/tree"), false, "Not into itself."},
      {{p("src/tree")}, p("src/tree/inner"), true, "Not into itself."},
      {{p("p/p")}, p(""), false, "p is inside the p it would replace."},
      {{p("p/p")}, p(""), true, "p is inside the p it would replace."},
      {{p("src/a.txt"), p("src/b.txt")}, p("dest"), false, "Already there: a.txt, b.txt"},
      {{p("src/a.txt"), p("src/missing")}, p("dest"), true, "No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of([&] { copy_selection(c.paths, c.dest, c.overwrite); }), c.error)
        << c.paths[0] << " -> " << c.dest;
    EXPECT_EQ(error_of([&] { move_selection(c.paths, c.dest, c.overwrite); }), c.error)
        << c.paths[0] << " -> " << c.dest;
  }
  EXPECT_EQ(read_file(p("dest/a.txt")), "old");
  EXPECT_EQ(read_file(p("src/a.txt")), "alpha");
  EXPECT_TRUE(fs::exists(p("src/tree/inner/c.txt")));
  EXPECT_EQ(names("dest"), (std::vector<std::string>{"a.txt", "b.txt"}));
  // An empty selection does nothing.
  EXPECT_EQ(error_of([&] { copy_selection({}, p("dest"), false); }), "");
}

TEST_F(FmTransfer, SameAndInsideAreJudgedOnRealFoldersNotOnText) {
  // "dest-link" leads to dest; a bind mount shows src elsewhere.
  fs::create_directory_symlink("dest", p("dest-link"));
  write_file(p("dest/x.txt"), "x");
  EXPECT_EQ(error_of([&] { copy_selection({p("dest-link/x.txt")}, p("dest"), false); }),
            "It's in that folder already.");
  EXPECT_EQ(error_of([&] { copy_selection({p("dest/x.txt")}, p("dest-link/"), false); }),
            "It's in that folder already.");
  EXPECT_EQ(error_of([&] { copy_selection({p("src")}, p("dest-link/../src/tree"), false); }), "Not into itself.");
  test::PrivateTmpfs scratch("1M");  // only for the private mount namespace
  fs::create_directory(p("bind"));
  ASSERT_EQ(::mount(p("src").c_str(), p("bind").c_str(), nullptr, MS_BIND, nullptr), 0);
  EXPECT_EQ(error_of([&] { copy_selection({p("src/tree")}, p("bind/tree/inner"), false); }), "Not into itself.");
  EXPECT_EQ(error_of([&] { copy_selection({p("bind/a.txt")}, p("src"), false); }), "It's in that folder already.");
  ::umount2(p("bind").c_str(), MNT_DETACH);
}

TEST_F(FmTransfer, NamesDifferingOnlyInCaseAreTwoFiles) {
  write_file(p("src/A.txt"), "upper");
  write_file(p("dest/A.txt"), "other upper");
  copy_selection({p("src/a.txt")}, p("dest"), false);
  EXPECT_EQ(read_file(p("dest/a.txt")), "alpha");
  EXPECT_EQ(read_file(p("dest/A.txt")), "other upper");
  EXPECT_EQ(error_of([&] { rename_entry(p("src/a.txt"), "A.txt"); }), "A.txt is there already.");
  EXPECT_EQ(read_file(p("src/A.txt")), "upper");
}

TEST_F(FmTransfer, CopyKeepsContentModeAndTimeButNotSetId) {
  ASSERT_EQ(::chmod(p("src/a.txt").c_str(), 06755), 0);
  test::set_mtime(p("src/a.txt"), 1000000000);
  ASSERT_EQ(::chmod(p("src/tree/inner").c_str(), 0750), 0);
  copy_selection({p("src/a.txt"), p("src/tree")}, p("dest"), false);
  struct stat st {};
  ASSERT_EQ(::stat(p("dest/a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
  EXPECT_EQ(read_file(p("dest/a.txt")), "alpha");
  EXPECT_EQ(read_file(p("dest/tree/inner/c.txt")), "charlie");
  EXPECT_EQ(read_file(p("dest/tree/.dot")), "dot");
  ASSERT_EQ(::stat(p("dest/tree/inner").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(names("dest"), (std::vector<std::string>{"a.txt", "tree"}));  // no temporary left
}

TEST_F(FmTransfer, CopyFollowsLinksButNeverLoopsAndNeverReadsAFifo) {
  fs::create_symlink("../a.txt", p("src/tree/file-link"));
  fs::create_directory_symlink("..", p("src/tree/inner/up"));  // leads back to tree
  ASSERT_EQ(::mkfifo(p("src/tree/fifo").c_str(), 0600), 0);
  copy_selection({p("src/tree")}, p("dest"), false);
  EXPECT_EQ(read_file(p("dest/tree/file-link")), "alpha");
  EXPECT_FALSE(fs::is_symlink(p("dest/tree/file-link")));
  EXPECT_TRUE(fs::is_directory(p("dest/tree/inner/up")));
  EXPECT_TRUE(fs::is_empty(p("dest/tree/inner/up")));
  EXPECT_FALSE(fs::exists(p("dest/tree/fifo")));
  // A FIFO chosen by itself is refused at once, never opened for reading.
  EXPECT_EQ(error_of([&] { copy_selection({p("src/tree/fifo")}, p("dest"), false); }),
            "Invalid argument (os error 22)");
  // /proc files claim 0 bytes: the copy reads to their end.
  copy_selection({"/proc/self/status"}, p("dest"), false);
  EXPECT_NE(read_file(p("dest/status")).find("Name:"), std::string::npos);
}

TEST_F(FmTransfer, OverwriteReplacesWholeAndWithoutOverwriteNothingAppearsReplaced) {
  write_file(p("dest/a.txt"), "old a");
  fs::create_directories(p("dest/tree/keep"));
  copy_selection({p("src/a.txt"), p("src/tree")}, p("dest"), true);
  EXPECT_EQ(read_file(p("dest/a.txt")), "alpha");
  EXPECT_FALSE(fs::exists(p("dest/tree/keep")));
  EXPECT_EQ(read_file(p("dest/tree/inner/c.txt")), "charlie");
  EXPECT_EQ(names("dest"), (std::vector<std::string>{"a.txt", "tree"}));
  // A file may replace a folder and a folder a file.
  write_file(p("dest2"), "");
  fs::remove(p("dest2"));
  fs::create_directories(p("other/tree"));
  write_file(p("other/tree/x"), "x");
  fs::remove_all(p("dest/a.txt"));
  fs::create_directories(p("dest/a.txt/sub"));
  copy_selection({p("src/a.txt")}, p("dest"), true);
  EXPECT_EQ(read_file(p("dest/a.txt")), "alpha");
}

TEST_F(FmTransfer, AFullDiskLosesNothing) {
  test::PrivateTmpfs disk("256k");
  const std::string d = disk.path().string();
  write_file(disk.path() / "big.bin", "old content");
  write_file(p("src/big.bin"), std::string(400 * 1024, 'x'));
  EXPECT_EQ(error_of([&] { copy_selection({p("src/big.bin")}, d, true); }), "No space left on device (os error 28)");
  EXPECT_EQ(read_file(disk.path() / "big.bin"), "old content");
  EXPECT_EQ(error_of([&] { move_selection({p("src/big.bin")}, d, true); }), "No space left on device (os error 28)");
  EXPECT_EQ(read_file(disk.path() / "big.bin"), "old content");
  EXPECT_EQ(read_file(p("src/big.bin")).size(), 400u * 1024);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(disk.path())) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, (std::vector<std::string>{"big.bin"}));
}

TEST_F(FmTransfer, AnEntryRemovedAfterListingStopsTheCopyButLosesNothing) {
  write_file(p("dest/a.txt"), "old a");
  const Plan plan = plan_transfer({p("src/a.txt")}, p("dest"), true);
  ASSERT_EQ(plan.items.size(), 1u);
  fs::remove(p("src/a.txt"));
  EXPECT_EQ(error_of([&] { copy_selection({p("src/a.txt")}, p("dest"), true); }),
            "No such file or directory (os error 2)");
  EXPECT_EQ(read_file(p("dest/a.txt")), "old a");
  // Copy's final step never replaces what appeared after planning.
  const platform::Folder src = platform::Folder::open(p("src"));
  const platform::Folder dst = platform::Folder::open(p("dest"));
  copy_entry(src, "b.txt", dst, ".tmp-b");
  write_file(p("dest/b.txt"), "appeared");
  EXPECT_THROW(dst.rename(".tmp-b", dst, "b.txt", platform::Replace::Never), platform::OsError);
  EXPECT_EQ(read_file(p("dest/b.txt")), "appeared");
}

TEST_F(FmTransfer, PathsHoldingANulAreRefusedNeverCutShort) {
  const std::string cut = p("src") + std::string("\0/a.txt", 7);  // cut short it would be src itself
  const std::string einval = "Invalid argument (os error 22)";
  const std::vector<std::pair<const char*, std::function<void()>>> calls = {
      {"list", [&] { list_folder(cut); }},
      {"walk", [&] { walk_folder(cut); }},
      {"usage", [&] { disk_usage(cut); }},
      {"mkdir", [&] { make_folder(cut); }},
      {"copy source", [&] { copy_selection({cut}, p("dest"), false); }},
      {"copy dest", [&] { copy_selection({p("src/a.txt")}, cut, false); }},
      {"move", [&] { move_selection({cut}, p("dest"), true); }},
      {"remove", [&] { remove_selection({cut}); }},
      {"rename", [&] { rename_entry(cut, "x"); }},
      {"pack", [&] { pack({cut}, p("dest/x.zip")); }},
      {"unpack", [&] { unpack(cut, p("dest/u")); }},
      {"read", [&] { read_piece(cut, 0, 1); }},
      {"open", [&] { open_file(cut); }},
      {"runas", [&] { run_as_admin(cut, "/nonexistent"); }},
  };
  for (const auto& [name, call] : calls) EXPECT_EQ(error_of(call), einval) << name;
  EXPECT_EQ(path_size(cut), 0u);
  EXPECT_TRUE(fs::exists(p("src/a.txt")));
  EXPECT_TRUE(fs::is_empty(p("dest")));
}

TEST_F(FmTransfer, MovesWithinAndAcrossDisks) {
  fs::create_symlink("tree", p("src/tree-link"));
  move_selection({p("src/a.txt"), p("src/tree-link")}, p("dest"), false);
  EXPECT_EQ(read_file(p("dest/a.txt")), "alpha");
  EXPECT_TRUE(fs::is_symlink(p("dest/tree-link")));  // a link moves as the link on one disk
  EXPECT_FALSE(fs::exists(p("src/a.txt")));
  // On one disk with overwrite: the source takes the place of an existing folder whole.
  fs::create_directories(p("dest/tree2/old-only"));
  fs::create_directories(p("src/tree2/inner"));
  write_file(p("src/tree2/inner/n.txt"), "new");
  move_selection({p("src/tree2")}, p("dest"), true);
  EXPECT_EQ(read_file(p("dest/tree2/inner/n.txt")), "new");
  EXPECT_FALSE(fs::exists(p("dest/tree2/old-only")));
  EXPECT_FALSE(fs::exists(p("src/tree2")));
  EXPECT_EQ(names("dest"), (std::vector<std::string>{"a.txt", "tree-link", "tree2"}));

  test::PrivateTmpfs disk("8M");
  const std::string d = disk.path().string();
  fs::create_directories(p("src/kept"));
  write_file(p("src/kept/k.txt"), "kept");
  fs::create_symlink("kept", p("src/tree-link2"));
  write_file(disk.path() / "b.txt", "old b");
  move_selection({p("src/tree"), p("src/b.txt"), p("src/tree-link2")}, d, true);
  EXPECT_EQ(read_file(disk.path() / "tree/inner/c.txt"), "charlie");
  EXPECT_EQ(read_file(disk.path() / "b.txt"), "bravo");
  EXPECT_FALSE(fs::exists(p("src/b.txt")));
  // Across disks a link is copied as what it leads to, and only the link is removed.
  EXPECT_FALSE(fs::is_symlink(disk.path() / "tree-link2"));
  EXPECT_EQ(read_file(disk.path() / "tree-link2/k.txt"), "kept");
  EXPECT_EQ(read_file(p("src/kept/k.txt")), "kept");
  EXPECT_FALSE(fs::exists(p("src/tree")));
  EXPECT_FALSE(fs::is_symlink(p("src/tree-link2")));
  // Back again, onto a target that exists, without overwrite.
  write_file(p("src/b.txt"), "new b");
  EXPECT_EQ(error_of([&] { move_selection({(disk.path() / "b.txt").string()}, p("src"), false); }),
            "Already there: b.txt");
  EXPECT_EQ(read_file(disk.path() / "b.txt"), "bravo");
}

TEST_F(FmTransfer, RemovalTakesLinksAloneAndNeverCrossesAMount) {
  fs::create_directories(p("victim/keep"));
  write_file(p("victim/keep/precious"), "precious");
  fs::create_directory_symlink(p("victim"), p("src/tree/to-victim"));
  fs::create_symlink(p("victim/keep/precious"), p("src/file-link"));
  ASSERT_EQ(::chmod(p("src/tree/inner/c.txt").c_str(), 0400), 0);
  remove_selection({p("src/tree"), p("src/file-link")});
  EXPECT_FALSE(fs::exists(p("src/tree")));
  EXPECT_FALSE(fs::is_symlink(p("src/file-link")));
  EXPECT_EQ(read_file(p("victim/keep/precious")), "precious");

  test::PrivateTmpfs stick("1M");
  write_file(stick.path() / "photo", "photo");
  EXPECT_EQ(error_of([&] { remove_selection({stick.path().string()}); }), "Not a whole disk.");
  EXPECT_EQ(error_of([&] { rename_entry(stick.path().string(), "x"); }), "Not a whole disk.");
  EXPECT_EQ(error_of([&] { copy_selection({stick.path().string()}, p("dest"), false); }), "Not a whole disk.");
  // A mount inside a tree is never entered: removing the tree stops at it.
  fs::create_directories(p("holder/mnt"));
  ASSERT_EQ(::mount(stick.path().c_str(), p("holder/mnt").c_str(), nullptr, MS_BIND, nullptr), 0);
  EXPECT_EQ(error_of([&] { remove_selection({p("holder")}); }), "Device or resource busy (os error 16)");
  EXPECT_EQ(read_file(stick.path() / "photo"), "photo");
  ::umount2(p("holder/mnt").c_str(), MNT_DETACH);
  EXPECT_EQ(error_of([&] { remove_selection({"/"}); }), "Not a whole disk.");
  EXPECT_EQ(error_of([&] {
              remove_selection({p("src/b.txt"), p("nothing")});
            }),
            "No such file or directory (os error 2)");
  EXPECT_TRUE(fs::exists(p("src/b.txt")));  // the whole selection is checked first
}

TEST_F(FmTransfer, RemovalFailuresAsAUser) {
  fs::create_directories(p("ro/inner"));
  write_file(p("ro/inner/f"), "f");
  ASSERT_EQ(::chmod(p("ro/inner").c_str(), 0555), 0);
  {
    test::WithoutFileCapabilities as_a_user;
    EXPECT_EQ(error_of([&] { remove_selection({p("ro")}); }), "Permission denied (os error 13)");
  }
  EXPECT_TRUE(fs::exists(p("ro/inner/f")));
  ::chmod(p("ro/inner").c_str(), 0755);
  remove_tree(p("ro"));
  remove_tree(p("ro"));  // already gone: fine
  EXPECT_THROW(remove_path(p("ro")), platform::OsError);
}

TEST_F(FmTransfer, Rename) {
  struct Case {
    std::string name;
    std::string error;
  };
  const Case refused[] = {{"", "Not a file name."},
                          {".", "Not a file name."},
                          {"..", "Not a file name."},
                          {"a/b", "Not a file name."},
                          {std::string(256, 'n'), "Not a file name."},
                          {"b.txt", "b.txt is there already."}};
  for (const Case& c : refused) EXPECT_EQ(error_of([&] { rename_entry(p("src/a.txt"), c.name); }), c.error) << c.name;
  EXPECT_EQ(error_of([&] { rename_entry("/", "x"); }), "Not a whole disk.");
  EXPECT_EQ(error_of([&] { rename_entry(p("src/none"), "x"); }), "No such file or directory (os error 2)");
  rename_entry(p("src/a.txt"), "A.txt");
  EXPECT_EQ(read_file(p("src/A.txt")), "alpha");
  rename_entry(p("src/A.txt"), "A.txt");  // the same name: nothing to do
  rename_entry(p("src/A.txt"), "x:y\\z");
  EXPECT_EQ(read_file(p("src/x:y\\z")), "alpha");
  rename_entry(p("src/tree/inner/"), std::string(255, 'n'));
  EXPECT_TRUE(fs::is_directory(p("src/tree/" + std::string(255, 'n'))));
  EXPECT_EQ(error_of([&] { rename_entry(p("src/b.txt"), std::string("a\0b", 3)); }), "Not a file name.");
}

}  // namespace
}  // namespace kova::fm
