// Copy, move, remove and rename over fixture trees on the real disk, across devices on a tmpfs of
// a private mount namespace, with a full disk, with read-only folders as a user, and where the
// file system refuses the flags of renameat2 (a seccomp seam, and a bindfs FUSE mount).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fm/archive.hpp"
#include "fm/content.hpp"
#include "fm/listing.hpp"
#include "fm/transfer.hpp"
#include "platform/files.hpp"
#include "support/privileges.hpp"
#include "unit/fm/fm_test_support.hpp"

namespace kova::fm {
namespace {

using test::error_of;
using test::read_file;
using test::write_file;
namespace fs = std::filesystem;

// Sorted names of a folder, hidden ones included.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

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

TEST_F(FmTransfer, AMoveToAnotherDiskNeverDeletesWhatItCouldNotCopy) {
  fs::create_directories(p("pipes"));
  write_file(p("pipes/a.txt"), "a");
  ASSERT_EQ(::mkfifo(p("pipes/fifo").c_str(), 0600), 0);
  fs::create_directories(p("sockets/inner"));
  write_file(p("sockets/b.txt"), "b");
  {
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string where = p("sockets/inner/sock");
    ASSERT_LT(where.size(), sizeof address.sun_path);
    where.copy(address.sun_path, where.size());
    ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(sock);
  }
  ASSERT_EQ(::mkfifo(p("lone-fifo").c_str(), 0600), 0);
  test::PrivateTmpfs disk("8M");
  fs::create_directories(disk.path() / "pipes");
  write_file(disk.path() / "pipes/old.txt", "old");
  struct Case {
    std::string chosen;
    bool overwrite;
    std::string names;  // as the sentence names it
  };
  const Case cases[] = {
      {"pipes", true, "pipes/fifo"}, {"sockets", false, "sockets/inner/sock"}, {"lone-fifo", false, "lone-fifo"}};
  for (const Case& c : cases) {
    EXPECT_EQ(error_of([&] { move_selection({p(c.chosen)}, disk.path().string(), c.overwrite); }),
              "Not moved: " + c.names + " is a named pipe, socket or device, which can't be copied to another disk.");
  }
  EXPECT_EQ(names("pipes"), (std::vector<std::string>{"a.txt", "fifo"}));
  EXPECT_EQ(names("sockets"), (std::vector<std::string>{"b.txt", "inner"}));
  EXPECT_EQ(names("sockets/inner"), (std::vector<std::string>{"sock"}));
  EXPECT_TRUE(fs::is_fifo(p("lone-fifo")));
  std::vector<std::string> on_disk;
  for (const auto& e : fs::recursive_directory_iterator(disk.path()))
    on_disk.push_back(fs::relative(e.path(), disk.path()).string());
  std::sort(on_disk.begin(), on_disk.end());
  EXPECT_EQ(on_disk, (std::vector<std::string>{"pipes", "pipes/old.txt"}));
  // A copy leaves them out, as it always has.
  copy_selection({p("pipes")}, p("dest"), false);
  EXPECT_EQ(names("dest/pipes"), std::vector<std::string>{"a.txt"});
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

TEST_F(FmTransfer, ReadOnlyFoldersOfTheUserGoButNobodyElsesAndNoLinksTarget) {
  ASSERT_EQ(test::other_user_missing(), "");
  // Folders the user owns without write permission, at the top and inside; a link to another
  // such folder; and a folder of another user in a tree of the user's own.
  const auto read_only_tree = [&](const std::string& rel) {
    fs::create_directories(p(rel + "/inner/deeper"));
    write_file(p(rel + "/inner/deeper/f"), "f");
    write_file(p(rel + "/inner/g"), "g");
    fs::create_directory_symlink(p("elsewhere"), p(rel + "/inner/to-elsewhere"));
    ASSERT_EQ(::chmod(p(rel + "/inner/deeper").c_str(), 0500), 0);
    ASSERT_EQ(::chmod(p(rel + "/inner").c_str(), 0555), 0);
    ASSERT_EQ(::chmod(p(rel).c_str(), 0555), 0);
  };
  fs::create_directories(p("elsewhere/kept"));
  ASSERT_EQ(::chmod(p("elsewhere").c_str(), 0555), 0);
  read_only_tree("ro");
  read_only_tree("dest/tree");
  read_only_tree("moved/tree");
  fs::create_directories(p("theirs/locked"));
  write_file(p("theirs/locked/f"), "f");
  ASSERT_EQ(::chmod(p("theirs/locked").c_str(), 0555), 0);
  ASSERT_EQ(::chown(p("theirs/locked").c_str(), test::kOtherUser, test::kOtherUser), 0);
  {
    test::WithoutFileCapabilities as_a_user;
    EXPECT_EQ(error_of([&] { remove_selection({p("ro")}); }), "");
    // A copy or a move with overwrite onto such a folder replaces it whole.
    EXPECT_EQ(error_of([&] { copy_selection({p("src/tree")}, p("dest"), true); }), "");
    EXPECT_EQ(error_of([&] { move_selection({p("dest/tree")}, p("moved"), true); }), "");
    EXPECT_EQ(error_of([&] { remove_selection({p("theirs")}); }), "Permission denied (os error 13)");
  }
  EXPECT_FALSE(fs::exists(p("ro")));
  EXPECT_EQ(names("dest"), std::vector<std::string>{});
  EXPECT_EQ(names("moved"), std::vector<std::string>{"tree"});
  EXPECT_EQ(read_file(p("moved/tree/inner/c.txt")), "charlie");
  EXPECT_FALSE(fs::exists(p("moved/tree/inner/deeper")));
  EXPECT_EQ(fs::status(p("elsewhere")).permissions(), fs::perms(0555));  // never reached through the link
  EXPECT_TRUE(fs::exists(p("elsewhere/kept")));
  EXPECT_EQ(fs::status(p("theirs/locked")).permissions(), fs::perms(0555));  // another user's: left as it is
  EXPECT_EQ(read_file(p("theirs/locked/f")), "f");
  ::chmod(p("elsewhere").c_str(), 0755);
  ::chmod(p("theirs/locked").c_str(), 0755);
  remove_tree(p("theirs"));
  remove_tree(p("theirs"));  // already gone: fine
  EXPECT_THROW(remove_path(p("theirs")), platform::OsError);
}

// The hidden temporary entries (".kova-…") under root, at any depth.
std::vector<std::string> temporaries_under(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied))
    if (e.path().filename().string().rfind(".kova-", 0) == 0) out.push_back(e.path().string());
  return out;
}

// An overwrite onto a target holding a folder that can't be emptied (another user's read-only
// folder), by a user: a copy, a move on one disk and a move from another disk change nothing and
// answer why; the whole selection is checked first, so the item before it stays as it was too.
// A move from another disk whose source can't be removed whole is refused the same way.
void overwrites_onto_what_cant_go(const fs::path& root, const fs::path& other_disk) {
  const auto at = [&](const std::string& rel) { return (root / rel).string(); };
  fs::create_directories(root / "src/tree");
  fs::create_directories(root / "dest/tree/theirs");
  write_file(root / "src/a.txt", "alpha");
  write_file(root / "src/tree/n.txt", "new");
  write_file(root / "dest/a.txt", "old a");
  write_file(root / "dest/tree/mine.txt", "mine");
  write_file(root / "dest/tree/theirs/f", "theirs");
  fs::create_directories(other_disk / "far/tree");
  write_file(other_disk / "far/tree/n.txt", "far");
  fs::create_directories(other_disk / "far/locked/theirs");
  write_file(other_disk / "far/locked/theirs/f", "theirs");
  for (const fs::path& theirs : {root / "dest/tree/theirs", other_disk / "far/locked/theirs"}) {
    ASSERT_EQ(::chown(theirs.c_str(), test::kOtherUser, test::kOtherUser), 0);
    ASSERT_EQ(::chmod(theirs.c_str(), 0555), 0);
  }
  {
    test::WithoutFileCapabilities as_a_user;
    const std::string denied = "Permission denied (os error 13)";
    EXPECT_EQ(error_of([&] { copy_selection({at("src/a.txt"), at("src/tree")}, at("dest"), true); }), denied);
    EXPECT_EQ(error_of([&] { move_selection({at("src/a.txt"), at("src/tree")}, at("dest"), true); }), denied);
    EXPECT_EQ(error_of([&] { move_selection({(other_disk / "far/tree").string()}, at("dest"), true); }), denied);
    EXPECT_EQ(error_of([&] { move_selection({(other_disk / "far/locked").string()}, at("src"), false); }), denied);
  }
  EXPECT_EQ(names_in(root / "dest"), (std::vector<std::string>{"a.txt", "tree"}));
  EXPECT_EQ(names_in(root / "dest/tree"), (std::vector<std::string>{"mine.txt", "theirs"}));
  EXPECT_EQ(read_file(root / "dest/a.txt"), "old a");
  EXPECT_EQ(read_file(root / "dest/tree/theirs/f"), "theirs");
  EXPECT_EQ(names_in(root / "src"), (std::vector<std::string>{"a.txt", "tree"}));
  EXPECT_EQ(read_file(root / "src/tree/n.txt"), "new");
  EXPECT_EQ(names_in(other_disk / "far"), (std::vector<std::string>{"locked", "tree"}));
  EXPECT_EQ(read_file(other_disk / "far/locked/theirs/f"), "theirs");
  EXPECT_EQ(temporaries_under(root), std::vector<std::string>{});
  EXPECT_EQ(temporaries_under(other_disk), std::vector<std::string>{});
  // Once the folder is the user's to empty, the same overwrite goes through whole.
  ASSERT_EQ(::chmod((root / "dest/tree/theirs").c_str(), 0777), 0);
  {
    test::WithoutFileCapabilities as_a_user;
    EXPECT_EQ(error_of([&] { move_selection({at("src/a.txt"), at("src/tree")}, at("dest"), true); }), "");
  }
  EXPECT_EQ(names_in(root / "dest/tree"), std::vector<std::string>{"n.txt"});
  EXPECT_EQ(read_file(root / "dest/a.txt"), "alpha");
  EXPECT_EQ(names_in(root / "src"), std::vector<std::string>{});
  EXPECT_EQ(temporaries_under(root), std::vector<std::string>{});
}

TEST(FmOverwrite, OntoAFolderThatCantBeEmptiedNothingChanges) {
  ASSERT_EQ(test::other_user_missing(), "");
  test::PrivateTmpfs tmpfs("8M");
  {
    SCOPED_TRACE("a folder of the disk's own file system");
    test::TempFolder root("kova-fm-overwrite");
    overwrites_onto_what_cant_go(root.path(), tmpfs.path() / "from-ext");
  }
  {
    SCOPED_TRACE("a tmpfs");
    test::TempFolder other("kova-fm-overwrite-other");
    overwrites_onto_what_cant_go(tmpfs.path() / "root", other.path());
  }
  {
    SCOPED_TRACE("a FUSE file system without exchange (bindfs)");
    ASSERT_EQ(test::fuse_missing(), "");
    test::TempFolder backing("kova-fm-backing");
    test::BindfsMount mount(backing.path());
    overwrites_onto_what_cant_go(mount.path(), tmpfs.path() / "from-fuse");
  }
}

// A user's own read-only folders move into another folder like writable ones (Linux gives a
// folder a new parent only with write permission on it): on their own and onto a target with
// overwrite, each keeping its mode; a move that fails leaves the mode as it was too.
void own_read_only_folders_move(const fs::path& root) {
  const auto at = [&](const std::string& rel) { return (root / rel).string(); };
  fs::create_directories(root / "src/ro/inner");
  fs::create_directories(root / "src/ro2");
  fs::create_directories(root / "dest/ro2/old");
  fs::create_directories(root / "theirs");
  write_file(root / "src/ro/inner/f", "f");
  write_file(root / "src/ro2/g", "g");
  for (const char* folder : {"src/ro/inner", "src/ro", "src/ro2", "theirs"})
    ASSERT_EQ(::chmod(at(folder).c_str(), 0555), 0);
  ASSERT_EQ(::chown(at("theirs").c_str(), test::kOtherUser, test::kOtherUser), 0);
  {
    test::WithoutFileCapabilities as_a_user;
    EXPECT_EQ(error_of([&] { move_selection({at("src/ro"), at("src/ro2")}, at("dest"), true); }), "");
    EXPECT_EQ(error_of([&] { move_selection({at("dest/ro")}, at("theirs"), false); }),
              "Permission denied (os error 13)");
  }
  EXPECT_EQ(names_in(root / "src"), std::vector<std::string>{});
  EXPECT_EQ(names_in(root / "dest"), (std::vector<std::string>{"ro", "ro2"}));
  EXPECT_EQ(read_file(root / "dest/ro/inner/f"), "f");
  EXPECT_EQ(names_in(root / "dest/ro2"), std::vector<std::string>{"g"});
  for (const char* folder : {"dest/ro", "dest/ro/inner", "dest/ro2"})
    EXPECT_EQ(fs::status(root / folder).permissions(), fs::perms(0555)) << folder;
  EXPECT_EQ(temporaries_under(root), std::vector<std::string>{});
}

TEST(FmMove, TheUsersOwnReadOnlyFoldersMoveLikeWritableOnes) {
  ASSERT_EQ(test::other_user_missing(), "");
  {
    SCOPED_TRACE("a folder of the disk's own file system");
    test::TempFolder root("kova-fm-move");
    own_read_only_folders_move(root.path());
  }
  {
    SCOPED_TRACE("a tmpfs");
    test::PrivateTmpfs tmpfs("8M");
    own_read_only_folders_move(tmpfs.path());
  }
  {
    SCOPED_TRACE("a FUSE file system (bindfs)");
    ASSERT_EQ(test::fuse_missing(), "");
    test::TempFolder backing("kova-fm-backing");
    test::BindfsMount mount(backing.path());
    own_read_only_folders_move(mount.path());
  }
}

TEST_F(FmTransfer, AnOverwriteWhoseRemovalFailsIsTakenBack) {
  // What the modes let through beforehand but the removal then meets stops it after the swap: a
  // file of another user in that user's sticky folder open to all (as /tmp is), which only its
  // owner may remove. The swap is taken back, with the exchange and where the old target steps
  // aside.
  ASSERT_EQ(test::other_user_missing(), "");
  fs::create_directories(p("dest/tree/shared"));
  write_file(p("dest/tree/shared/theirs"), "theirs");
  for (const char* path : {"dest/tree/shared/theirs", "dest/tree/shared"})
    ASSERT_EQ(::chown(p(path).c_str(), test::kOtherUser, test::kOtherUser), 0) << path;
  ASSERT_EQ(::chmod(p("dest/tree/shared").c_str(), 01777), 0);
  const auto check = [&] {
    test::WithoutFileCapabilities as_a_user;
    const std::string refused = "Operation not permitted (os error 1)";
    EXPECT_EQ(error_of([&] { copy_selection({p("src/tree")}, p("dest"), true); }), refused);
    EXPECT_EQ(error_of([&] { move_selection({p("src/tree")}, p("dest"), true); }), refused);
    EXPECT_EQ(names("dest"), std::vector<std::string>{"tree"});
    EXPECT_EQ(names("dest/tree"), std::vector<std::string>{"shared"});
    EXPECT_EQ(read_file(p("dest/tree/shared/theirs")), "theirs");
    EXPECT_EQ(names("src"), (std::vector<std::string>{"a.txt", "b.txt", "tree"}));
    EXPECT_EQ(read_file(p("src/tree/inner/c.txt")), "charlie");
  };
  check();
  test::with_rename_flags_refused(EINVAL, 0, check);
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
  // Another name of the same file (a hard link) is another entry: it is there already.
  fs::create_hard_link(p("src/b.txt"), p("src/b-link.txt"));
  EXPECT_EQ(error_of([&] { rename_entry(p("src/b.txt"), "b-link.txt"); }), "b-link.txt is there already.");
  EXPECT_EQ(error_of([&] { rename_entry(p("src/b-link.txt"), "b.txt"); }), "b.txt is there already.");
  EXPECT_EQ(names("src"), (std::vector<std::string>{"b-link.txt", "b.txt", "tree", "x:y\\z"}));
}

// Rename, move, copy and pack in a fresh folder of a file system that refuses the flags of
// renameat2: each works, and each final step still never replaces what is there.
void transfers_without_rename_flags(const fs::path& root) {
  const auto at = [&](const std::string& rel) { return (root / rel).string(); };
  fs::create_directories(root / "src/tree/inner");
  fs::create_directories(root / "dest/tree/old-only");
  fs::create_directories(root / "dest/empty");
  write_file(root / "src/a.txt", "alpha");
  write_file(root / "src/b.txt", "bravo");
  write_file(root / "src/tree/inner/c.txt", "charlie");
  write_file(root / "dest/b.txt", "old b");
  const auto hidden_left = [&](const std::string& rel) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root / rel))
      if (e.path().filename().string().rfind(".kova-", 0) == 0) out.push_back(e.path().filename().string());
    return out;
  };

  // The final step: a file onto a file, a folder onto an empty folder, a file onto a folder.
  {
    const platform::Folder src = platform::Folder::open(at("src"));
    const platform::Folder dst = platform::Folder::open(at("dest"));
    const std::pair<const char*, const char*> onto[] = {{"b.txt", "b.txt"}, {"tree", "empty"}, {"a.txt", "empty"}};
    for (const auto& [from, to] : onto) {
      int code = 0;
      try {
        src.rename(from, dst, to, platform::Replace::Never);
      } catch (const platform::OsError& e) {
        code = e.code();
      }
      EXPECT_EQ(code, EEXIST) << from << " onto " << to;
    }
  }
  EXPECT_EQ(read_file(root / "dest/b.txt"), "old b");
  EXPECT_EQ(read_file(root / "src/b.txt"), "bravo");
  EXPECT_TRUE(fs::is_directory(root / "dest/empty") && fs::is_empty(root / "dest/empty"));
  EXPECT_EQ(read_file(root / "src/tree/inner/c.txt"), "charlie");

  // Copy: a new file, and a folder over a folder (the swap goes through a name aside).
  copy_selection({at("src/a.txt")}, at("dest"), false);
  EXPECT_EQ(read_file(root / "dest/a.txt"), "alpha");
  EXPECT_EQ(error_of([&] { copy_selection({at("src/b.txt")}, at("dest"), false); }), "Already there: b.txt");
  copy_selection({at("src/tree")}, at("dest"), true);
  EXPECT_EQ(read_file(root / "dest/tree/inner/c.txt"), "charlie");
  EXPECT_FALSE(fs::exists(root / "dest/tree/old-only"));

  // Rename: a file and a folder; onto another entry it is refused.
  rename_entry(at("src/a.txt"), "a2.txt");
  rename_entry(at("src/tree"), "tree2");
  EXPECT_EQ(read_file(root / "src/a2.txt"), "alpha");
  EXPECT_EQ(read_file(root / "src/tree2/inner/c.txt"), "charlie");
  EXPECT_EQ(error_of([&] { rename_entry(at("src/a2.txt"), "b.txt"); }), "b.txt is there already.");
  EXPECT_EQ(error_of([&] { rename_entry(at("dest/empty"), "tree"); }), "tree is there already.");

  // Move: new names, a clash refused, a clash replaced.
  move_selection({at("src/a2.txt"), at("src/tree2")}, at("dest"), false);
  EXPECT_EQ(read_file(root / "dest/a2.txt"), "alpha");
  EXPECT_EQ(read_file(root / "dest/tree2/inner/c.txt"), "charlie");
  EXPECT_EQ(error_of([&] { move_selection({at("src/b.txt")}, at("dest"), false); }), "Already there: b.txt");
  EXPECT_EQ(read_file(root / "dest/b.txt"), "old b");
  move_selection({at("src/b.txt")}, at("dest"), true);
  EXPECT_EQ(read_file(root / "dest/b.txt"), "bravo");
  EXPECT_FALSE(fs::exists(root / "src/b.txt"));

  // Pack: the archive takes its name last, and never replaces one.
  pack({at("dest/tree"), at("dest/b.txt")}, at("dest/out.zip"));
  EXPECT_GT(fs::file_size(root / "dest/out.zip"), 0u);
  write_file(root / "src/in.zip", "keep");
  EXPECT_EQ(error_of([&] { pack({at("dest/b.txt")}, at("src/in.zip")); }), "Already there: the archive");
  EXPECT_EQ(read_file(root / "src/in.zip"), "keep");

  EXPECT_EQ(hidden_left("src"), std::vector<std::string>{});
  EXPECT_EQ(hidden_left("dest"), std::vector<std::string>{});
}

