// Zip archives through bsdtar: the checks before it runs, names that look like options, a
// failed pack that leaves nothing, and hostile archives that land nothing outside and nothing
// privileged.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "fm/archive.hpp"
#include "platform/files.hpp"
#include "support/session.hpp"
#include "unit/fm/fm_test_support.hpp"

namespace kova::fm {
namespace {

using test::error_of;
using test::read_file;
using test::write_file;
namespace fs = std::filesystem;

// Fixture tree for the archive tests: data/ holds files named "-Cx" and "@x.tar", which bsdtar
// would read as an option and as an archive to copy entries from if they reached it as plain
// arguments, plus a nested folder; other/ gives a second parent folder, so packing from two
// folders can be checked.
class FmArchive : public test::FolderTest {
 protected:
  void SetUp() override {
    fs::create_directories(p("data/folder/inner"));
    fs::create_directories(p("other"));
    fs::create_directories(p("out"));
    write_file(p("data/a.txt"), "alpha");
    write_file(p("data/-Cx"), "dash");
    write_file(p("data/@x.tar"), "at");
    write_file(p("data/folder/inner/c.txt"), "charlie");
    write_file(p("other/b.txt"), "bravo");
  }
  // A Python script that writes a hostile archive at the path it is given.
  void make_with_python(const std::string& script, const std::string& path) {
    const auto out = test::run_program({"python3", "-c", script, path});
    ASSERT_EQ(out.status, 0) << out.text;
  }
};

TEST_F(FmArchive, ChecksBeforeTarRuns) {
  write_file(p("out/there.zip"), "keep");
  struct Case {
    std::vector<std::string> paths;
    std::string archive;
    std::string error;
  };
  // Each case must fail before tar starts. "zip" alone lacks the ".zip" ending. The third case has
  // an empty selection yet gets the "Already there" sentence, so the existing-archive check runs
  // before the empty-selection one. "data/.." is refused like "/" even beside a valid file.
  const Case cases[] = {
      {{p("data/a.txt")}, p("out/backup.tar.gz"), "The archive's name ends in .zip."},
      {{p("data/a.txt")}, "zip", "The archive's name ends in .zip."},
      {{}, p("out/there.zip"), "Already there: the archive"},
      {{}, p("out/new.zip"), "Nothing chosen."},
      {{"/"}, p("out/new.zip"), "Not a whole disk."},
      {{p("data/a.txt"), p("data/..")}, p("out/new.zip"), "Not a whole disk."},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of([&] { pack(c.paths, c.archive); }), c.error) << c.archive;
  EXPECT_EQ(read_file(p("out/there.zip")), "keep");
  EXPECT_EQ(names("out"), (std::vector<std::string>{"there.zip"}));
}

// Each path is stored under its bare name, relative to its own parent: a.txt and b.txt come from
// different folders yet both sit at the top level, and the upper-case ".ZIP" ending is accepted.
TEST_F(FmArchive, PacksNamesAsNamesFromTheirOwnFoldersAndUnpacksThem) {
  pack({p("data/a.txt"), p("data/-Cx"), p("data/@x.tar"), p("data/folder"), p("other/b.txt")}, p("out/Backup.ZIP"));
  EXPECT_EQ(names("out"), (std::vector<std::string>{"Backup.ZIP"}));
  const auto listing = test::run_program({"bsdtar", "-tf", p("out/Backup.ZIP")});
  // Entries appear in the order the paths were given, each folder followed by its contents.
  EXPECT_EQ(listing.text, "a.txt\n-Cx\n@x.tar\nfolder/\nfolder/inner/\nfolder/inner/c.txt\nb.txt\n");
  struct stat st {};
  ASSERT_EQ(::stat(p("out/Backup.ZIP").c_str(), &st), 0);
  // The archive gets 0666 less the umask, so with a umask of 022 it is 0644.
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~platform::current_umask());

