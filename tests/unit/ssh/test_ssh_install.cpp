// SSH key installation on real files in a temporary home: names, the config rewrite, backups with
// a clock of the test's own, file modes, links and FIFOs, failures part way; and real OpenSSH
// reading what was installed.
#include "ssh/ssh_install.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "core/command_error.hpp"
#include "support/session.hpp"
#include "support/temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using kova::ssh::SshKey;

constexpr std::int64_t kNow = 1700000000;

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::set<std::string> entries(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// What a file must hold after the installation, and its mode (0 when the mode is not checked).
struct Expected {
  std::string content;
  unsigned mode = 0;
};

struct Case {
  std::string title;
  std::function<void(const fs::path& ssh)> before;  // what the .ssh folder holds first
  std::vector<SshKey> keys;
  std::optional<std::string> config;
  std::variant<std::uint32_t, std::string> answer;  // the count, or the error sentence
  std::map<std::string, Expected> files;            // exactly the entries of .ssh afterwards
};

const std::string kKey = "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----\n";
const std::string kPub = "ssh-ed25519 AAAAC3 user@host\n";

std::vector<Case> cases() {
  const std::string long_name(300, 'k');
  return {
      {"no keys and no config: the folder alone", nullptr, {}, std::nullopt, 0u, {}},
      {"a key pair and a config",
       nullptr,
       {{"id_ed25519", kKey, kPub}},
       "Host x\n  IdentityFile /home/alice/.ssh/id\n",
       1u,
       {{"id_ed25519", {kKey, 0600}},
        {"id_ed25519.pub", {kPub, 0644}},
        {"config", {"Host x\n  IdentityFile ~/.ssh/id\n", 0600}}}},
      {"names that are skipped",
       nullptr,
       {{"config", kKey, kPub},
        {"authorized_keys", kKey, ""},
        {"known_hosts.old", kKey, ""},
        {"rc", kKey, ""},
        {"..", kKey, ""},
        {"id.pub", kKey, ""},
        {"../x", kKey, ""},
        {"a b", kKey, ""},
        {"", kKey, ""},
        {"caf\xC3\xA9", kKey, ""},
        {"good", " \t\n\xE2\x80\x83", kPub}},
       std::nullopt,
       0u,
       {}},
      {"names that are accepted; a blank public key writes only the private one",
       nullptr,
       {{"id_ed25519", kKey, "  \n"}, {"key+1.old", kKey, ""}, {"-", kKey, ""}, {"me@host_A.1", kKey, ""}},
       std::nullopt,
       4u,
       {{"id_ed25519", {kKey, 0600}}, {"key+1.old", {kKey, 0600}}, {"-", {kKey, 0600}}, {"me@host_A.1", {kKey, 0600}}}},
      {"a missing final newline is added; CR LF line ends are kept",
       nullptr,
       {{"k", "line1\r\nline2", "pub\r\n"}},
       "Host a\r\n  User b",
       1u,
       {{"k", {"line1\r\nline2\n", 0600}}, {"k.pub", {"pub\r\n", 0644}}, {"config", {"Host a\r\n  User b\n", 0600}}}},
      {"an empty key text is skipped; an empty config leaves the old one",
       [](const fs::path& ssh) { write_file(ssh / "config", "old\n"); },
       {{"k", "", kPub}},
       "",
       0u,
       {{"config", {"old\n"}}}},
      {"a blank config leaves the old one",
       [](const fs::path& ssh) { write_file(ssh / "config", "old\n"); },
       {},
       " \n\t ",
       0u,
       {{"config", {"old\n"}}}},
      {"identical files are left alone and still counted",
       [](const fs::path& ssh) {
         write_file(ssh / "k", kKey);
         write_file(ssh / "k.pub", kPub);
         write_file(ssh / "config", "Host x\n");
       },
       {{"k", kKey, kPub}},
       "Host x",
       1u,
       {{"k", {kKey}}, {"k.pub", {kPub}}, {"config", {"Host x\n"}}}},
      {"a changed key: the first backup has the plain name",
       [](const fs::path& ssh) { write_file(ssh / "k", "old key\n"); },
       {{"k", kKey, ""}},
       std::nullopt,
       1u,
       {{"k", {kKey, 0600}}, {"k.before-kova", {"old key\n"}}}},
      {"while that backup exists, the next one has the seconds",
       [](const fs::path& ssh) {
         write_file(ssh / "k", "second\n");
         write_file(ssh / "k.before-kova", "first\n");
       },
       {{"k", kKey, ""}},
       std::nullopt,
       1u,
       {{"k", {kKey}}, {"k.before-kova", {"first\n"}}, {"k.before-kova-1700000000", {"second\n"}}}},
      {"two backups within one second both survive",
       [](const fs::path& ssh) {
         write_file(ssh / "k", "third\n");
         write_file(ssh / "k.before-kova", "first\n");
         write_file(ssh / "k.before-kova-1700000000", "second\n");
       },
       {{"k", kKey, ""}},
       std::nullopt,
       1u,
       {{"k", {kKey}},
        {"k.before-kova", {"first\n"}},
        {"k.before-kova-1700000000", {"second\n"}},
        {"k.before-kova-1700000000-2", {"third\n"}}}},
      {"a file that is not UTF-8 is set aside like any other",
       [](const fs::path& ssh) { write_file(ssh / "config", "\xFF\xFE\n"); },
       {},
       "Host y",
       0u,
       {{"config", {"Host y\n", 0600}}, {"config.before-kova", {"\xFF\xFE\n"}}}},
      {"a failure on the second key leaves the first installed and the config untouched",
       [](const fs::path& ssh) { write_file(ssh / "config", "old\n"); },
       {{"first", kKey, kPub}, {long_name, kKey, ""}, {"third", kKey, ""}},
       "Host new",
       long_name + ": File name too long (os error 36)",
       {{"first", {kKey, 0600}}, {"first.pub", {kPub, 0644}}, {"config", {"old\n"}}}},
  };
}

class SshInstall : public testing::Test {
 protected:
  kova::ssh::SshEnvironment env() const {
    return {.home = home_.path() / "home", .unix_seconds = [] { return kNow; }};
  }
  fs::path ssh() const { return home_.path() / "home" / ".ssh"; }

  kova::test::TempFolder home_{"kova-ssh"};
};

TEST_F(SshInstall, Table) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.title);
    fs::remove_all(home_.path() / "home");
    if (c.before) {
      fs::create_directories(ssh());
      c.before(ssh());
    }
    std::variant<std::uint32_t, std::string> answer;
    try {
      answer = kova::ssh::ssh_install(env(), c.keys, c.config);
    } catch (const kova::CommandError& e) {
      answer = std::string(e.what());
    }
    EXPECT_EQ(answer, c.answer);
    ASSERT_TRUE(fs::is_directory(ssh()));
    if (!c.before) {
      EXPECT_EQ(mode_of(ssh()), 0700u);
    }
    std::set<std::string> expected_names;
    for (const auto& [name, expected] : c.files) {
      expected_names.insert(name);
      EXPECT_EQ(read_file(ssh() / name), expected.content) << name;
      if (expected.mode != 0) {
        EXPECT_EQ(mode_of(ssh() / name), expected.mode) << name;
      }
    }
    // Nothing else: no temporary file left behind, no stray backup.
    EXPECT_EQ(entries(ssh()), expected_names);
  }
}

