// Storage fetches: the request checks, the reply channel, the tables of pending and downloading
// fetches with their refusals, the start watchdog on a short clock, a cancelled download, the
// finishing of backups (time, replacement) and of repository archives made with tar (right, no
// repository, a top folder that is a link, not an archive, a replacement with the old copy kept),
// and the cleaning of the staging folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>

#include "core/command_error.hpp"
#include "fm/archive.hpp"
#include "storage/fetch.hpp"
#include "storage/storage.hpp"
#include "support/eventually.hpp"
#include "support/scoped.hpp"
#include "support/temp_folder.hpp"
#include "unit/fm/fm_test_support.hpp"

namespace kova::storage {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kova::test::TempFolder;

const std::string kDomain = "portal.kova.example";

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

using kova::test::error_of;

class FetchTest : public ::testing::Test {
 protected:
  fs::path home() const { return home_.path(); }
  // Makes <name>.tar.gz holding the folder tree of source (a folder of trees) and answers it.
  fs::path archive_of(const fs::path& source, const std::string& name) {
    const fs::path archive = home() / (name + ".tar.gz");
    const std::string command = "tar -C '" + source.string() + "' -czf '" + archive.string() + "' .";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return archive;
  }
  // A part file of a repository fetch holding a working copy named name (with a .git folder).
  fs::path repo_part(const std::string& name, const std::string& marker, const std::string& top = "") {
    const fs::path source = home() / ("src-" + marker);
    write_file(source / (top.empty() ? name : top) / ".git" / "HEAD", "ref: refs/heads/main\n");
    write_file(source / (top.empty() ? name : top) / "README", marker);
    const fs::path part = incoming_dir() / (name + ".tar.gz.part");
    fs::create_directories(part.parent_path());
    fs::copy_file(archive_of(source, marker), part, fs::copy_options::overwrite_existing);
    return part;
  }
  FetchRequest repo(const std::string& name) {
    return FetchRequest{.kind = "repo", .name = name, .url = "https://" + kDomain + "/r/" + name};
  }

