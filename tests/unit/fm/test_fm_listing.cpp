// Listing, walking, sizing, places, space and new folders over a fixture tree on the real disk:
// links to files and folders, dot-files, a FIFO, a time before 1970, names with blanks,
// backslashes, line breaks and invalid UTF-8, and "A.txt" beside "a.txt".
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "fm/listing.hpp"
#include "fm/transfer.hpp"
#include "platform/files.hpp"
#include "unit/fm/fm_test_support.hpp"

namespace kova::fm {
namespace {

using test::error_of;
using test::write_file;
namespace fs = std::filesystem;

// Fixture: thirteen entries at the top of a temporary folder, each chosen for one edge case, plus
// sub/ holding 9 bytes in two files.
class FmListing : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path r = root();
    write_file(r / "A.txt", "AAA");
    write_file(r / "a.txt", "aaaaa");
    write_file(r / ".hidden", "h");
    write_file(r / "with space", "12");
    write_file(r / "back\\slash", "1234");
    write_file(r / "line\nbreak", "1");
    write_file(r / "bad\xFFname", "");
    write_file(r / "old", "x");
    // -86400 * 365 seconds is a year before the epoch.
    test::set_mtime(r / "old", -86400 * 365);
    ASSERT_EQ(::mkfifo((r / "fifo").c_str(), 0600), 0);
    fs::create_directories(r / "sub" / "deeper");
    write_file(r / "sub" / "b.txt", "bbbbbbb");
    write_file(r / "sub" / "deeper" / "c.txt", "cc");
    fs::create_symlink("a.txt", r / "link-to-file");
    fs::create_symlink("sub", r / "link-to-folder");
    fs::create_symlink("missing", r / "dangling");
  }
  fs::path root() const { return tmp_.path(); }
  test::TempFolder tmp_;
};

TEST_F(FmListing, ListsEveryEntryWithItsOwnRecord) {
  const fw::Json answer = list_folder(root());
  std::map<std::string, fw::Json> by_name;
  for (const auto& e : answer.at("entries")) by_name[e.at("name").get<std::string>()] = e;
  // Thirteen top-level entries: eight regular files, the FIFO, sub and three symlinks.
  ASSERT_EQ(by_name.size(), 13u) << answer.dump();
  // A record holds exactly dir, modified, name and size; modified is taken from the answer itself,
  // since it depends on when the file was written.
  EXPECT_EQ(by_name["A.txt"],
            (fw::Json{{"dir", false}, {"modified", by_name["A.txt"]["modified"]}, {"name", "A.txt"}, {"size", 3}}));
  EXPECT_EQ(by_name["a.txt"]["size"], 5);
  EXPECT_EQ(by_name[".hidden"]["size"], 1);
  EXPECT_EQ(by_name["with space"]["size"], 2);
  EXPECT_EQ(by_name["back\\slash"]["size"], 4);
  EXPECT_EQ(by_name["line\nbreak"]["size"], 1);
  // The invalid byte comes back as the Unicode replacement character, so the name stays valid
  // UTF-8.
  EXPECT_TRUE(by_name.count("bad\xEF\xBF\xBDname"));
  // A time before 1970 is reported as 0.
  EXPECT_EQ(by_name["old"]["modified"], 0.0);
  // modified is in milliseconds since the epoch, so a freshly written file is above 1.6e12.
  EXPECT_GT(by_name["A.txt"]["modified"].get<double>(), 1.6e12);
  EXPECT_EQ(by_name["sub"]["dir"], true);
  EXPECT_EQ(by_name["sub"]["size"], 0);
  // Symlinks are listed as themselves, not as their targets: never a folder and size 0, even when
  // they point at one.
  for (const char* link : {"link-to-file", "link-to-folder", "dangling"}) {
    EXPECT_EQ(by_name[link]["dir"], false) << link;
    EXPECT_EQ(by_name[link]["size"], 0) << link;
  }
  EXPECT_EQ(by_name["fifo"]["dir"], false);
  EXPECT_NO_THROW(answer.dump());  // every name is valid JSON text
}