  // "unpacked/deeper" doesn't exist yet; unpack makes it, parents included.
  unpack(p("out/Backup.ZIP"), p("unpacked/deeper"));
  EXPECT_EQ(read_file(p("unpacked/deeper/a.txt")), "alpha");
  EXPECT_EQ(read_file(p("unpacked/deeper/-Cx")), "dash");
  EXPECT_EQ(read_file(p("unpacked/deeper/@x.tar")), "at");
  EXPECT_EQ(read_file(p("unpacked/deeper/folder/inner/c.txt")), "charlie");
  EXPECT_EQ(read_file(p("unpacked/deeper/b.txt")), "bravo");
}

TEST_F(FmArchive, AFailedPackLeavesNothingAndDeletesNoArchiveItDidNotMake) {
  // tar's messages, each without the program's own name (the sentence names tar once).
  EXPECT_EQ(error_of([&] { pack({p("data/missing")}, p("out/x.zip")); }),
            "tar: ./missing: Cannot stat: No such file or directory\nError exit delayed from previous errors.");
  // A pack that fails leaves no partial archive behind.
  EXPECT_EQ(names("out"), std::vector<std::string>{});
  write_file(p("data/not-an-archive.zip"), "not an archive at all\n");
  const std::string not_archive = error_of([&] { unpack(p("data/not-an-archive.zip"), p("out/n")); });
  // rfind with position 0 tests for the "tar: " prefix, and the sentence must not name bsdtar
  // itself.
  EXPECT_EQ(not_archive.rfind("tar: ", 0), 0u) << not_archive;
  EXPECT_EQ(not_archive.find("bsdtar"), std::string::npos) << not_archive;
  // Whatever the failed unpack left is removed, so the last listing of out/ shows only what the
  // PATH cases leave.
  fs::remove_all(p("out/n"));
  const std::string path = getenv("PATH");
  // With PATH pointing at a missing folder, bsdtar can't be found; PATH is restored right after
  // the two calls, before the checks.
  setenv("PATH", p("nothing-here").c_str(), 1);
  const std::string pack_error = error_of([&] { pack({p("data/a.txt")}, p("out/x.zip")); });
  const std::string unpack_error = error_of([&] { unpack(p("data/a.txt"), p("out/u")); });
  setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(pack_error, "tar: program not found");
  EXPECT_EQ(unpack_error, "tar: program not found");
  // The unpack leaves its destination folder u, while the failed pack leaves no x.zip.
  EXPECT_EQ(names("out"), std::vector<std::string>{"u"});
}

TEST_F(FmArchive, TheArchiveMustBeARegularFile) {
  ASSERT_EQ(::mkfifo(p("data/pipe.zip").c_str(), 0600), 0);
  // A FIFO or a folder as the archive gives EINVAL and a missing one gives ENOENT, and none of the
  // three makes the destination.
  EXPECT_EQ(error_of([&] { unpack(p("data/pipe.zip"), p("out/u")); }), "Invalid argument (os error 22)");
  EXPECT_EQ(error_of([&] { unpack(p("data/none.zip"), p("out/u")); }), "No such file or directory (os error 2)");
  EXPECT_EQ(error_of([&] { unpack(p("data/folder"), p("out/u")); }), "Invalid argument (os error 22)");
  EXPECT_FALSE(fs::exists(p("out/u")));
}

TEST_F(FmArchive, HostileArchivesLandNothingOutsideAndNothingPrivileged) {
  const std::string tar_script = R"PY(
import io, sys, tarfile
with tarfile.open(sys.argv[1], 'w') as t:
    def add(name, data=b'', **kw):
        info = tarfile.TarInfo(name)
        for k, v in kw.items(): setattr(info, k, v)
        info.size = len(data) if info.type == tarfile.REGTYPE else 0
        t.addfile(info, io.BytesIO(data) if info.type == tarfile.REGTYPE else None)
    add('ok.txt', b'fine')
    add('../escaped.txt', b'up')
    add(OUTSIDE_ABS, b'abs')
    add('link', type=tarfile.SYMTYPE, linkname=OUTSIDE_DIR)
    add('link/through.txt', b'through')
    add('setuid', b'#!/bin/sh\n', mode=0o6755, uid=1234, gid=1234, uname='nobody', gname='nogroup')
    add('device', type=tarfile.CHRTYPE, devmajor=1, devminor=3, mode=0o666)
    add('fifo', type=tarfile.FIFOTYPE, mode=0o644)
)PY";
  // Each key occurs once in the script, so replace swaps that single occurrence for the path in
  // Python quotes.
  std::string script = tar_script;
  const auto replace = [&](const std::string& key, const std::string& value) {
    script.replace(script.find(key), key.size(), "'" + value + "'");
  };
  replace("OUTSIDE_ABS", p("abs-target.txt"));
  replace("OUTSIDE_DIR", p("outside"));
  fs::create_directories(p("outside"));
  make_with_python(script, p("hostile.tar"));
  // The unpack reports a tar error for the entries it refuses, yet still extracts the harmless
  // ok.txt.
  const std::string error = error_of([&] { unpack(p("hostile.tar"), p("dest")); });
  EXPECT_EQ(error.rfind("tar: ", 0), 0u) << error;
  EXPECT_EQ(read_file(p("dest/ok.txt")), "fine");
  EXPECT_FALSE(fs::exists(p("escaped.txt")));
  EXPECT_FALSE(fs::exists(p("abs-target.txt")));
  // link/through.txt must not be written through the stored symlink into outside/.
  EXPECT_TRUE(fs::is_empty(p("outside")));
  struct stat st {};
  ASSERT_EQ(::stat(p("dest/setuid").c_str(), &st), 0);
  // The setuid and setgid bits are dropped, and the file belongs to the running user, not to uid
  // 1234.
  EXPECT_EQ(st.st_mode & 06000, 0u);
  EXPECT_EQ(st.st_uid, ::getuid());
  // The character device is never made; the FIFO may be skipped or made, but if it is there it
  // must be a FIFO.
  EXPECT_FALSE(fs::exists(p("dest/device")));
  if (fs::exists(p("dest/fifo"))) {
    EXPECT_TRUE(fs::is_fifo(p("dest/fifo")));
  }

  const std::string zip_script = R"PY(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    z.writestr('fine.txt', 'fine')
    z.writestr('../../zip-escaped.txt', 'up')
    z.writestr('/zip-abs.txt', 'abs')
)PY";
  make_with_python(zip_script, p("hostile.zip"));
  // The destination lies two levels down, so "../../zip-escaped.txt" would land at the test
  // folder's root; both that spot and zdest/ are checked, and the absolute entry must not reach
  // the file system root.
  const std::string zip_error = error_of([&] { unpack(p("hostile.zip"), p("zdest/inner")); });
  EXPECT_EQ(zip_error.rfind("tar: ", 0), 0u) << zip_error;
  EXPECT_EQ(read_file(p("zdest/inner/fine.txt")), "fine");
  EXPECT_FALSE(fs::exists(p("zip-escaped.txt")));
  EXPECT_FALSE(fs::exists(p("zdest/zip-escaped.txt")));
  EXPECT_FALSE(fs::exists("/zip-abs.txt"));
}

}  // namespace
}  // namespace kova::fm
