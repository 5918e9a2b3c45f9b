// The names ordinary downloads get in the download folder: what a page or a server proposed,
// reduced to a plain file name, and the " (n)" rule against the files of a real folder.
#include "downloads/download_names.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "support/temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using kova::downloads::free_file_name;
using kova::downloads::plain_file_name;

TEST(DownloadNames, AProposedNameBecomesAPlainFileName) {
  const struct {
    std::string proposed, plain;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"../../x.bin", "x.bin"},
      {"/home/user/.config/autostart/evil.desktop", "evil.desktop"},
      {"sub/dir/file.txt", "file.txt"},
      {"..", "download"},
      {".", "download"},
      {"../..", "download"},
      {"folder/", "download"},
      {"", "download"},
      {"/", "download"},
      {".hidden", ".hidden"},
      {"...", "..."},
      {std::string("a\0b", 3), "a_b"},
      {"tab\there\nnew\x7F", "tab_here_new_"},
      {"c1\xC2\x85z", "c1_z"},
      {"caf\xC3\xA9 \xE2\x9C\x93.txt", "caf\xC3\xA9 \xE2\x9C\x93.txt"},
      {"a\\b.txt", "a\\b.txt"},  // a backslash is an ordinary character here
  };
  for (const auto& c : cases) EXPECT_EQ(plain_file_name(c.proposed), c.plain) << c.proposed;
}

TEST(DownloadNames, ATakenNameGetsTheFirstFreeNumberBeforeItsExtension) {
  kova::test::TempFolder folder("kova-download-names");
  const fs::path& dir = folder.path();
  for (const char* name : {"x.bin", "x (1).bin", "notes", "archive.tar.gz", ".bashrc", "a.b.c"})
    std::ofstream(dir / name) << "taken";
  fs::create_directory(dir / "folder.d");
  fs::create_symlink(dir / "nowhere", dir / "dangling.txt");
  const struct {
    std::string name, free;
  } cases[] = {
      {"free.bin", "free.bin"},     {"x.bin", "x (2).bin"},
      {"notes", "notes (1)"},       {"archive.tar.gz", "archive (1).tar.gz"},
      {".bashrc", ".bashrc (1)"},   {"a.b.c", "a.b (1).c"},
      {"folder.d", "folder (1).d"}, {"dangling.txt", "dangling (1).txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(free_file_name(dir, c.name, nullptr), c.free) << c.name;
}

TEST(DownloadNames, NamesOtherDownloadsAreAboutToWriteAreTakenToo) {
  kova::test::TempFolder folder("kova-download-names");
  const std::set<std::string> coming = {"x.bin", "x (1).bin"};
  std::vector<std::string> asked;
  const auto reserved = [&](const std::string& name) {
    asked.push_back(name);
    return coming.count(name) > 0;
  };
  EXPECT_EQ(free_file_name(folder.path(), "x.bin", reserved), "x (2).bin");
  EXPECT_EQ(asked, (std::vector<std::string>{"x.bin", "x (1).bin", "x (2).bin"}));
  EXPECT_TRUE(fs::is_empty(folder.path()));  // only looked at
}

}  // namespace