TEST_F(FmListing, WalksDepthFirstWithoutLinks) {
  // Walking sub gives deeper, deeper/c.txt and b.txt, each with a path relative to the walked
  // folder.
  const fw::Json walk = walk_folder(root() / "sub");
  ASSERT_EQ(walk.size(), 3u) << walk.dump();
  std::vector<std::string> rels;
  for (const auto& e : walk) rels.push_back(e.at("rel").get<std::string>());
  const auto pos = [&](const std::string& rel) { return std::find(rels.begin(), rels.end(), rel) - rels.begin(); };
  EXPECT_LT(pos("deeper"), pos("deeper/c.txt"));
  EXPECT_EQ(walk[pos("deeper")], (fw::Json{{"dir", true}, {"rel", "deeper"}, {"size", 0}}));
  EXPECT_EQ(walk[pos("b.txt")], (fw::Json{{"dir", false}, {"rel", "b.txt"}, {"size", 7}}));

  const fw::Json whole = walk_folder(root());
  for (const auto& e : whole) {
    const std::string rel = e.at("rel");
    // Inside a walk, symlinks, the dangling one and the FIFO are all left out.
    EXPECT_EQ(rel.find("link-"), std::string::npos) << rel;
    EXPECT_NE(rel, "fifo");
    EXPECT_NE(rel, "dangling");
  }
  // A link given as the path itself is followed.
  EXPECT_EQ(walk_folder(root() / "link-to-folder").size(), 3u);
  // A regular file or a missing path gives an empty array, not an error.
  EXPECT_EQ(walk_folder(root() / "a.txt"), fw::Json::array());
  EXPECT_EQ(walk_folder(root() / "nothing"), fw::Json::array());
}

TEST_F(FmListing, SizesCountFilesOnly) {
  EXPECT_EQ(path_size(root() / "sub"), 9u);
  EXPECT_EQ(path_size(root() / "a.txt"), 5u);
  // Unlike listing and walking, path_size doesn't follow a symlink even when it is the given path.
  EXPECT_EQ(path_size(root() / "link-to-folder"), 0u);
  EXPECT_EQ(path_size(root() / "link-to-file"), 0u);
  EXPECT_EQ(path_size(root() / "nothing"), 0u);
  EXPECT_EQ(path_size(root() / "fifo"), 0u);
  // Only regular files count: 3 + 5 + 1 + 2 + 4 + 1 + 0 + 1 for the top files and 9 for sub make
  // 26 bytes, and the links and the FIFO add nothing.
  EXPECT_EQ(path_size(root()), 3u + 5 + 1 + 2 + 4 + 1 + 0 + 1 + 9);
}

TEST_F(FmListing, DeniedFoldersFailListAndWalkButCountZero) {
  fs::create_directories(root() / "locked" / "inner");
  write_file(root() / "locked" / "inner" / "x", "xxxx");
  ASSERT_EQ(::chmod((root() / "locked" / "inner").c_str(), 0), 0);
  {
    test::WithoutFileCapabilities as_a_user;
    // Listing and walking fail with EACCES on the denied folder, while the size of locked counts
    // the unreadable inner as 0 without an error.
    EXPECT_EQ(error_of([&] { list_folder(root() / "locked" / "inner"); }), "Permission denied (os error 13)");
    EXPECT_EQ(error_of([&] { walk_folder(root() / "locked"); }), "Permission denied (os error 13)");
    EXPECT_EQ(path_size(root() / "locked"), 0u);
  }
  ::chmod((root() / "locked" / "inner").c_str(), 0700);
  EXPECT_EQ(path_size(root() / "locked"), 4u);
}

TEST_F(FmListing, ListFailures) {
  EXPECT_EQ(error_of([&] { list_folder(root() / "nothing"); }), "No such file or directory (os error 2)");
  // A file given as the folder gives ENOTDIR, and a path with an embedded NUL gives EINVAL.
  EXPECT_EQ(error_of([&] { list_folder(root() / "a.txt"); }), "Not a directory (os error 20)");
  EXPECT_EQ(error_of([&] { list_folder(root().string() + std::string("\0x", 2)); }), "Invalid argument (os error 22)");
  fs::create_directory(root() / "empty");
  // An empty folder gives an empty entries array, not an error.
  EXPECT_EQ(list_folder(root() / "empty"), (fw::Json{{"entries", fw::Json::array()}}));
  // A link given as the path is followed.
  EXPECT_EQ(list_folder(root() / "link-to-folder").at("entries").size(), 2u);
}

