// The names ordinary downloads get in the download folder: what a page or a server proposed,
// reduced to a plain file name the engine can write, and the " (n)" rule against the files of a
// real folder and the names running downloads write.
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
using kova::downloads::in_progress_name;
using kova::downloads::kMaxNameBytes;
using kova::downloads::plain_file_name;

// n copies of a text.
std::string times(std::size_t n, std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += text;
  return out;
}

// Whether the bytes are well-formed UTF-8.
bool well_formed(const std::string& bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    const std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || i + length > bytes.size()) return false;
    for (std::size_t k = 1; k < length; ++k)
      if ((static_cast<unsigned char>(bytes[i + k]) & 0xC0) != 0x80) return false;
    i += length;
  }
  return true;
}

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
      // The engine reads these as the parent folder and fails the download.
      {"...", "download"},
      {".....", "download"},
      {".. ", "download"},
      {" ...", "download"},
      {". .", ". ."},
      {"..a", "..a"},
      {"a..", "a.."},
      {std::string("a\0b", 3), "a_b"},
      {"tab\there\nnew\x7F", "tab_here_new_"},
      {"c1\xC2\x85z", "c1_z"},
      {"caf\xC3\xA9 \xE2\x9C\x93.txt", "caf\xC3\xA9 \xE2\x9C\x93.txt"},
      {"a\\b.txt", "a\\b.txt"},  // a backslash is an ordinary character here
      // Direction controls, which can make a name read as another: "invoice<RLO>fdp.exe" is
      // shown as "invoiceexe.pdf".
      {"invoice\u202Efdp.exe", "invoice_fdp.exe"},
      {"\u200Eltr\u200Frtl\u061Calm.txt", "_ltr_rtl_alm.txt"},
      {"\u202A\u202B\u202C\u202D.txt", "____.txt"},
      {"\u2066\u2067\u2068\u2069.txt", "____.txt"},
      // Their neighbours are ordinary characters.
      {"\u2029\u202F\u2065\u206A\u200D.txt", "\u2029\u202F\u2065\u206A\u200D.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(plain_file_name(c.proposed), c.plain) << c.proposed;
}

// The engine writes a download as its name plus ".download" and fails one whose name and that
// are longer than a file name can be (255 bytes): longer names are cut at a character boundary,
// their extension kept.
TEST(DownloadNames, ALongNameIsCutToWhatTheEngineCanWrite) {
  EXPECT_EQ(kMaxNameBytes + std::string_view(".download").size(), 255u);
  const std::string fits = std::string(kMaxNameBytes - 4, 'a') + ".txt";
  const struct {
    std::string proposed, plain;
  } cases[] = {
      {fits, fits},
      // 250 bytes with a three-byte character across the cut (at 239), the extension kept whole.
      {std::string(237, 'b') + "\xE2\x9C\x93" + "bbb.tar.gz", std::string(237, 'b') + ".tar.gz"},
      {std::string(238, 'b') + "\xE2\x9C\x93" + "bb.tar.gz", std::string(238, 'b') + ".tar.gz"},
      {std::string(239, 'b') + "\xE2\x9C\x93" + "b.tar.gz", std::string(239, 'b') + ".tar.gz"},
      // 300 bytes of two-byte characters: the cut falls inside one.
      {"x" + times(147, "\xC3\xA9") + "y.pdf", "x" + times(120, "\xC3\xA9") + ".pdf"},
      // Four-byte characters, the cut (at 242) at each of their bytes.
      {"c" + times(70, "\xF0\x9F\x98\x80") + ".txt", "c" + times(60, "\xF0\x9F\x98\x80") + ".txt"},
      {"cc" + times(70, "\xF0\x9F\x98\x80") + ".txt", "cc" + times(60, "\xF0\x9F\x98\x80") + ".txt"},
      {"ccc" + times(70, "\xF0\x9F\x98\x80") + ".txt", "ccc" + times(59, "\xF0\x9F\x98\x80") + ".txt"},
      {"cccc" + times(70, "\xF0\x9F\x98\x80") + ".txt", "cccc" + times(59, "\xF0\x9F\x98\x80") + ".txt"},
      // No extension, or one too long to be one: the beginning is kept.
      {std::string(300, 'd'), std::string(kMaxNameBytes, 'd')},
      {"e." + std::string(298, 'x'), "e." + std::string(kMaxNameBytes - 2, 'x')},
      // The controls are replaced before the cut, which leaves no half of one.
      {std::string(240, 'f') + "\u202E" + std::string(10, 'g') + ".txt", std::string(240, 'f') + "_g.txt"},
      // A cut that leaves only dots would read as the parent folder.
      {std::string(250, '.') + times(130, "\xC3\xA9"), "download"},
      {std::string(250, '.') + "\xC3\xA9", std::string(243, '.') + ".\xC3\xA9"},
  };
  for (const auto& c : cases) {
    const std::string plain = plain_file_name(c.proposed);
    EXPECT_EQ(plain, c.plain) << c.proposed.size() << " bytes: " << c.proposed;
    EXPECT_LE(in_progress_name(plain).size(), 255u);
    EXPECT_TRUE(well_formed(plain)) << plain;
  }
}