TEST_F(SshInstall, InstallingTheSameKeysTwiceWritesNothingTheSecondTime) {
  const std::vector<SshKey> keys = {{"a", kKey, kPub}, {"bad name", kKey, ""}, {"b", kKey, ""}};
  ASSERT_EQ(kova::ssh::ssh_install(env(), keys, "Host z"), 2u);
  struct stat before {};
  ASSERT_EQ(::stat((ssh() / "a").c_str(), &before), 0);
  const auto names = entries(ssh());
  EXPECT_EQ(kova::ssh::ssh_install(env(), keys, "Host z"), 2u);
  struct stat after {};
  ASSERT_EQ(::stat((ssh() / "a").c_str(), &after), 0);
  EXPECT_EQ(entries(ssh()), names);
  EXPECT_EQ(before.st_ino, after.st_ino) << "an identical file was replaced";
}

TEST_F(SshInstall, ALinkToAnIdenticalFileIsLeftAloneAndOtherLinksAreSetAsideNeverWrittenThrough) {
  fs::create_directories(ssh());
  const fs::path outside = home_.path() / "outside";
  fs::create_directories(outside);
  write_file(outside / "same", kKey);
  write_file(outside / "other", "other\n");
  fs::create_symlink(outside / "same", ssh() / "same");
  fs::create_symlink(outside / "other", ssh() / "other");
  fs::create_symlink(outside / "missing", ssh() / "dangling");

  EXPECT_EQ(
      kova::ssh::ssh_install(env(), {{"same", kKey, ""}, {"other", kKey, ""}, {"dangling", kKey, ""}}, std::nullopt),
      3u);
  EXPECT_TRUE(fs::is_symlink(ssh() / "same"));
  for (const char* name : {"other", "dangling"}) {
    EXPECT_FALSE(fs::is_symlink(ssh() / name)) << name;
    EXPECT_EQ(read_file(ssh() / name), kKey) << name;
    EXPECT_EQ(mode_of(ssh() / name), 0600u) << name;
    EXPECT_TRUE(fs::is_symlink(ssh() / (std::string(name) + ".before-kova"))) << name;
  }
  EXPECT_EQ(read_file(outside / "other"), "other\n");
  EXPECT_FALSE(fs::exists(outside / "missing"));
}