 private:
  TempFolder home_;
  kova::test::ScopedEnv home_env_{"HOME", home_.path().string()};
};

TEST(FetchRequestTest, ChecksInOrderWithTheirSentences) {
  const std::string url = "https://" + kDomain + "/files/a";
  struct Case {
    fw::Json value;
    std::string error;
  } cases[] = {
      {5, "Unknown copy."},
      {fw::Json::array(), "Unknown copy."},
      {{{"kind", "Repo"}, {"name", "a"}, {"url", url}}, "Unknown copy."},
      {{{"kind", "bad"}, {"name", "a b"}, {"url", "x"}}, "Unknown copy."},
      {{{"name", "a"}, {"url", url}}, "Unknown copy."},
      {{{"kind", "repo"}, {"name", ".git"}, {"url", url}}, "Not a file name."},
      {{{"kind", "repo"}, {"name", "a b"}, {"url", url}}, "Not a file name."},
      {{{"kind", "repo"}, {"name", "a/b"}, {"url", url}}, "Not a file name."},
      {{{"kind", "repo"}, {"name", "ä"}, {"url", url}}, "Not a file name."},
      {{{"kind", "repo"}, {"name", ""}, {"url", url}}, "Not a file name."},
      {{{"kind", "repo"}, {"name", 7}, {"url", url}}, "Not a file name."},
      {{{"kind", "backup"}, {"name", "a..b"}, {"url", url}}, ""},
      {{{"kind", "backup"}, {"name", "-x"}, {"url", url}}, ""},
      {{{"kind", "backup"}, {"name", "release_2.tar"}, {"url", url}}, ""},
      {{{"kind", "backup"}, {"name", "a"}, {"url", "https://" + kDomain}}, "Only kova's own files."},
      {{{"kind", "backup"}, {"name", "a"}, {"url", "HTTPS://" + kDomain + "/a"}}, "Only kova's own files."},
      {{{"kind", "backup"}, {"name", "a"}, {"url", "https://x." + kDomain + "/a"}}, "Only kova's own files."},
      {{{"kind", "backup"}, {"name", "a"}, {"url", "https://" + kDomain + ".evil/a"}}, "Only kova's own files."},
      {{{"kind", "backup"}, {"name", "a"}, {"url", "http://" + kDomain + "/a"}}, "Only kova's own files."},
      {{{"kind", "backup"}, {"name", "a"}, {"url", "https://" + kDomain + ":8443/a"}}, "Only kova's own files."},
  };
  for (const Case& c : cases)
    EXPECT_EQ(error_of([&] { parse_fetch_request(c.value, kDomain); }), c.error) << c.value.dump();
}

// As the engine requests a url's path: dot segments (already decoded from %2e) taken away.
TEST(FetchRequestTest, DotSegmentsAreRemovedAsTheEngineDoes) {
  const std::pair<const char*, const char*> cases[] = {
      {"/repo1.tar.gz", "/repo1.tar.gz"},
      {"/x/../repo1.tar.gz", "/repo1.tar.gz"},
      {"/./a/./b/../c", "/a/c"},
      {"/a/b/../../c/", "/c/"},
      {"/a/..", "/"},
      {"/a/.", "/a/"},
      {"/../../x", "/x"},
      {"/a/..b/.c/...", "/a/..b/.c/..."},
      {"/a/..%2F/c", "/a/..%2F/c"},
      {"/a//../b", "/a/b"},
      {"", ""},
      {"/", "/"},
  };
  for (const auto& [path, removed] : cases) EXPECT_EQ(remove_dot_segments(path), removed) << path;
}

TEST(FetchRequestTest, ModifiedTime) {
  const auto modified = [](fw::Json value) {
    return parse_fetch_request(
               {{"kind", "backup"}, {"name", "a"}, {"url", "https://" + kDomain + "/a"}, {"modifiedMs", value}},
               kDomain)
        .modified_ms;
  };
  EXPECT_EQ(modified(0), std::nullopt);
  EXPECT_EQ(modified(-5), std::nullopt);
  EXPECT_EQ(modified("1000"), std::nullopt);
  EXPECT_EQ(modified(nullptr), std::nullopt);
  EXPECT_EQ(modified(0.5), std::nullopt);
  EXPECT_EQ(modified(1700000000123.9), 1700000000123u);
  EXPECT_EQ(modified(1e30), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(modified(42), 42u);
}

TEST(ReplyChannelTest, FirstAnswerCountsAndAClosedChannelStops) {
  {
    ReplyChannel channel;
    auto sender = channel.sender();
    sender.send(std::nullopt);
    sender.send("later");
    EXPECT_EQ(error_of([&] { channel.wait(1s); }), "");
  }
  {
    ReplyChannel channel;
    channel.sender().send("Cancelled.");
    EXPECT_EQ(error_of([&] { channel.wait(1s); }), "Cancelled.");
  }
  {
    ReplyChannel channel;
    { auto gone = channel.sender(); }
    EXPECT_EQ(error_of([&] { channel.wait(5s); }), "Stopped.");
  }
  {
    ReplyChannel channel;
    auto sender = channel.sender();
    EXPECT_EQ(error_of([&] { channel.wait(50ms); }), "The download took too long.");
  }
}

TEST_F(FetchTest, RefusesASecondFetchOfTheUrlOrOfTheKindAndName) {
  Fetches fetches(1h);
  ReplyChannel first;
  const FetchRequest a = repo("a");
  fetches.add_pending(a, a.url, first.sender());
  ReplyChannel other;
  EXPECT_EQ(error_of([&] { fetches.add_pending(a, a.url, other.sender()); }), "Already downloading.");
  FetchRequest same_name = a;
  same_name.url += "?v=2";
  EXPECT_EQ(error_of([&] { fetches.add_pending(same_name, same_name.url, other.sender()); }), "Already downloading.");
  FetchRequest as_backup = a;
  as_backup.kind = "backup";
  as_backup.url += "?backup";
  EXPECT_EQ(error_of([&] { fetches.add_pending(as_backup, as_backup.url, other.sender()); }), "");

  // Downloading: still refused, by url and by kind and name.
  ASSERT_EQ(fetches.start_download(a.url, 7), incoming_dir() / "a.tar.gz.part");
  EXPECT_EQ(fetches.download_path(7), repos_dir() / "a");
  EXPECT_EQ(fetches.download_path(8), std::nullopt);
  EXPECT_EQ(error_of([&] { fetches.add_pending(same_name, same_name.url, other.sender()); }), "Already downloading.");
  // The first fetch goes on: a cancel reaches it and frees the name.
  fetches.end_download(7, false, "Cancelled.", nullptr);
  EXPECT_EQ(error_of([&] { first.wait(5s); }), "Cancelled.");
  EXPECT_EQ(error_of([&] { fetches.add_pending(same_name, same_name.url, other.sender()); }), "");
}

// A backup named after another fetch's part file, or the engine's in-progress name for it, would
// land on it (and that fetch's finishing would move it over its own name): it waits its turn.
TEST_F(FetchTest, RefusesAFetchThatWouldWriteAnotherFetchsFile) {
  Fetches fetches(1h);
  const auto backup = [](const std::string& name) {
    return FetchRequest{.kind = "backup", .name = name, .url = "https://" + kDomain + "/b/" + name};
  };
  ReplyChannel first;
  const FetchRequest a = backup("a");
  fetches.add_pending(a, a.url, first.sender());
  ReplyChannel other;
  for (const std::string name : {"a.part", "a.part.download"}) {
    const FetchRequest b = backup(name);
    EXPECT_EQ(error_of([&] { fetches.add_pending(b, b.url, other.sender()); }), "Already downloading.") << name;
  }
  // Names beside it are free; and the other way round, "a" waits for the fetch of "a.part".
  const FetchRequest beside = backup("a.par");
  EXPECT_EQ(error_of([&] { fetches.add_pending(beside, beside.url, other.sender()); }), "");
  const FetchRequest parts = backup("b.part");
  EXPECT_EQ(error_of([&] { fetches.add_pending(parts, parts.url, other.sender()); }), "");
  const FetchRequest b = backup("b");
  EXPECT_EQ(error_of([&] { fetches.add_pending(b, b.url, other.sender()); }), "Already downloading.");

  // Downloading: still refused; once the copy is in place, free.
  ASSERT_EQ(fetches.start_download(a.url, 1), backups_dir() / "a.part");
  const FetchRequest a_part = backup("a.part");
  EXPECT_EQ(error_of([&] { fetches.add_pending(a_part, a_part.url, other.sender()); }), "Already downloading.");
  write_file(backups_dir() / "a.part", "a's copy");
  fetches.end_download(1, true, "", nullptr);
  EXPECT_EQ(error_of([&] { first.wait(20s); }), "");
  EXPECT_EQ(read_file(backups_dir() / "a"), "a's copy");
  EXPECT_EQ(error_of([&] { fetches.add_pending(a_part, a_part.url, other.sender()); }), "");
}

// What an earlier run left under the part file's names (the engine writes the download under its
// in-progress name, through a link that has it) is cleared before the download starts; a link
// goes without its target being touched.
TEST_F(FetchTest, WhatAnEarlierRunLeftUnderThePartFilesNamesIsCleared) {
  Fetches fetches(1h);
  const fs::path outside = home() / "outside";
  write_file(outside / "kept", "kept");
  write_file(backups_dir() / "db.part", "half of an earlier copy");
  fs::create_symlink(outside / "created", backups_dir() / "db.part.download");
  fs::create_directories(incoming_dir());
  fs::create_symlink(outside / "kept", incoming_dir() / "proj.tar.gz.part.download");
  ReplyChannel reply;
  const FetchRequest db{.kind = "backup", .name = "db", .url = "https://" + kDomain + "/db"};
  const FetchRequest proj = repo("proj");
  fetches.add_pending(db, db.url, reply.sender());
  fetches.add_pending(proj, proj.url, reply.sender());
  ASSERT_EQ(fetches.start_download(db.url, 1), backups_dir() / "db.part");
  ASSERT_EQ(fetches.start_download(proj.url, 2), incoming_dir() / "proj.tar.gz.part");
  for (const fs::path& gone :
       {backups_dir() / "db.part", backups_dir() / "db.part.download", incoming_dir() / "proj.tar.gz.part.download"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(gone))) << gone;
  EXPECT_FALSE(fs::exists(fs::symlink_status(outside / "created")));
  EXPECT_EQ(read_file(outside / "kept"), "kept");
  fetches.end_download(1, false, "Cancelled.", nullptr);
  fetches.end_download(2, false, "Cancelled.", nullptr);
}

TEST_F(FetchTest, ACancelledDownloadLeavesNoPartFileAndCleansTheStagingFolder) {
  Fetches fetches(1h);
  ReplyChannel reply;
  const FetchRequest r = repo("gone");
  fetches.add_pending(r, r.url, reply.sender());
  const auto part = fetches.start_download(r.url, 3);
  ASSERT_TRUE(part);
  write_file(*part, "half");
  write_file(incoming_dir() / "leftover.unpacked" / "x", "x");
  fetches.end_download(3, false, "The download failed.", nullptr);
  EXPECT_EQ(error_of([&] { reply.wait(5s); }), "The download failed.");
  EXPECT_FALSE(fs::exists(*part));
  EXPECT_FALSE(fs::exists(incoming_dir()));
  // An id that carries no fetch: nothing happens.
  fetches.end_download(99, true, "", [](bool) { ADD_FAILURE() << "reported"; });
}

TEST_F(FetchTest, TheWatchdogAnswersAFetchThatNeverStarts) {
  Fetches fetches(200ms);
  ReplyChannel reply;
  FetchRequest b{.kind = "backup", .name = "b", .url = "https://" + kDomain + "/b"};
  const std::uint64_t seq = fetches.add_pending(b, b.url, reply.sender());
  fetches.watch_start(b.url, seq);
  EXPECT_EQ(error_of([&] { reply.wait(20s); }), "The download didn't start.");
  // A download of that url starting later is an ordinary one.
  EXPECT_EQ(fetches.start_download(b.url, 1), std::nullopt);
  // A watchdog never answers a later fetch of the same url.
  ReplyChannel again;
  EXPECT_GT(fetches.add_pending(b, b.url, again.sender()), seq);
  fetches.watch_start(b.url, seq);  // the earlier fetch's sequence number
  fetches.join_threads();
  EXPECT_TRUE(fetches.start_download(b.url, 2).has_value());
}

TEST_F(FetchTest, ACompletedBackupIsMovedIntoPlaceWithItsTimeBeforeTheAnswer) {
  Fetches fetches(1h);
  write_file(backups_dir() / "db.sql", "old");
  ReplyChannel reply;
  FetchRequest b{.kind = "backup", .name = "db.sql", .url = "https://" + kDomain + "/b", .modified_ms = 1700000000123};
  fetches.add_pending(b, b.url, reply.sender());
  const auto part = fetches.start_download(b.url, 5);
  ASSERT_EQ(part, backups_dir() / "db.sql.part");
  write_file(*part, "new contents");
  std::promise<bool> reported;
  fetches.end_download(5, true, "", [&](bool ok) {
    // The copy is in place before the page hears of it.
    EXPECT_EQ(read_file(backups_dir() / "db.sql"), "new contents");
    reported.set_value(ok);
  });
  EXPECT_EQ(error_of([&] { reply.wait(20s); }), "");
  EXPECT_TRUE(reported.get_future().get());
  EXPECT_FALSE(fs::exists(*part));
  struct stat st {};
  ASSERT_EQ(::stat((backups_dir() / "db.sql").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123000000);
  const fw::Json listing = storage_list();
  ASSERT_EQ(listing["backups"].size(), 1u);
  EXPECT_EQ(listing["backups"][0]["modified"], "2023-11-14T22:13:20Z");
}

TEST_F(FetchTest, ABackupThatCantBeSavedIsReportedAndItsPartRemoved) {
  fs::create_directories(backups_dir() / "taken" / "inside");  // a non-empty folder in the way
  const fs::path part = backups_dir() / "taken.part";
  write_file(part, "x");
  const auto result = finish_storage_download({.kind = "backup", .name = "taken"}, part);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->rfind(
                "Can't save " + (backups_dir() / "taken").string() + " (open in another program, or mounted?): ", 0),
            0u)
      << *result;
  EXPECT_FALSE(fs::exists(part));
}

TEST_F(FetchTest, ARepositoryArchiveReplacesTheWorkingCopyAndKeepsTheOldOne) {
  for (const std::string marker : {"one", "two", "three"}) {
    const fs::path part = repo_part("proj", marker);
    EXPECT_EQ(finish_storage_download(repo("proj"), part), std::nullopt) << marker;
    EXPECT_EQ(read_file(repos_dir() / "proj" / "README"), marker);
    EXPECT_FALSE(fs::exists(part));
    EXPECT_FALSE(fs::exists(incoming_dir() / "proj.unpacked"));
  }
  // The second replacement removed the first old copy.
  EXPECT_EQ(read_file(repos_dir() / ".kova-old" / "proj" / "README"), "two");
}

TEST_F(FetchTest, AWorkingCopyWithReadOnlyFoldersIsReplacedAgainAndAgain) {
  // Read-only folders of the user's own in the working copy (as a checkout may have them), its
  // top folder too: each fetch moves the old copy aside and the new one in, and the old copy in
  // .kova-old still goes at the next replacement.
  const fs::path source = home() / "src-ro";
  write_file(source / "proj" / ".git" / "HEAD", "ref: refs/heads/main\n");
  write_file(source / "proj" / "locked" / "inner" / "f", "f");
  ASSERT_EQ(::chmod((source / "proj" / "locked" / "inner").c_str(), 0555), 0);
  ASSERT_EQ(::chmod((source / "proj" / "locked").c_str(), 0555), 0);
  ASSERT_EQ(::chmod((source / "proj").c_str(), 0555), 0);
  const fs::path archive = archive_of(source, "ro");
  test::WithoutFileCapabilities as_a_user;
  for (const std::string round : {"one", "two", "three"}) {
    const fs::path part = incoming_dir() / "proj.tar.gz.part";
    fs::create_directories(part.parent_path());
    fs::copy_file(archive, part, fs::copy_options::overwrite_existing);
    EXPECT_EQ(finish_storage_download(repo("proj"), part), std::nullopt) << round;
    EXPECT_EQ(read_file(repos_dir() / "proj" / "locked" / "inner" / "f"), "f") << round;
    EXPECT_EQ(fs::status(repos_dir() / "proj" / "locked").permissions(), fs::perms(0555)) << round;
    EXPECT_EQ(fs::status(repos_dir() / "proj").permissions(), fs::perms(0555)) << round;
  }
  EXPECT_TRUE(fs::exists(repos_dir() / ".kova-old" / "proj" / "locked" / "inner" / "f"));
  EXPECT_EQ(fs::status(repos_dir() / ".kova-old" / "proj").permissions(), fs::perms(0555));
}

TEST_F(FetchTest, AnArchiveWithoutTheRepositoryLeavesTheOldCopyAlone) {
  write_file(repos_dir() / "proj" / "README", "kept");
  struct Case {
    std::string what;
    fs::path part;
  };
  const fs::path garbage = incoming_dir() / "proj.tar.gz.part";
  std::vector<Case> cases;
  cases.push_back({"another top folder", repo_part("proj", "wrong", "other")});
  const std::string wrong_name = read_file(cases.back().part);
  const fs::path no_git_src = home() / "src-nogit";
  write_file(no_git_src / "proj" / "README", "no git");
  const std::string no_git = read_file(archive_of(no_git_src, "nogit"));
  for (const auto& [what, bytes, error] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"another top folder", wrong_name, "The archive holds no repo."},
           {"no .git", no_git, "The archive holds no repo."}}) {
    write_file(garbage, bytes);
    EXPECT_EQ(finish_storage_download(repo("proj"), garbage), error) << what;
    EXPECT_EQ(read_file(repos_dir() / "proj" / "README"), "kept") << what;
    EXPECT_FALSE(fs::exists(incoming_dir() / "proj.unpacked")) << what;
    EXPECT_FALSE(fs::exists(garbage)) << what;
  }
  write_file(garbage, "not an archive at all");
  EXPECT_EQ(finish_storage_download(repo("proj"), garbage), fm::kNotGzipTar);
  EXPECT_EQ(read_file(repos_dir() / "proj" / "README"), "kept");
}