TEST(FmRenameFlagsRefused, EveryFinalStepFallsBackWithoutReplacing) {
  struct Seam {
    int rename_error;
    int link_error;  // 0: hard links work
  };
  // NFS and FUSE without rename2 (EINVAL), no renameat2 at all (ENOSYS), and a file system
  // without hard links as well.
  const Seam seams[] = {{EINVAL, 0}, {ENOSYS, 0}, {EINVAL, EPERM}, {EINVAL, EOPNOTSUPP}};
  for (const Seam& seam : seams) {
    SCOPED_TRACE("rename flags refused with " + std::to_string(seam.rename_error) + ", links with " +
                 std::to_string(seam.link_error));
    test::TempFolder root("kova-fm-noflags");
    test::with_rename_flags_refused(seam.rename_error, seam.link_error,
                                    [&] { transfers_without_rename_flags(root.path()); });
  }
}

TEST(FmRenameFlagsRefused, OnAFuseMount) {
  ASSERT_EQ(test::fuse_missing(), "");
  test::TempFolder backing("kova-fm-backing");
  test::BindfsMount mount(backing.path());
  // The premise: this file system refuses the flag (the kernel's tmpfs and ext4 accept it).
  write_file(mount.path() / "probe", "p");
  ASSERT_NE(::renameat2(AT_FDCWD, (mount.path() / "probe").c_str(), AT_FDCWD, (mount.path() / "probe2").c_str(),
                        RENAME_NOREPLACE),
            0);
  ASSERT_EQ(errno, EINVAL);
  fs::remove(mount.path() / "probe");
  transfers_without_rename_flags(mount.path());
  EXPECT_EQ(read_file(backing.path() / "dest/b.txt"), "bravo");
}

