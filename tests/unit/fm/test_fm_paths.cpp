// How the file manager reads paths, names, header values and the mount table.
#include <gtest/gtest.h>

#include "fm/paths.hpp"
#include "platform/mounts.hpp"

namespace kova::fm {
namespace {

// Trailing slashes and a trailing "." are dropped before the last component is taken, so "/a/b/./"
// gives name b under "/a". "." and ".." have no final name, and "/" and "" have neither a name nor
// a parent.
TEST(FmPaths, FinalNamesAndParents) {
  struct Case {
    const char* path;
    // std::nullopt means the call returns no value at all, which is not the same as an empty
    // string.
    std::optional<std::string> name;
    std::optional<std::string> parent;
  };
  const Case cases[] = {
      {"/a/b", "b", "/a"},
      {"/a/b/", "b", "/a"},
      {"/a/b/.", "b", "/a"},
      {"/a/b/./", "b", "/a"},
      {"/a", "a", "/"},
      {"//a", "a", "/"},
      {"a", "a", ""},
      {"a/b", "b", "a"},
      {"./a", "a", "."},
      {"/", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {".", std::nullopt, ""},
      {"..", std::nullopt, ""},
      {"/a/..", std::nullopt, "/a"},
      {"/a/b\\c", "b\\c", "/a"},
      {"/a/x y", "x y", "/a"},
  };
  for (const Case& c : cases) {
    // Streaming the path names the failing case, since the loop otherwise reports only a line.
    EXPECT_EQ(final_name(c.path), c.name) << c.path;
    EXPECT_EQ(parent_path(c.path), c.parent) << c.path;
  }
}

// An accepted name is returned unchanged. Up to 255 bytes pass and 256 fail, and colon, backslash,
// spaces and a leading dash are all allowed.
TEST(FmPaths, FileNamesARenameAccepts) {
  for (const char* bad : {"", ".", "..", "a/b", "/"}) EXPECT_FALSE(check_file_name(bad)) << bad;
  // The length constructor keeps the embedded NUL, where a plain const char* would end at it.
  EXPECT_FALSE(check_file_name(std::string("a\0b", 3)));
  EXPECT_FALSE(check_file_name(std::string(256, 'x')));
  EXPECT_EQ(check_file_name(std::string(255, 'x')), std::string(255, 'x'));
  for (const char* good : {"a", "a:b", "a\\b", " x ", "...", "-rf", "A.txt"}) EXPECT_EQ(check_file_name(good), good);
}

// Only a '%' with two hex digits, in either case, is decoded, and '+' stays as it is. Incomplete
// or non-hex escapes stay as text, and a decoded byte that isn't valid UTF-8, such as %FF, becomes
// U+FFFD (EF BF BD).
TEST(FmPaths, PercentDecoding) {
  const std::pair<std::string, std::string> cases[] = {
      {"%2Ftmp%2Fa%20b.txt", "/tmp/a b.txt"},
      {"100%.txt", "100%.txt"},
      {"a+b.txt", "a+b.txt"},
      {"%41%4a%4A", "AJJ"},
      {"%", "%"},
      {"%4", "%4"},
      {"%zz", "%zz"},
      {"%C3%A9", "\xC3\xA9"},
      {"%FF", "\xEF\xBF\xBD"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(percent_decode(in), out) << in;
  EXPECT_EQ(percent_decode("a%00b"), std::string("a\0b", 3));  // kept: the open refuses it
}

TEST(FmPaths, InvalidUtf8BecomesReplacementCharacters) {
  EXPECT_EQ(valid_utf8("plain"), "plain");
  EXPECT_EQ(valid_utf8("a\xFF"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
  // A lone lead byte with no continuation becomes one replacement character.
  EXPECT_EQ(valid_utf8("\xC3"), "\xEF\xBF\xBD");
  EXPECT_EQ(valid_utf8("\xE2\x82\xAC"), "\xE2\x82\xAC");
}

// Only decimal digits with an optional leading '+' are accepted, up to UINT64_MAX. One more, 2^64,
// overflows and is refused.
TEST(FmPaths, Offsets) {
  EXPECT_EQ(parse_offset("0"), 0u);
  EXPECT_EQ(parse_offset("+8388608"), 8388608u);
  EXPECT_EQ(parse_offset("18446744073709551615"), UINT64_MAX);
  for (const char* bad : {"", "+", "abc", "-1", "1.5", " 1", "1 ", "18446744073709551616", "0x10"})
    EXPECT_FALSE(parse_offset(bad)) << bad;
}

// The lines are in mountinfo form. The mount point's \040 is read as a space, the garbage line is
// skipped, and the repeated stick path appears once, at the place of its later line.
TEST(FmMounts, RealMountPointsFromTheTable) {
  const std::string table =
      "22 28 0:21 / /proc rw,relatime - proc proc rw\n"
      "24 28 0:6 / /dev rw,relatime - devtmpfs devtmpfs rw\n"
      "28 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
      "29 28 0:26 / /tmp rw - tmpfs tmpfs rw\n"
      "30 28 8:17 / /media/user/My\\040Stick rw shared:5 - vfat /dev/sdb1 rw\n"
      "31 28 0:50 / /mnt/share rw - nfs4 server:/export rw\n"
      "32 28 0:51 / /mnt/box rw master:3 - fuse.sshfs user@host: rw\n"
      "33 28 254:0 /var/lib/x/hosts /etc/hosts rw - ext4 /dev/vda rw\n"
      "34 28 8:2 /@home /home rw - btrfs /dev/sda2 rw\n"
      "35 28 8:17 / /media/user/My\\040Stick rw - vfat /dev/sdb1 rw\n"
      "36 28 0:60 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"
      "garbage line\n";
  const auto mounts = platform::parse_mount_table(table);
  std::vector<std::string> paths;
  for (const auto& m : mounts) paths.push_back(m.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/", "/mnt/share", "/mnt/box", "/home", "/media/user/My Stick"}));
  // Indexes follow the order checked above: nfs4 and fuse.sshfs count as network, and ext4 does
  // not.
  EXPECT_TRUE(mounts[1].network);
  EXPECT_TRUE(mounts[2].network);
  EXPECT_FALSE(mounts[0].network);
}

}  // namespace
}  // namespace kova::fm