TEST_F(SshInstall, TheSshFolderMayItselfBeALink) {
  const fs::path real = home_.path() / "real-ssh";
  fs::create_directories(real);
  fs::create_directories(home_.path() / "home");
  fs::create_symlink(real, ssh());
  EXPECT_EQ(kova::ssh::ssh_install(env(), {{"k", kKey, ""}}, std::nullopt), 1u);
  EXPECT_EQ(read_file(real / "k"), kKey);
}

TEST_F(SshInstall, AFifoInThePlaceOfAFileNeverBlocksAndIsSetAside) {
  fs::create_directories(ssh());
  ASSERT_EQ(::mkfifo((ssh() / "k").c_str(), 0600), 0);
  EXPECT_EQ(kova::ssh::ssh_install(env(), {{"k", kKey, ""}}, std::nullopt), 1u);
  EXPECT_EQ(read_file(ssh() / "k"), kKey);
  EXPECT_TRUE(fs::is_fifo(ssh() / "k.before-kova"));
}

TEST_F(SshInstall, FolderAndHomeFailures) {
  EXPECT_THROW(
      {
        try {
          kova::ssh::ssh_install({.home = std::nullopt, .unix_seconds = [] { return kNow; }}, {}, std::nullopt);
        } catch (const kova::CommandError& e) {
          EXPECT_STREQ(e.what(), "No user profile folder.");
          throw;
        }
      },
      kova::CommandError);
  fs::create_directories(home_.path() / "home");
  write_file(ssh(), "a file where the folder should be\n");
  try {
    kova::ssh::ssh_install(env(), {{"k", kKey, ""}}, std::nullopt);
    ADD_FAILURE() << "no error";
  } catch (const kova::CommandError& e) {
    EXPECT_EQ(std::string(e.what()), ".ssh: Not a directory (os error 20)");
  }
}

TEST_F(SshInstall, ABackupThatCantBeMadeEndsWithItsSentenceAndKeepsTheOldFile) {
  fs::create_directories(ssh());
  const std::string name(250, 'n');  // the name fits, its backup name does not
  write_file(ssh() / name, "old\n");
  try {
    kova::ssh::ssh_install(env(), {{name, kKey, ""}}, std::nullopt);
    ADD_FAILURE() << "no error";
  } catch (const kova::CommandError& e) {
    EXPECT_EQ(std::string(e.what()), name + ": couldn't keep the old one (File name too long (os error 36))");
  }
  EXPECT_EQ(read_file(ssh() / name), "old\n");
  EXPECT_EQ(entries(ssh()), std::set<std::string>{name});
}

TEST(SshNames, ValidKeyNames) {
  for (const char* name : {"id_ed25519", "key+1.old", "-", "a@b", "A.Z_0-9", ".hidden", "config2", "x.pub2"})
    EXPECT_TRUE(kova::ssh::is_valid_key_name(name)) << name;
  for (const char* name :
       {"", ".", "..", "config", "known_hosts", "known_hosts.old", "authorized_keys", "authorized_keys2", "environment",
        "rc", "id.pub", ".pub", "a/b", "a b", "a\tb", "Config\n", "k\xC3\xA9"})
    EXPECT_FALSE(kova::ssh::is_valid_key_name(name)) << name;
}