TEST(DownloadNames, TheEngineWritesADownloadUnderItsNameAndDotDownload) {
  EXPECT_EQ(in_progress_name("x.bin"), "x.bin.download");
  EXPECT_EQ(in_progress_name("x"), "x.download");
  // The engine adds no second dot.
  EXPECT_EQ(in_progress_name("x."), "x.download");
  EXPECT_EQ(in_progress_name(". ."), ". .download");
}

TEST(DownloadNames, ATakenNameGetsTheFirstFreeNumberBeforeItsExtension) {
  kova::test::TempFolder folder("kova-download-names");
  const fs::path& dir = folder.path();
  for (const char* name : {"x.bin", "x (1).bin", "notes", "archive.tar.gz", ".bashrc", "a.b.c"})
    std::ofstream(dir / name) << "taken";
  fs::create_directory(dir / "folder.d");
  fs::create_symlink(dir / "nowhere", dir / "dangling.txt");
  // What the engine is writing, or left: the in-progress names, links too.
  for (const char* name : {"bar.bin.download", "bar (1).bin.download", "y.download", "z.download", "z (1).download"})
    std::ofstream(dir / name) << "being written";
  fs::create_symlink(dir / "nowhere", dir / "planted.bin.download");
  fs::create_symlink(dir / "x.bin", dir / "linked.txt.download");
  const struct {
    std::string name, free;
  } cases[] = {
      {"free.bin", "free.bin"},
      {"x.bin", "x (2).bin"},
      {"notes", "notes (1)"},
      {"archive.tar.gz", "archive (1).tar.gz"},
      {".bashrc", ".bashrc (1)"},
      {"a.b.c", "a.b (1).c"},
      {"folder.d", "folder (1).d"},
      {"dangling.txt", "dangling (1).txt"},
      {"bar.bin", "bar (2).bin"},
      {"bar.bin.download", "bar.bin (1).download"},
      {"y", "y (1)"},
      {"y.", "y (1)."},
      {"z.", "z (2)."},
      {"planted.bin", "planted (1).bin"},
      {"linked.txt", "linked (1).txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(free_file_name(dir, c.name, nullptr), c.free) << c.name;
}

TEST(DownloadNames, NamesOtherDownloadsAreAboutToWriteAreTakenToo) {
  kova::test::TempFolder folder("kova-download-names");
  // Running downloads "x.bin" and "x (1).bin.download" write these.
  const std::set<std::string> coming = {"x.bin", "x.bin.download", "x (1).bin.download", "x (1).bin.download.download"};
  std::vector<std::string> asked;
  const auto reserved = [&](const std::string& name) {
    asked.push_back(name);
    return coming.count(name) > 0;
  };
  EXPECT_EQ(free_file_name(folder.path(), "x.bin", reserved), "x (2).bin");
  EXPECT_EQ(asked,
            (std::vector<std::string>{"x.bin", "x (1).bin", "x (1).bin.download", "x (2).bin", "x (2).bin.download"}));
  asked.clear();
  EXPECT_EQ(free_file_name(folder.path(), "x.bin.download", reserved), "x.bin (1).download");
  EXPECT_TRUE(fs::is_empty(folder.path()));  // only looked at
}

// A taken long name gets its number inside the length the engine can write.
TEST(DownloadNames, TheNumberOfALongNameFitsToo) {
  kova::test::TempFolder folder("kova-download-names");
  const std::string name = plain_file_name(std::string(120, 'a') + times(70, "\xE2\x9C\x93") + ".tar.gz");
  ASSERT_EQ(name, std::string(120, 'a') + times(39, "\xE2\x9C\x93") + ".tar.gz");
  std::ofstream(folder.path() / name) << "taken";
  const std::string second = free_file_name(folder.path(), name, nullptr);
  EXPECT_EQ(second, std::string(120, 'a') + times(38, "\xE2\x9C\x93") + " (1).tar.gz");
  std::set<std::string> taken = {name, second};
  for (int n = 2; n <= 10; ++n) {
    const std::string next =
        free_file_name(folder.path(), name, [&](const std::string& c) { return taken.count(c) > 0; });
    EXPECT_LE(next.size(), kMaxNameBytes) << next;
    EXPECT_TRUE(next.ends_with(" (" + std::to_string(n) + ").tar.gz")) << next;
    EXPECT_TRUE(well_formed(next)) << next;
    taken.insert(next);
  }
}

}  // namespace