// Only a gzip-compressed tar archive is unpacked: tar itself would read a plain tar, a zip or a
// dozen other formats and encodings, so each of them holding a right working copy is refused
// before tar runs, and the old copy stays.
TEST_F(FetchTest, ARepositoryCopyIsAGzipCompressedTarAndNothingElse) {
  write_file(repos_dir() / "proj" / "README", "kept");
  const fs::path source = home() / "src-formats";
  write_file(source / "proj" / ".git" / "HEAD", "ref: refs/heads/main\n");
  write_file(source / "proj" / "README", "fresh");
  // Names at the head of an archive that other readers take for their own signature.
  write_file(source / "begin 644 x", "");
  write_file(source / "BZh91AY&SY", "");
  const fs::path made = home() / "made";
  fs::create_directories(made);
  const std::string in = "cd '" + source.string() + "' && ";
  const std::string out = made.string() + "/";
  const std::pair<const char*, std::string> cases[] = {
      {"a plain tar", in + "tar -cf " + out + "x proj"},
      {"a zip", in + "bsdtar --format zip -cf " + out + "x proj"},
      {"a gzip-compressed zip", in + "bsdtar --format zip -cf - proj | gzip -c > " + out + "x"},
      {"a bzip2-compressed tar", in + "tar -cjf " + out + "x proj"},
      {"a gzip-compressed cpio", in + "find proj | bsdtar --format cpio -cf - -T - | gzip -c > " + out + "x"},
      {"a gzip-compressed tar read as uuencoded", in + "tar -czf " + out + "x 'begin 644 x' proj"},
      {"a gzip-compressed tar read as bzip2", in + "tar -czf " + out + "x 'BZh91AY&SY' proj"},
      {"gzip of less than a block", "printf 'ustar' | gzip -c > " + out + "x"},
      {"gzip cut short", in + "tar -czf - proj | head -c 20 > " + out + "x"},
      {"an empty file", ": > " + out + "x"},
  };
  const fs::path part = incoming_dir() / "proj.tar.gz.part";
  for (const auto& [what, command] : cases) {
    fs::remove(made / "x");
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    fs::create_directories(part.parent_path());
    fs::copy_file(made / "x", part, fs::copy_options::overwrite_existing);
    EXPECT_EQ(finish_storage_download(repo("proj"), part), fm::kNotGzipTar) << what;
    EXPECT_EQ(read_file(repos_dir() / "proj" / "README"), "kept") << what;
    EXPECT_FALSE(fs::exists(part)) << what;
    EXPECT_FALSE(fs::exists(incoming_dir() / "proj.unpacked")) << what;
  }
  // The same working copy as a gzip-compressed tar, in the POSIX and the GNU format, and as git
  // archive writes it (a global header first) is taken.
  for (const std::string& command :
       {in + "tar --format=posix -czf " + out + "x proj", in + "tar --format=gnu -czf " + out + "x ./proj",
        in +
            "tar --format=pax --pax-option=globexthdr.name=pax_global_header "
            "--pax-option=comment=x -czf " +
            out + "x proj"}) {
    write_file(repos_dir() / "proj" / "README", "kept");
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    fs::create_directories(part.parent_path());
    fs::copy_file(made / "x", part, fs::copy_options::overwrite_existing);
    EXPECT_EQ(finish_storage_download(repo("proj"), part), std::nullopt) << command;
    EXPECT_EQ(read_file(repos_dir() / "proj" / "README"), "fresh") << command;
  }
}

