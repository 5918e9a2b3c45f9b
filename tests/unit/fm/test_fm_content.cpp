// Reading and writing pieces of files, and starting files with administrator rights through a
// stand-in for pkexec.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "fm/content.hpp"
#include "unit/fm/fm_test_support.hpp"

namespace kova::fm {
namespace {

using test::error_of;
using test::read_file;
using test::write_file;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Converts between fw::Bytes and std::string byte for byte, so zero bytes survive.
std::string text_of(const fw::Bytes& b) { return std::string(b.begin(), b.end()); }
fw::Bytes bytes_of(const std::string& s) { return fw::Bytes(s.begin(), s.end()); }

class FmContent : public test::FolderTest {
 protected:
  // Sends body with offset as the offset header's value; std::nullopt means a request without the
  // header.
  void write(const std::string& rel, const std::string& body, std::optional<std::string> offset) {
    const fw::Bytes b = bytes_of(body);
    write_piece(&b, p(rel), offset);
  }
};

TEST_F(FmContent, ReadsPiecesOfRegularFilesOnly) {
  std::string ten_mib(10u << 20, '\0');
  // Byte i holds i*7 modulo 256, so a piece read from a wrong offset shows up as different bytes.
  for (std::size_t i = 0; i < ten_mib.size(); ++i) ten_mib[i] = static_cast<char>(i * 7);
  write_file(p("big"), ten_mib);
  // 20000000 is above kPieceLimit, so only the first kPieceLimit bytes come back.
  EXPECT_EQ(text_of(read_piece(p("big"), 0, 20000000)), ten_mib.substr(0, kPieceLimit));
  // An offset at or past the end, or a zero length, gives an empty piece rather than an error.
  EXPECT_EQ(text_of(read_piece(p("big"), 10u << 20, 100)), "");
  EXPECT_EQ(text_of(read_piece(p("big"), 20u << 20, 100)), "");
  EXPECT_EQ(text_of(read_piece(p("big"), 5, 0)), "");
  // (10 << 20) - 3 is 10485757: 100 bytes are asked for, but only the last 3 exist.
  EXPECT_EQ(text_of(read_piece(p("big"), (10u << 20) - 3, 100)), ten_mib.substr((10u << 20) - 3));
  fs::create_symlink("big", p("link"));
  EXPECT_EQ(read_piece(p("link"), 1, 4).size(), 4u);
  ASSERT_EQ(::mkfifo(p("fifo").c_str(), 0600), 0);
  fs::create_directory(p("folder"));
  struct Case {
    std::string path;
    std::string error;
  };
  // Every target that isn't a regular file gives EINVAL. The last path ends in a NUL byte then
  // "x", and it is refused with EINVAL rather than cut short at the NUL.
  const Case failures[] = {{p("fifo"), "Invalid argument (os error 22)"},
                           {p("folder"), "Invalid argument (os error 22)"},
                           {"/dev/zero", "Invalid argument (os error 22)"},
                           {p("none"), "No such file or directory (os error 2)"},
                           {p("big") + std::string("\0x", 2), "Invalid argument (os error 22)"}};
  for (const Case& c : failures) EXPECT_EQ(error_of([&] { read_piece(c.path, 0, 10); }), c.error) << c.path;
  write_file(p("secret"), "s");
  ASSERT_EQ(::chmod(p("secret").c_str(), 0), 0);
  // The file has mode 0, but root would still read it; the capabilities stay dropped until the
  // test ends.
  test::WithoutFileCapabilities as_a_user;
  EXPECT_EQ(error_of([&] { read_piece(p("secret"), 0, 1); }), "Permission denied (os error 13)");
}

TEST_F(FmContent, WritesPiecesInOrder) {
  write("f", "hello ", "0");
  write("f", "world", "6");
  write("f", "!", "+11");
  // Each offset must equal the current size: 0, then 6, then 11 written as "+11" with a leading
  // plus. After these three pieces the file is 12 bytes long.
  EXPECT_EQ(read_file(p("f")), "hello world!");
  // Repeated, skipped or garbled pieces never touch the file.
  for (const char* offset : {"6", "13", "", "abc", "-1", " 12", "0x0c"})
    EXPECT_EQ(error_of([&] { write("f", "X", std::string(offset)); }), "Out of order.") << offset;
  EXPECT_EQ(read_file(p("f")), "hello world!");
  // Without the header it is a first piece.
  write("f", "new", std::nullopt);
  // A piece without the header starts the file over, replacing all twelve bytes.
  EXPECT_EQ(read_file(p("f")), "new");
  write("empty", "", "0");
  EXPECT_EQ(read_file(p("empty")), "");
  // A later piece for a missing file fails with ENOENT instead of creating the file.
  EXPECT_EQ(error_of([&] { write("missing", "x", "5"); }), "No such file or directory (os error 2)");
}

TEST_F(FmContent, WriteRefusals) {
  const fw::Bytes small = bytes_of("x");
  const fw::Bytes limit(kPieceLimit, 'y');
  const fw::Bytes over(kPieceLimit + 1, 'y');
  EXPECT_EQ(error_of([&] { write_piece(nullptr, p("f"), "0"); }), "No bytes.");
  EXPECT_EQ(error_of([&] { write_piece(&over, p("f"), "0"); }), "Too big a piece.");
  EXPECT_EQ(error_of([&] { write_piece(&small, std::nullopt, "0"); }), "No path.");
  // A path holding bytes above 0x7F, or a line break, counts as no path at all.
  EXPECT_EQ(error_of([&] { write_piece(&small, p("f\xC3\xA9"), "0"); }), "No path.");
  EXPECT_EQ(error_of([&] { write_piece(&small, p("f\n"), "0"); }), "No path.");
  // "%00" is decoded to a NUL byte, which the system call then refuses with EINVAL.
  EXPECT_EQ(error_of([&] { write_piece(&small, p("f%00x"), "0"); }), "Invalid argument (os error 22)");
  EXPECT_FALSE(fs::exists(p("f")));
  write_piece(&limit, p("f"), "0");
  // The second piece starts at 8388608 and the size ends at twice kPieceLimit, so the limit is
  // 8388608 bytes and a piece of exactly that size is allowed.
  write_piece(&limit, p("f"), "+8388608");
  EXPECT_EQ(fs::file_size(p("f")), 2 * kPieceLimit);
  // Percent escapes, a lone "%" and a "+" in the path.
  write_piece(&small, (tmp_.path() / "a%20b%2B%.txt").string(), "0");
  // "%20" becomes a blank and "%2B" a plus, while a "%" without two hex digits after it is kept as
  // it is.
  EXPECT_EQ(read_file(p("a b+%.txt")), "x");
  write_piece(&small, (tmp_.path() / "a+b.txt").string(), std::nullopt);
  // A raw "+" in the path stays a plus and doesn't become a blank.
  EXPECT_TRUE(fs::exists(p("a+b.txt")));
}

TEST_F(FmContent, WritesTouchRegularFilesOnlyAndNeverHangOnAFifo) {
  const fw::Bytes small = bytes_of("x");
  ASSERT_EQ(::mkfifo(p("fifo").c_str(), 0600), 0);
  fs::create_directory(p("folder"));
  for (const std::string& target : {p("fifo"), p("folder"), std::string("/dev/null")}) {
    // Opening a FIFO for writing blocks until a reader appears, so without this refusal the test
    // would hang; first and later pieces are refused alike.
    EXPECT_EQ(error_of([&] { write_piece(&small, target, "0"); }), "Invalid argument (os error 22)") << target;
    EXPECT_EQ(error_of([&] { write_piece(&small, target, "1"); }), "Invalid argument (os error 22)") << target;
  }
  write_file(p("ro"), "keep");
  ASSERT_EQ(::chmod(p("ro").c_str(), 0444), 0);
  test::WithoutFileCapabilities as_a_user;
  EXPECT_EQ(error_of([&] { write_piece(&small, p("ro"), "0"); }), "Permission denied (os error 13)");
  EXPECT_EQ(read_file(p("ro")), "keep");
}

// A stand-in for pkexec in a folder put first in PATH: it refuses when a file "refuse" lies
// beside it, else runs the program in a cleared environment, as pkexec does.
class FmRunAs : public FmContent {
 protected:
  void SetUp() override {
    fs::create_directories(p("bin"));
    write_file(p("bin/pkexec"),
               "#!/bin/sh\n"
               "if [ -e \"$(dirname \"$0\")/refuse\" ]; then exit 126; fi\n"
               "exec env -i \"$@\"\n");
    fs::permissions(p("bin/pkexec"), fs::perms::owner_all);
    path_ = getenv("PATH");
    setenv("PATH", (p("bin") + ":" + path_).c_str(), 1);
    // env -i clears the environment, so ":77" can reach the program only through the arguments
    // handed to pkexec.
    setenv("DISPLAY", ":77", 1);
  }
  // Restores PATH, which FailuresAndRefusals also changes.
  void TearDown() override { setenv("PATH", path_.c_str(), 1); }
  // Polls every 50 ms for up to 20 s, since the started program may still be running when
  // run_as_admin returns.
  bool eventually_exists(const std::string& path) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
      if (fs::exists(path)) return true;
      std::this_thread::sleep_for(50ms);
    }
    return fs::exists(path);
  }
  std::string path_;
};

