// The stored WireGuard configuration against the session's real Secret Service (run under
// scripts/test-session.sh), checked with secret-tool as well as through our own code; and the
// same calls in a process whose session bus has no Secret Service.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "command.hpp"
#include "wireguard_config.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr const char* kProbeFlag = "--probe-without-secret-service";

struct Output {
  int status = -1;   // exit code, or -1 when it did not exit normally
  std::string text;  // standard output and standard error
};

// Runs a program (no shell) with changes to this process's environment (nullopt removes a
// variable) and collects its output.
Output run(const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& env = {}) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : env) {
    if (value) {
      vars[name] = *value;
    } else {
      vars.erase(name);
    }
  }
  std::vector<std::string> env_text;
  for (const auto& [name, value] : vars) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  if (spawned != 0) {
    close(pipe_fds[0]);
    throw std::runtime_error("couldn't start " + argv[0]);
  }
  Output out;
  char buffer[4096];
  for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) out.text.append(buffer, static_cast<size_t>(n));
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

// What secret-tool finds for the entry: the secret, or none.
std::optional<std::string> lookup_with_secret_tool() {
  const Output out = run({"secret-tool", "lookup", "service", "yvu.qor.kova", "user", "wireguard"});
  if (out.status != 0 || out.text.empty()) return std::nullopt;
  return out.text;
}

// secret-tool's description of every item with the entry's attributes (it writes them to both
// of its output streams).
std::string search_with_secret_tool() {
  return run({"secret-tool", "search", "--all", "service", "yvu.qor.kova", "user", "wireguard"}).text;
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

std::string sentence_of(void (*call)(std::string_view), std::string_view text) {
  try {
    call(text);
    return "ok";
  } catch (const kova::CommandError& e) {
    return e.what();
  }
}

std::string forget_sentence() {
  try {
    kova::delete_wireguard_config();
    return "ok";
  } catch (const kova::CommandError& e) {
    return e.what();
  }
}

const std::string kFirst =
    "# laptop\r\n[Interface]\r\nPrivateKey = aaaa=\r\nAddress = 10.0.0.2/32 ; home\r\n\r\n[Peer]\r\n"
    "PublicKey = bbbb=\r\nEndpoint = vpn.example:51820\r\n";
const std::string kSecond =
    "[Interface]\nPrivateKey = cccc=\nAddress = 10.0.0.3/32\n[Peer]\nPublicKey = dddd=\nEndpoint = 192.0.2.1:51820\n";

class StoredConfig : public testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs the D-Bus session of scripts/test-session.sh";
    kova::delete_wireguard_config();
  }
  void TearDown() override {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS")) kova::delete_wireguard_config();
  }
};

TEST_F(StoredConfig, SaveReplaceAndForgetReachTheKeyring) {
  EXPECT_EQ(kova::stored_wireguard_config(), std::nullopt);

  ASSERT_EQ(sentence_of(kova::store_wireguard_config, kFirst), "ok");
  EXPECT_EQ(kova::stored_wireguard_config(), kFirst);  // byte for byte: comments and CR LF kept
  EXPECT_EQ(lookup_with_secret_tool(), kFirst);
  const std::string item = search_with_secret_tool();
  EXPECT_NE(item.find("label = kova WireGuard configuration"), std::string::npos) << item;
  EXPECT_NE(item.find("schema = yvu.qor.kova.Credential"), std::string::npos) << item;

  ASSERT_EQ(sentence_of(kova::store_wireguard_config, kSecond), "ok");
  EXPECT_EQ(kova::stored_wireguard_config(), kSecond);
  EXPECT_EQ(lookup_with_secret_tool(), kSecond);
  EXPECT_EQ(count_of(search_with_secret_tool(), "attribute.user = wireguard"), 1u) << "the item is replaced";

  EXPECT_EQ(forget_sentence(), "ok");
  EXPECT_EQ(kova::stored_wireguard_config(), std::nullopt);
  EXPECT_EQ(lookup_with_secret_tool(), std::nullopt);
  EXPECT_EQ(forget_sentence(), "ok") << "forgetting when nothing is stored succeeds";
}

TEST_F(StoredConfig, InvalidTextIsRefusedAndTheEarlierConfigStays) {
  ASSERT_EQ(sentence_of(kova::store_wireguard_config, kFirst), "ok");
  EXPECT_EQ(sentence_of(kova::store_wireguard_config, "[Interface]\nPrivateKey = x\n"), "The config has no Address.");
  EXPECT_EQ(sentence_of(kova::store_wireguard_config, "garbage"), "Unexpected line: garbage");
  EXPECT_EQ(lookup_with_secret_tool(), kFirst);
}

TEST_F(StoredConfig, LongTextsAreStoredWhole) {
  // Far beyond 1,280 UTF-16 code units, with text outside ASCII: this store has no size limit.
  std::string text = kSecond + "[Peer]\nPublicKey = eeee=\nEndpoint = b.example:1\n";
  while (text.size() < 20000) text += "# r\xC3\xA9seau \xE2\x80\x94 n\xC5\x93ud de secours, ligne de commentaire\n";
  ASSERT_EQ(sentence_of(kova::store_wireguard_config, text), "ok");
  EXPECT_EQ(kova::stored_wireguard_config(), text);
  EXPECT_EQ(lookup_with_secret_tool(), text);
}

// Without a Secret Service: run in a process of its own, whose session bus address leads nowhere
// (the bus connection is made once per process), with a fresh HOME that must stay empty.
TEST(NoSecretService, ReadingFindsNothingAndStoringFails) {
  const fs::path home = fs::temp_directory_path() / ("kova-no-store-" + std::to_string(getpid()));
  fs::create_directories(home);
  const Output out =
      run({"/proc/self/exe", kProbeFlag}, {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home / "no-bus").string()},
                                           {"DISPLAY", std::nullopt},
                                           {"HOME", home.string()},
                                           {"XDG_DATA_HOME", std::nullopt},
                                           {"XDG_CONFIG_HOME", std::nullopt}});
  const bool home_empty = fs::is_empty(home);
  fs::remove_all(home);

  ASSERT_EQ(out.status, 0) << out.text;
  std::map<std::string, std::string> answers;
  std::istringstream lines(out.text);
  for (std::string line; std::getline(lines, line);) {
    const auto colon = line.find(": ");
    if (colon != std::string::npos) answers[line.substr(0, colon)] = line.substr(colon + 2);
  }
  EXPECT_EQ(answers["has"], "false");
  EXPECT_EQ(answers["save"].rfind("Couldn't store the config: ", 0), 0u) << answers["save"];
  EXPECT_GT(answers["save"].size(), std::string("Couldn't store the config: ").size())
      << "the store's own text follows";
  EXPECT_EQ(answers["invalid"], "The config has no [Interface] section.") << "the text is checked before the store";
  EXPECT_NE(answers["forget"], "ok");
  EXPECT_EQ(answers["forget"].rfind("Couldn't", 0), std::string::npos) << "forgetting answers the store's text alone";
  EXPECT_TRUE(home_empty) << "nothing may be written in place of the store";
}

int probe_without_secret_service() {
  std::cout << "has: " << (kova::stored_wireguard_config() ? "true" : "false") << "\n";
  std::cout << "save: " << sentence_of(kova::store_wireguard_config, kSecond) << "\n";
  std::cout << "invalid: " << sentence_of(kova::store_wireguard_config, "") << "\n";
  std::cout << "forget: " << forget_sentence() << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == kProbeFlag) return probe_without_secret_service();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