TEST(SshConfig, HomePathRewrite) {
  const std::vector<std::pair<std::string, std::string>> table = {
      {"IdentityFile /home/alice/.ssh/id_ed25519", "IdentityFile ~/.ssh/id_ed25519"},
      {"/home/bob/.ssh/config-extra", "~/.ssh/config-extra"},
      {"/home/.ssh/x", "/home/.ssh/x"},
      {"/home//.ssh/x", "~/.ssh/x"},
      {"/home/alice/keys/x", "/home/alice/keys/x"},
      {"/home/a b/.ssh/x", "/home/a b/.ssh/x"},
      {"/home/a\xE2\x80\x83"
       "b/.ssh/x",
       "/home/a\xE2\x80\x83"
       "b/.ssh/x"},
      {"/home/al/.ssh", "/home/al/.ssh"},
      {"/home/alice", "/home/alice"},
      {"a /home/x/.ssh/1 b /home/y/.ssh/2\r\n", "a ~/.ssh/1 b ~/.ssh/2\r\n"},
      {"/home//home/u/.ssh/k", "/home/~/.ssh/k"},
      {"/home/home/u/.ssh/k", "/home/home/u/.ssh/k"},
      {"/home/caf\xC3\xA9/.ssh/k", "~/.ssh/k"},
  };
  for (const auto& [in, out] : table) EXPECT_EQ(kova::ssh::rewrite_home_paths(in), out) << in;
}

TEST(SshKeys, FromTheJsonOfThePage) {
  const auto keys = kova::ssh::keys_from_json(
      fw::Json::parse(R"([{"name":"a","privateKey":"p","publicKey":"q"}, 5, {"name":7,"privateKey":"p"}, null, {}])"));
  ASSERT_EQ(keys.size(), 5u);
  EXPECT_EQ(keys[0].name, "a");
  EXPECT_EQ(keys[0].private_key, "p");
  EXPECT_EQ(keys[0].public_key, "q");
  for (std::size_t i : {1u, 3u, 4u}) EXPECT_TRUE(keys[i].name.empty() && keys[i].private_key.empty());
  EXPECT_EQ(keys[2].name, "");
  EXPECT_EQ(keys[2].private_key, "p");
}

// OpenSSH itself reads what was installed: the private key (ssh-keygen refuses one that others
// can read) and the config.
TEST_F(SshInstall, OpenSshReadsTheInstalledKeyAndConfig) {
  const fs::path scratch = home_.path() / "scratch";
  fs::create_directories(scratch);
  const auto made = kova::test::run_program(
      {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "test@kova", "-f", (scratch / "key").string()});
  ASSERT_EQ(made.status, 0) << made.text;
  const std::string private_key = read_file(scratch / "key");
  const std::string public_key = read_file(scratch / "key.pub");

  const std::string config =
      "Host portal-box\n  HostName box.example\n  User git\n  IdentityFile /home/alice/.ssh/id_kova\n";
  ASSERT_EQ(kova::ssh::ssh_install(env(), {{"id_kova", private_key, public_key}}, config), 1u);

  const auto derived = kova::test::run_program({"ssh-keygen", "-y", "-f", (ssh() / "id_kova").string()});
  ASSERT_EQ(derived.status, 0) << derived.text;
  EXPECT_EQ(derived.text.substr(0, derived.text.find(' ', derived.text.find(' ') + 1)),
            public_key.substr(0, public_key.find(' ', public_key.find(' ') + 1)));

  // The same key readable by others is refused by OpenSSH: the mode above is what lets it work.
  fs::copy_file(ssh() / "id_kova", scratch / "open_key");
  fs::permissions(scratch / "open_key", fs::perms(0644));
  EXPECT_NE(kova::test::run_program({"ssh-keygen", "-y", "-f", (scratch / "open_key").string()}).status, 0);

  const auto resolved = kova::test::run_program({"ssh", "-G", "-F", (ssh() / "config").string(), "portal-box"},
                                                {{"HOME", (home_.path() / "home").string()}});
  ASSERT_EQ(resolved.status, 0) << resolved.text;
  EXPECT_NE(resolved.text.find("hostname box.example\n"), std::string::npos) << resolved.text;
  EXPECT_NE(resolved.text.find("user git\n"), std::string::npos) << resolved.text;
  EXPECT_NE(resolved.text.find("identityfile ~/.ssh/id_kova\n"), std::string::npos) << resolved.text;
}

}  // namespace