TEST_F(FmListing, TreesDeeperThanThePathLimit) {
  // 500 levels of 10-byte names: about 5500 bytes, beyond PATH_MAX (4096).
  platform::Folder at = platform::Folder::open(root());
  at.make_folder("deep", 0755);
  at = at.child("deep");
  for (int i = 0; i < 500; ++i) {
    at.make_folder("level-0000", 0755);
    at = at.child("level-0000");
  }
  ::close(at.create_file_exclusive("bottom"));
  // 501 entries: the 500 folders and the file at the bottom.
  EXPECT_EQ(walk_folder(root() / "deep").size(), 501u);
  fs::create_directory(root() / "copy");
  // Copying and removing must cope with paths past the limit as well.
  copy_selection({(root() / "deep").string()}, (root() / "copy").string(), false);
  EXPECT_EQ(walk_folder(root() / "copy" / "deep").size(), 501u);
  remove_selection({(root() / "deep").string(), (root() / "copy").string()});
  EXPECT_FALSE(fs::exists(root() / "deep"));
  EXPECT_FALSE(fs::exists(root() / "copy"));
}

TEST(FmPlaces, HomeThenRootThenRealMounts) {
  // The given home comes first as "home" and the root second, and later places are never /proc or
  // / again.
  const auto places = list_places("/home/someone");
  ASSERT_GE(places.size(), 2u);
  EXPECT_EQ(places[0].id, "home");
  EXPECT_EQ(places[0].label, "Home");
  EXPECT_EQ(places[0].path, "/home/someone");
  EXPECT_EQ(places[1].id, "/");
  EXPECT_EQ(places[1].label, "/");
  for (std::size_t i = 2; i < places.size(); ++i) {
    EXPECT_NE(places[i].path, "/proc");
    EXPECT_NE(places[i].path, "/");
  }
  // An empty home drops the home place, so the root comes first.
  EXPECT_EQ(places_json(list_places("")).at(0).at("id"), "/");
}

TEST(FmPlaces, ATmpfsIsNoDisk) {
  // A tmpfs mounted in this process's private namespace must not show up among the places.
  test::PrivateTmpfs tmpfs("1M");
  for (const Place& p : list_places("")) EXPECT_NE(p.path, tmpfs.path().string());
}

TEST(FmUsage, SpaceOfTheDisk) {
  const fw::Json usage = disk_usage("/");
  EXPECT_GT(usage.at("total").get<std::uint64_t>(), 0u);
  // Free space never exceeds the total, and a missing path fails with ENOENT.
  EXPECT_LE(usage.at("free").get<std::uint64_t>(), usage.at("total").get<std::uint64_t>());
  EXPECT_EQ(error_of([] { disk_usage("/no/such/folder"); }), "No such file or directory (os error 2)");
}

TEST(FmMkdir, MakesParentsAndRefusesWhatIsThere) {
  test::TempFolder tmp;
  // The missing parents a and a/b are made too.
  make_folder((tmp.path() / "a" / "b" / "c").string());
  EXPECT_TRUE(fs::is_directory(tmp.path() / "a" / "b" / "c"));
  // An existing folder or file at the path is refused with the same sentence, and a path under a
  // file gives ENOTDIR.
  EXPECT_EQ(error_of([&] { make_folder((tmp.path() / "a").string()); }), "It's there already.");
  write_file(tmp.path() / "f", "");
  EXPECT_EQ(error_of([&] { make_folder((tmp.path() / "f").string()); }), "It's there already.");
  EXPECT_EQ(error_of([&] { make_folder((tmp.path() / "f" / "x").string()); }), "Not a directory (os error 20)");
}

}  // namespace
}  // namespace kova::fm