TEST(FmOnFat, FilesCopyAndMoveInWholeWhereModesAndTimesArentKept) {
  // fusefat keeps no mode and no time (chmod and utimens fail with ENOSYS) and has neither the
  // flags of renameat2 nor hard links: a copy keeps what the file system keeps, and an overwrite
  // goes through a name aside.
  ASSERT_EQ(test::fat_missing(), "");
  test::FatMount fat;
  test::TempFolder local("kova-fm-local");
  write_file(local.path() / "a.txt", "alpha");
  write_file(local.path() / "b.txt", "bravo");
  write_file(fat.path() / "b.txt", "old b");
  copy_selection({(local.path() / "a.txt").string()}, fat.path().string(), false);
  copy_selection({(local.path() / "b.txt").string()}, fat.path().string(), true);
  EXPECT_EQ(read_file(fat.path() / "a.txt"), "alpha");
  EXPECT_EQ(read_file(fat.path() / "b.txt"), "bravo");
  write_file(local.path() / "b.txt", "newer b");
  move_selection({(local.path() / "b.txt").string()}, fat.path().string(), true);
  EXPECT_EQ(read_file(fat.path() / "b.txt"), "newer b");
  EXPECT_EQ(names_in(local.path()), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(names_in(fat.path()), (std::vector<std::string>{"a.txt", "b.txt"}));
}

TEST(FmRename, AHardLinkIsAnotherEntry) {
  const auto check = [](const fs::path& root) {
    write_file(root / "b.txt", "bravo");
    fs::create_hard_link(root / "b.txt", root / "b-link.txt");
    EXPECT_EQ(test::error_of([&] { rename_entry((root / "b.txt").string(), "b-link.txt"); }),
              "b-link.txt is there already.");
    EXPECT_EQ(test::error_of([&] { rename_entry((root / "b-link.txt").string(), "b.txt"); }),
              "b.txt is there already.");
    EXPECT_EQ(names_in(root), (std::vector<std::string>{"b-link.txt", "b.txt"}));
    EXPECT_EQ(fs::hard_link_count(root / "b.txt"), 2u);
  };
  {
    SCOPED_TRACE("a tmpfs");
    test::PrivateTmpfs tmpfs("1M");
    check(tmpfs.path());
  }
  {
    SCOPED_TRACE("a FUSE file system (bindfs)");
    ASSERT_EQ(test::fuse_missing(), "");
    test::TempFolder backing("kova-fm-backing");
    test::BindfsMount mount(backing.path());
    check(mount.path());
  }
}

TEST(FmOnFat, ARenameChangesLetterCaseButNeverReplacesAnotherEntry) {
  ASSERT_EQ(test::fat_missing(), "");
  test::FatMount fat;
  const auto at = [&](const std::string& rel) { return (fat.path() / rel).string(); };
  write_file(fat.path() / "a.txt", "alpha");
  write_file(fat.path() / "b.txt", "bravo");
  fs::create_directories(fat.path() / "dir");
  write_file(fat.path() / "dir" / "f", "f");
  // The premise: this file system folds letter case.
  ASSERT_TRUE(fs::exists(fat.path() / "B.TXT"));
  // Another entry whose name folds to the new name is there already, file or folder.
  EXPECT_EQ(test::error_of([&] { rename_entry(at("a.txt"), "B.TXT"); }), "B.TXT is there already.");
  EXPECT_EQ(test::error_of([&] { rename_entry(at("dir"), "b.Txt"); }), "b.Txt is there already.");
  EXPECT_EQ(test::error_of([&] { rename_entry(at("b.txt"), "DIR"); }), "DIR is there already.");
  EXPECT_EQ(names_in(fat.path()), (std::vector<std::string>{"a.txt", "b.txt", "dir"}));
  EXPECT_EQ(read_file(fat.path() / "b.txt"), "bravo");
  EXPECT_EQ(read_file(fat.path() / "a.txt"), "alpha");
  EXPECT_EQ(read_file(fat.path() / "dir" / "f"), "f");
  // A change of letter case alone renames the entry itself, named by either spelling.
  rename_entry(at("a.txt"), "A.txt");
  EXPECT_EQ(names_in(fat.path()), (std::vector<std::string>{"A.txt", "b.txt", "dir"}));
  rename_entry(at("a.TXT"), "A.TXT");
  EXPECT_EQ(names_in(fat.path()), (std::vector<std::string>{"A.TXT", "b.txt", "dir"}));
  EXPECT_EQ(read_file(fat.path() / "A.TXT"), "alpha");
}

}  // namespace
}  // namespace kova::fm
