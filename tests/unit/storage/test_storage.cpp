// The storage folder: its layout from HOME, the listing of backups and repositories, the commit of
// a working copy from real git repositories and from hand-made .git folders (a HEAD pointing out of
// refs, links, FIFOs, oversized files), the time format, and making the folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>

#include "core/command_error.hpp"
#include "storage/storage.hpp"
#include "support/scoped.hpp"
#include "support/temp_folder.hpp"
#include "support/without_dac.hpp"

namespace kova::storage {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kova::test::TempFolder;

// Forty hex digits with upper- and lower-case letters mixed; the "detached" case below shows
// working_copy_commit accepts such a HEAD as a commit and returns it unchanged, case and all.
const std::string kHash = "0123456789abcdef0123456789ABCDEF01234567";
// A second forty-digit value, different from kHash, so a case with both a loose ref and
// packed-refs shows which of the two files gave the answer.
const std::string kOther = "fedcba9876543210fedcba9876543210fedcba98";

// Missing parent folders are made first, so one call can write deep inside a .git tree; binary
// mode keeps bytes such as "\r\n" and "\xff" exactly as given.
void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Both timespec entries (access and modification) get the same whole-second value;
// AT_SYMLINK_NOFOLLOW changes a link itself rather than its target. Negative seconds are allowed,
// which A.PART uses to show times before the epoch being clamped.
void set_mtime(const fs::path& path, std::int64_t seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// Runs git in a folder; the test fails when git does.
void git(const fs::path& folder, const std::string& args) {
  // The -c options supply a user, make main the first branch and turn signing off, so init and
  // commit behave alike whatever the machine's own git config; main matters because later checks
  // read refs/heads/main. Output is discarded and only the exit status is asserted.
  const std::string command = "cd '" + folder.string() +
                              "' && git -c user.name=t -c user.email=t@example.org -c init.defaultBranch=main "
                              "-c commit.gpgsign=false " +
                              args + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Unlike git(), a failing command isn't asserted here: the caller gets whatever stdout held,
// possibly empty, and checks it itself (as head.size() == 40 does).
std::string git_output(const fs::path& folder, const std::string& args) {
  const std::string command = "cd '" + folder.string() + "' && git " + args;
  std::string out;
  // A null pipe leaves out empty; otherwise stdout is read in chunks of up to 255 characters,
  // which are appended until end of file.
  FILE* pipe = ::popen(command.c_str(), "r");
  char buffer[256];
  while (pipe && std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
  // pclose also waits for git to exit, so no child process outlives the call.
  if (pipe) ::pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  // Trailing newlines and carriage returns have already been stripped, so rev-parse output
  // compares equal to a bare hash.
  return out;
}

// HOME pointing at a fresh folder while the test runs.
class StorageTest : public ::testing::Test {
 protected:
  fs::path home() const { return home_.path(); }
  // Only builds the path, following the layout LayoutFollowsHome checks; nothing is created.
  fs::path repo(const std::string& name) const { return home() / "storage" / "repos" / name; }
  // A hand-made working copy: its .git with HEAD and the given files.
  fs::path fake_copy(const std::string& name, const std::string& head,
                     const std::vector<std::pair<std::string, std::string>>& files = {}) {
    // No git command runs: only HEAD and the listed files (paths relative to .git) exist, so each
    // case decides exactly which refs can be found.
    const fs::path dot_git = repo(name) / ".git";
    write_file(dot_git / "HEAD", head);
    for (const auto& [file, text] : files) write_file(dot_git / file, text);
    return repo(name);
  }

 private:
  // home_ is declared before home_env_, so it is constructed first and its path exists when HOME
  // is pointed at it; members are destroyed in reverse order, home_env_ first.
  TempFolder home_{"kova-home"};
  kova::test::ScopedEnv home_env_{"HOME", home_.path().string()};
};

TEST(StorageTime, FormatUtc) {
  // Negative seconds and a time 400 days before the epoch both come out as the epoch; 1709251199
  // and 1709251200 fall on either side of midnight after a leap day; 253402300800 gives a
  // five-digit year, so the year is neither padded nor cut to four digits.
  const std::pair<std::int64_t, std::string> cases[] = {
      {-1, "1970-01-01T00:00:00Z"},         {-86400LL * 400, "1970-01-01T00:00:00Z"},
      {0, "1970-01-01T00:00:00Z"},          {1709251199, "2024-02-29T23:59:59Z"},
      {1709251200, "2024-03-01T00:00:00Z"}, {951868800, "2000-03-01T00:00:00Z"},
      {4102444799, "2099-12-31T23:59:59Z"}, {253402300800, "10000-01-01T00:00:00Z"},
      {1234567890, "2009-02-13T23:31:30Z"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(format_utc(seconds), text) << seconds;
}

TEST_F(StorageTest, LayoutFollowsHome) {
  // Each call works the path out from HOME again; the unsetenv below changes the answer within the
  // same test.
  EXPECT_EQ(storage_dir(), home() / "storage");
  EXPECT_EQ(backups_dir(), home() / "storage" / "backups");
  EXPECT_EQ(repos_dir(), home() / "storage" / "repos");
  EXPECT_EQ(incoming_dir(), home() / "storage" / "repos" / ".kova-incoming");
  // Asking for the paths has no side effect on the disk.
  EXPECT_FALSE(fs::exists(storage_dir()));  // finding the folders makes none
  ::unsetenv("HOME");
  // With HOME unset the root is the relative "./storage", and storage_list reports that same
  // string as its root.
  EXPECT_EQ(storage_dir(), fs::path("./storage"));
  EXPECT_EQ(storage_list().at("root"), "./storage");
}

TEST_F(StorageTest, NoStorageFolderListsNothing) {
  // With no storage folder the listing holds two empty arrays and the root, and listing doesn't
  // create the folder.
  EXPECT_EQ(storage_list(), fw::Json({{"backups", fw::Json::array()},
                                      {"repos", fw::Json::array()},
                                      {"root", (home() / "storage").string()}}));
  EXPECT_FALSE(fs::exists(home() / "storage"));
}

// Ten entries are made and four listed: a.bin, A.PART, notes.download and the bad name. A ".part"
// ending is matched with its case (A.PART stays), ".part.download" is left out while a bare
// ".download" is not, and the hidden file, folder, link and FIFO are skipped.
TEST_F(StorageTest, BackupsListOnlyPlainVisibleFinishedFiles) {
  const fs::path backups = home() / "storage" / "backups";
  write_file(backups / "a.bin", "12345");
  set_mtime(backups / "a.bin", 1709251199);
  write_file(backups / "A.PART", "x");
  set_mtime(backups / "A.PART", -5);
  write_file(backups / "a.bin.part", "partial");
  write_file(backups / "b.bin.part.download", "partial");  // the engine's name for a part while it downloads
  write_file(backups / "notes.download", "n");             // a backup of that name is one like any other
  write_file(backups / ".hidden", "h");
  fs::create_directory(backups / "folder");
  fs::create_symlink(backups / "a.bin", backups / "link.bin");
  ASSERT_EQ(::mkfifo((backups / "pipe").c_str(), 0600), 0);
  // A name that isn't valid UTF-8; the listing shows the 0xFF byte as U+FFFD, bytes EF BF BD, as
  // checked below.
  write_file(backups / "bad\xff.bin", "");

  const fw::Json state = storage_list();
  std::map<std::string, fw::Json> listed;
  for (const fw::Json& b : state.at("backups")) listed[b.at("name")] = b;
  ASSERT_EQ(listed.size(), 4u) << state.dump();
  EXPECT_EQ(listed.count("notes.download"), 1u);
  // size is the byte count, 5 for "12345", and modified is the mtime set above as format_utc
  // writes it.
  EXPECT_EQ(listed.at("a.bin"), fw::Json({{"modified", "2024-02-29T23:59:59Z"}, {"name", "a.bin"}, {"size", 5}}));
  EXPECT_EQ(listed.at("A.PART").at("modified"), "1970-01-01T00:00:00Z");
  EXPECT_EQ(listed.count("bad\xEF\xBF\xBD.bin"), 1u);  // shown with the replacement character
}

// Only "plain" and "app" are listed: .kova-old and .kova-incoming, the plain file and the link to
// a folder are all left out. A folder without .git still appears, with a null commit.
TEST_F(StorageTest, ReposListFoldersWithTheirCommits) {
  const fs::path repos = home() / "storage" / "repos";
  fs::create_directories(repos / "plain");  // no .git: listed with commit null
  set_mtime(repos / "plain", 1234567890);
  fs::create_directories(repos / ".kova-old" / "x" / ".git");
  fs::create_directories(repos / ".kova-incoming");
  write_file(repos / "file.txt", "not a folder");
  fs::create_directory_symlink(repos / "plain", repos / "linked");

  fs::create_directories(repos / "app");
  git(repos / "app", "init");
  write_file(repos / "app" / "README", "hello");
  git(repos / "app", "add README");
  git(repos / "app", "commit -m first");
  const std::string head = git_output(repos / "app", "rev-parse HEAD");
  // Confirms git really produced a forty-character hash before it is compared.
  ASSERT_EQ(head.size(), 40u);

  const fw::Json state = storage_list();
  std::map<std::string, fw::Json> listed;
  for (const fw::Json& r : state.at("repos")) listed[r.at("name")] = r;
  ASSERT_EQ(listed.size(), 2u) << state.dump();
  EXPECT_EQ(listed.at("plain"),
            fw::Json({{"commit", nullptr}, {"modified", "2009-02-13T23:31:30Z"}, {"name", "plain"}}));
  EXPECT_EQ(listed.at("app").at("commit"), head);
}

// Each step changes where git keeps HEAD's target: a loose ref, packed-refs, a detached HEAD, then
// back on the branch with a newer commit.
TEST_F(StorageTest, CommitsOfRealRepositories) {
  const fs::path copy = repo("app");
  fs::create_directories(copy);
  git(copy, "init");
  write_file(copy / "a", "1");
  git(copy, "add a");
  git(copy, "commit -m one");
  const std::string first = git_output(copy, "rev-parse HEAD");
  EXPECT_EQ(working_copy_commit(copy), first);  // a loose ref

  // --prune deletes the loose ref file (asserted next), so the following answer can only have come
  // from packed-refs.
  git(copy, "pack-refs --all --prune");
  ASSERT_FALSE(fs::exists(copy / ".git" / "refs" / "heads" / "main"));
  EXPECT_EQ(working_copy_commit(copy), first);  // from packed-refs

  write_file(copy / "a", "2");
  git(copy, "commit -am two");
  const std::string second = git_output(copy, "rev-parse HEAD");
  git(copy, "checkout --detach " + first);
  EXPECT_EQ(working_copy_commit(copy), first);  // a detached HEAD
  git(copy, "checkout main");
  EXPECT_EQ(working_copy_commit(copy), second);

  // A linked worktree's .git is a file: no commit.
  git(copy, "worktree add ../linked");
  // git worktree add writes .git as a regular file rather than a folder; working_copy_commit
  // answers nullopt for it instead of following it.
  ASSERT_TRUE(fs::is_regular_file(repo("linked") / ".git"));
  EXPECT_EQ(working_copy_commit(repo("linked")), std::nullopt);
}

TEST_F(StorageTest, CommitsOfHandMadeGitFolders) {
  struct Case {
    std::string what;
    std::string head;
    std::vector<std::pair<std::string, std::string>> files;
    std::optional<std::string> commit;
  };
  // Notable cases: a refs/heads/main-old line doesn't match refs/heads/main, so the whole name
  // must match; a packed value isn't checked as a hash ("abc"); a loose ref that isn't a hash
  // falls back to packed-refs; a 39-digit detached HEAD isn't looked up in packed-refs; "ref:"
  // needs a following space; a HEAD of over 5000 bytes is refused although its ref exists.
  const Case cases[] = {
      {"loose ref", "ref: refs/heads/main\n", {{"refs/heads/main", kHash + "\n"}}, kHash},
      {"packed ref",
       "ref: refs/heads/main",
       {{"packed-refs", "# pack-refs with: peeled\n" + kHash + " refs/heads/main\n"}},
       kHash},
      {"packed, unchecked text", "ref: refs/heads/main", {{"packed-refs", "abc refs/heads/main\n"}}, "abc"},
      {"packed, CRLF",
       "ref: refs/heads/main",
       {{"packed-refs", kOther + " refs/heads/dev\r\n" + kHash + " refs/heads/main\r\n^" + kOther + "\r\n"}},
       kHash},
      {"packed, a longer ref only",
       "ref: refs/heads/main",
       {{"packed-refs", kHash + " refs/heads/main-old\n"}},
       std::nullopt},
      {"loose ref not a hash: packed",
       "ref: refs/heads/main",
       {{"refs/heads/main", "garbage"}, {"packed-refs", kOther + " refs/heads/main"}},
       kOther},
      {"detached", kHash, {}, kHash},
      {"detached, 39", kHash.substr(1), {}, std::nullopt},
      {"detached, 41", kHash + "0", {}, std::nullopt},
      {"detached, not hex", kHash.substr(1) + "g", {}, std::nullopt},
      {"detached ignores packed", kHash.substr(1), {{"packed-refs", kHash + " " + kHash.substr(1)}}, std::nullopt},
      {"no space after ref:", "ref:refs/heads/main", {{"refs/heads/main", kHash}}, std::nullopt},
      {"short", "ref:", {}, std::nullopt},
      {"empty", "", {}, std::nullopt},
      {"not UTF-8", "ref: refs/heads/m\xff", {{"refs/heads/m\xff", kHash}}, std::nullopt},
      {"ref outside refs", "ref: HEAD2", {{"HEAD2", kHash}}, std::nullopt},
      {"ref climbing out", "ref: refs/../../../outside", {}, std::nullopt},
      {"ref with an empty step", "ref: refs//heads/main", {{"refs/heads/main", kHash}}, std::nullopt},
      {"oversized HEAD",
       "ref: refs/heads/main" + std::string(5000, ' ') + "x",
       {{"refs/heads/main", kHash}},
       std::nullopt},
  };
  // Each case gets its own folder (copy0, copy1, ...), so no files from one case are seen by the
  // next.
  int n = 0;
  for (const Case& c : cases) {
    const fs::path copy = fake_copy("copy" + std::to_string(n++), c.head, c.files);
    EXPECT_EQ(working_copy_commit(copy), c.commit) << c.what;
  }
}

// Each of the five copies reaches a file holding kHash only through a link or a climbing path, so
// any non-null answer would show that file was read.
TEST_F(StorageTest, NothingOutsideTheRefsIsReadThroughLinks) {
  // A file outside the working copy that would pass for a commit.
  write_file(home() / "outside", kHash);
  write_file(home() / "refs-elsewhere" / "heads" / "main", kHash);

  const fs::path a = fake_copy("a", "ref: refs/heads/main");
  fs::create_directories(a / ".git" / "refs" / "heads");
  fs::create_symlink(home() / "outside", a / ".git" / "refs" / "heads" / "main");
  EXPECT_EQ(working_copy_commit(a), std::nullopt) << "a ref that is a link";

  const fs::path b = fake_copy("b", "ref: refs/heads/main");
  fs::create_directory_symlink(home() / "refs-elsewhere", b / ".git" / "refs");
  EXPECT_EQ(working_copy_commit(b), std::nullopt) << "a refs folder that is a link";

  // A ref that doesn't start with refs/ and climbs out with ../ is refused without any file being
  // read.
  const fs::path c = fake_copy("c", "ref: ../../../outside");
  EXPECT_EQ(working_copy_commit(c), std::nullopt) << "a ref climbing out";

  fs::create_directories(repo("d"));
  write_file(home() / "elsewhere" / ".git" / "HEAD", kHash);
  fs::create_directory_symlink(home() / "elsewhere" / ".git", repo("d") / ".git");
  EXPECT_EQ(working_copy_commit(repo("d")), std::nullopt) << "a .git that is a link";

  const fs::path e = fake_copy("e", "ref: refs/heads/main");
  fs::remove(e / ".git" / "HEAD");
  fs::create_symlink(home() / "outside", e / ".git" / "HEAD");
  EXPECT_EQ(working_copy_commit(e), std::nullopt) << "a HEAD that is a link";
}

TEST_F(StorageTest, AFifoNamedLikeARefIsNotWaitedOn) {
  const fs::path copy = fake_copy("fifo", "ref: refs/heads/main", {{"packed-refs", kOther + " refs/heads/main\n"}});
  fs::create_directories(copy / ".git" / "refs" / "heads");
  ASSERT_EQ(::mkfifo((copy / ".git" / "refs" / "heads" / "main").c_str(), 0600), 0);
  const fs::path head_fifo = fake_copy("fifo-head", "x");
  fs::remove(head_fifo / ".git" / "HEAD");
  ASSERT_EQ(::mkfifo((head_fifo / ".git" / "HEAD").c_str(), 0600), 0);

  // storage_list runs on its own thread so a read blocked on a FIFO shows up as a 10 s timeout
  // instead of hanging the test.
  auto listing = std::async(std::launch::async, [] { return storage_list(); });
  if (listing.wait_for(10s) != std::future_status::ready) {
    for (const fs::path& fifo : {copy / ".git" / "refs" / "heads" / "main", head_fifo / ".git" / "HEAD"}) {
      // Opening each FIFO for writing lets a reader stuck in open go on and then see end of file,
      // so the task can finish; the future's destructor would otherwise wait for it.
      const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) ::close(writer);
    }
    FAIL() << "the listing blocked on a FIFO";
  }
  const fw::Json state = listing.get();
  std::map<std::string, fw::Json> listed;
  for (const fw::Json& r : state.at("repos")) listed[r.at("name")] = r.at("commit");
  // The FIFO standing in for the loose ref is passed over and packed-refs answers with kOther; a
  // FIFO as HEAD gives a null commit.
  EXPECT_EQ(listed.at("fifo"), kOther);  // the FIFO is passed over; packed-refs answers
  EXPECT_TRUE(listed.at("fifo-head").is_null());
}

TEST_F(StorageTest, UnreadableFilesGiveNoCommit) {
  const fs::path copy = fake_copy("locked", "ref: refs/heads/main",
                                  {{"refs/heads/main", kHash}, {"packed-refs", kOther + " refs/heads/main\n"}});
  ::chmod((copy / ".git" / "refs" / "heads" / "main").c_str(), 0);
  // An unreadable loose ref falls back to packed-refs; once packed-refs is unreadable too there is
  // no commit.
  EXPECT_EQ(test::without_dac_override([&] { return working_copy_commit(copy); }), kOther);
  ::chmod((copy / ".git" / "packed-refs").c_str(), 0);
  EXPECT_EQ(test::without_dac_override([&] { return working_copy_commit(copy); }), std::nullopt);
  // An unreadable backups folder lists nothing.
  write_file(home() / "storage" / "backups" / "a.bin", "x");
  ::chmod((home() / "storage" / "backups").c_str(), 0);
  // An unreadable backups folder gives an empty array rather than an error; permissions are put
  // back on the next line.
  EXPECT_EQ(test::without_dac_override([] { return storage_list().at("backups"); }), fw::Json::array());
  ::chmod((home() / "storage" / "backups").c_str(), 0700);
}

TEST_F(StorageTest, MakingTheFolder) {
  EXPECT_EQ(make_storage_dir(), home() / "storage");
  EXPECT_TRUE(fs::is_directory(home() / "storage"));
  // A second call returns the same path; only the top folder is made, not backups.
  EXPECT_EQ(make_storage_dir(), home() / "storage");  // an existing folder is fine
  EXPECT_FALSE(fs::exists(home() / "storage" / "backups"));

  fs::remove(home() / "storage");
  // A regular file at the path makes creation fail with a CommandError carrying the path, the OS
  // message and error number 17 (EEXIST).
  write_file(home() / "storage", "a file in the way");
  try {
    make_storage_dir();
    FAIL() << "no error";
  } catch (const CommandError& e) {
    EXPECT_EQ(std::string(e.what()), "Can't create " + (home() / "storage").string() + ": File exists (os error 17)");
  }
}

}  // namespace
}  // namespace kova::storage