TEST_F(FmRunAs, StartsTheFileInItsFolderWithTheDisplay) {
  fs::create_directories(p("prog dir"));
  // The marker is written under a temporary name and then moved, so once it exists its content is
  // complete.
  write_file(p("prog dir/run me"),
             "#!/bin/sh\necho \"$PWD|$DISPLAY\" > \"$PWD/marker.tmp\"\nmv \"$PWD/marker.tmp\" \"$PWD/marker\"\n");
  fs::permissions(p("prog dir/run me"), fs::perms::owner_all);
  run_as_admin(p("prog dir/run me"), KOVA_RUNAS_HELPER);
  ASSERT_TRUE(eventually_exists(p("prog dir/marker")));
  // The program ran in its own folder, whose name holds a blank, and it saw the display.
  EXPECT_EQ(read_file(p("prog dir/marker")), p("prog dir") + "|:77\n");
}

TEST_F(FmRunAs, FailuresAndRefusals) {
  write_file(p("plain.txt"), "not a program");
  fs::create_directory(p("folder"));
  EXPECT_EQ(error_of([&] { run_as_admin(p("folder"), KOVA_RUNAS_HELPER); }), "Not a file.");
  EXPECT_EQ(error_of([&] { run_as_admin(p("none"), KOVA_RUNAS_HELPER); }), "Not a file.");
  // A file that isn't executable fails with error 13 (EACCES).
  EXPECT_EQ(error_of([&] { run_as_admin(p("plain.txt"), KOVA_RUNAS_HELPER); }),
            "The system couldn't start it (error 13).");
  write_file(p("bin/refuse"), "");
  // The stub exits 126 when "refuse" exists, and run_as_admin reports that as a refusal at the
  // prompt.
  EXPECT_EQ(error_of([&] { run_as_admin(p("plain.txt"), KOVA_RUNAS_HELPER); }),
            "Not started: cancelled at the prompt, or not allowed.");
  setenv("PATH", p("nothing").c_str(), 1);
  // With no pkexec on PATH, the start fails with error 2 (ENOENT).
  EXPECT_EQ(error_of([&] { run_as_admin(p("plain.txt"), KOVA_RUNAS_HELPER); }),
            "The system couldn't start it (error 2).");
}

}  // namespace
}  // namespace kova::fm