TEST_F(FetchTest, ATopFolderThatIsALinkHoldsNoRepo) {
  // The archive's top entry "proj" is a link to a working copy outside the storage folder.
  const TempFolder outside;
  write_file(outside.path() / ".git" / "HEAD", "ref: refs/heads/main\n");
  const fs::path source = home() / "src-link";
  fs::create_directories(source);
  fs::create_directory_symlink(outside.path(), source / "proj");
  const fs::path part = incoming_dir() / "proj.tar.gz.part";
  fs::create_directories(part.parent_path());
  fs::copy_file(archive_of(source, "link"), part);
  write_file(repos_dir() / "proj" / "README", "kept");
  EXPECT_EQ(finish_storage_download(repo("proj"), part), "The archive holds no repo.");
  EXPECT_EQ(read_file(repos_dir() / "proj" / "README"), "kept");
  EXPECT_TRUE(fs::exists(outside.path() / ".git" / "HEAD"));
  EXPECT_FALSE(fs::exists(repos_dir() / ".kova-old"));
}

TEST_F(FetchTest, TheStagingFolderStaysWhileARepositoryFetchNeedsIt) {
  Fetches fetches(1h);
  ReplyChannel waiting, backup_reply;
  const FetchRequest r = repo("later");
  fetches.add_pending(r, r.url, waiting.sender());
  write_file(incoming_dir() / "old.unpacked" / "x", "x");
  FetchRequest b{.kind = "backup", .name = "b", .url = "https://" + kDomain + "/b"};
  fetches.add_pending(b, b.url, backup_reply.sender());
  write_file(*fetches.start_download(b.url, 1), "b");
  fetches.end_download(1, true, "", nullptr);
  EXPECT_EQ(error_of([&] { backup_reply.wait(20s); }), "");
  EXPECT_TRUE(fs::exists(incoming_dir() / "old.unpacked"));  // a repository fetch is pending
  // The repository fetch downloads and completes: afterwards nothing needs the folder.
  const auto part = fetches.start_download(r.url, 2);
  ASSERT_TRUE(part);
  fs::copy_file(repo_part("other", "later"), *part, fs::copy_options::overwrite_existing);
  fs::remove(incoming_dir() / "other.tar.gz.part");
  EXPECT_TRUE(fs::exists(incoming_dir() / "old.unpacked"));
  fetches.end_download(2, true, "", nullptr);
  // The archive holds "other", not "later".
  EXPECT_EQ(error_of([&] { waiting.wait(20s); }), "The archive holds no repo.");
  fetches.join_threads();
  EXPECT_FALSE(fs::exists(incoming_dir()));
}

}  // namespace
}  // namespace kova::storage
