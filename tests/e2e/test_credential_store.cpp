// The stored WireGuard configuration against the session's real Secret Service (run under
// scripts/test-session.sh), checked with secret-tool as well as through our own code; a locked
// keyring unlocked through the desktop's real prompt; and the same calls in a process whose
// session bus has no Secret Service, or one that never answers.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/command_error.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/scoped.hpp"
#include "support/session.hpp"
#include "support/temp_folder.hpp"
#include "support/test_desktop.hpp"
#include "support/x_windows.hpp"
#include "tunnel/wireguard_config.hpp"

namespace {

namespace fs = std::filesystem;

constexpr const char* kProbeFlag = "--probe-without-secret-service";
constexpr const char* kSilentProbeFlag = "--probe-silent-secret-service";

using kova::test::count_of;
using kova::test::run_program;
using kova::test::secret_tool_lookup;
using kova::test::secret_tool_search;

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
    "# laptop\r\n[Interface]\r\nPrivateKey = a292YSB0ZXN0IHByaXZhdGUga2V5LCAzMiBieXRlcyE=\r\nAddress = 10.0.0.2/32 ; "
    "home\r\n\r\n[Peer]\r\n"
    "PublicKey = a292YSB0ZXN0IHB1YmxpYyBrZXksIDMyIGJ5dGVzISE=\r\nEndpoint = vpn.example:51820\r\n";
const std::string kSecond =
    "[Interface]\nPrivateKey = a292YSB0ZXN0IHByaXZhdGUga2V5LCAzMiBieXRlcyE=\nAddress = 10.0.0.3/32\n[Peer]\nPublicKey "
    "= a292YSB0ZXN0IDJuZCBwdWJsaWMga2V5IDMyIGJ5dGU=\nEndpoint = 192.0.2.1:51820\n";

class StoredConfig : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "needs the D-Bus session of scripts/test-session.sh";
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
  EXPECT_EQ(secret_tool_lookup(), kFirst);
  const std::string item = secret_tool_search();
  EXPECT_NE(item.find("label = kova WireGuard configuration"), std::string::npos) << item;
  EXPECT_NE(item.find("schema = yvu.qor.kova.Credential"), std::string::npos) << item;

  ASSERT_EQ(sentence_of(kova::store_wireguard_config, kSecond), "ok");
  EXPECT_EQ(kova::stored_wireguard_config(), kSecond);
  EXPECT_EQ(secret_tool_lookup(), kSecond);
  EXPECT_EQ(count_of(secret_tool_search(), "attribute.user = wireguard"), 1u) << "the item is replaced";

  EXPECT_EQ(forget_sentence(), "ok");
  EXPECT_EQ(kova::stored_wireguard_config(), std::nullopt);
  EXPECT_EQ(secret_tool_lookup(), std::nullopt);
  EXPECT_EQ(forget_sentence(), "ok") << "forgetting when nothing is stored succeeds";
}

// forget_config marks the configuration forgotten before its deletion waits its turn in the store's
// queue: a connect that reads it in between finds none.
TEST_F(StoredConfig, AForgetUnderWayHidesTheStoredConfig) {
  ASSERT_EQ(sentence_of(kova::store_wireguard_config, kFirst), "ok");
  {
    const kova::ForgetMark forgetting;
    EXPECT_EQ(kova::stored_wireguard_config(), std::nullopt);
    EXPECT_FALSE(kova::has_stored_wireguard_config());
    EXPECT_EQ(secret_tool_lookup(), kFirst);  // not deleted yet
  }
  EXPECT_EQ(kova::stored_wireguard_config(), kFirst);
  EXPECT_TRUE(kova::has_stored_wireguard_config());
}

TEST_F(StoredConfig, InvalidTextIsRefusedAndTheEarlierConfigStays) {
  ASSERT_EQ(sentence_of(kova::store_wireguard_config, kFirst), "ok");
  EXPECT_EQ(sentence_of(kova::store_wireguard_config, "[Interface]\nPrivateKey = x\n"), "The config has no Address.");
  EXPECT_EQ(sentence_of(kova::store_wireguard_config, "garbage"), "Unexpected line: garbage");
  EXPECT_EQ(secret_tool_lookup(), kFirst);
}

TEST_F(StoredConfig, LongTextsAreStoredWhole) {
  // Far beyond 1,280 UTF-16 code units, with text outside ASCII: this store has no size limit.
  std::string text =
      kSecond + "[Peer]\nPublicKey = a292YSB0ZXN0IDJuZCBwdWJsaWMga2V5IDMyIGJ5dGU=\nEndpoint = b.example:1\n";
  while (text.size() < 20000) text += "# r\xC3\xA9seau \xE2\x80\x94 n\xC5\x93ud de secours, ligne de commentaire\n";
  ASSERT_EQ(sentence_of(kova::store_wireguard_config, text), "ok");
  EXPECT_EQ(kova::stored_wireguard_config(), text);
  EXPECT_EQ(secret_tool_lookup(), text);
}

// The test desktop's login collection (gnome-keyring, unlocked with kKeyringPassword at start).
constexpr const char* kLogin = "/org/freedesktop/secrets/collection/login";
constexpr const char* kKeyringPassword = "testpass";

void lock_login() {
  const kova::test::ProgramOutput out = run_program(
      {"gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path", "/org/freedesktop/secrets",
       "--method", "org.freedesktop.Secret.Service.Lock", std::string("['") + kLogin + "']"});
  ASSERT_EQ(out.status, 0) << out.text;
}

bool login_locked() {
  const kova::test::ProgramOutput out =
      run_program({"gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path", kLogin,
                   "--method", "org.freedesktop.DBus.Properties.Get", "org.freedesktop.Secret.Collection", "Locked"});
  return out.status == 0 && out.text.find("<true>") != std::string::npos;
}

// The desktop's unlock prompt (the real gcr prompter on the test desktop), once it shows.
std::string prompt_window() {
  const std::vector<std::string> ids = kova::test::visible_windows_of_class("gcr-prompter");
  return ids.empty() ? std::string() : ids.front();
}

bool bus_name_owned(const std::string& name) {
  const kova::test::ProgramOutput out =
      run_program({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                   "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner", name});
  return out.status == 0 && out.text.find("true") != std::string::npos;
}

enum class Answer { Password, Dismiss };

// Runs call while the login collection is locked: waits for the prompt, lets the user take at
// least `pace` from the call's start, then answers the prompt; returns the call's result.
template <class Call>
auto at_the_users_pace(Call call, Answer answer, std::chrono::seconds pace) {
  using namespace std::chrono_literals;
  // The test desktop's bus starts no service by itself: the desktop's prompter, which the keyring
  // asks to show its prompt, runs while the call waits on it.
  const kova::test::TempFolder logs("kova-prompter");  // outlives the prompter
  const kova::test::Child prompter({"/usr/libexec/gcr-prompter"}, logs.path() / "prompter.log");
  EXPECT_TRUE(kova::test::eventually([] { return bus_name_owned("org.gnome.keyring.SystemPrompter"); }, 30s))
      << "the prompter did not start";
  lock_login();
  EXPECT_TRUE(login_locked());
  const auto started = std::chrono::steady_clock::now();
  auto result = std::async(std::launch::async, call);
  std::string window;
  EXPECT_TRUE(kova::test::eventually([&] { return !(window = prompt_window()).empty(); }, 30s))
      << "no unlock prompt showed";
  std::this_thread::sleep_until(started + pace);  // the user reads the prompt this long
  EXPECT_EQ(result.wait_for(0s), std::future_status::timeout) << "the call ended before the user answered";
  EXPECT_EQ(run_program({"xdotool", "windowactivate", "--sync", window}).status, 0);
  if (answer == Answer::Password) {
    EXPECT_EQ(run_program({"xdotool", "type", "--delay", "20", kKeyringPassword}).status, 0);
    EXPECT_EQ(run_program({"xdotool", "key", "Return"}).status, 0);
  } else {
    EXPECT_EQ(run_program({"xdotool", "key", "Escape"}).status, 0);
  }
  EXPECT_EQ(result.wait_for(30s), std::future_status::ready) << "the call did not end after the answer";
  return result.get();
}

// A locked keyring is unlocked at the user's pace: the time-out bounds the Secret Service's
// answers, not the prompt. Reading after 15 s, saving refused by the user and then allowed, and
// forgetting all reach the keyring through its prompt.
TEST_F(StoredConfig, ALockedKeyringIsUnlockedAtTheUsersPace) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs the test desktop of scripts/test-session.sh";
  ASSERT_EQ(sentence_of(kova::store_wireguard_config, kFirst), "ok");

  const auto has = [] {
    try {
      return std::string(kova::has_stored_wireguard_config() ? "stored" : "none");
    } catch (const kova::CommandError& e) {
      return std::string(e.what());
    }
  };
  EXPECT_EQ(at_the_users_pace(has, Answer::Dismiss, std::chrono::seconds(0)), kova::kKeyringLocked);
  EXPECT_TRUE(login_locked());
  EXPECT_EQ(at_the_users_pace(has, Answer::Password, std::chrono::seconds(15)), "stored");
  EXPECT_FALSE(login_locked());

  const auto save = [] { return sentence_of(kova::store_wireguard_config, kSecond); };
  EXPECT_EQ(at_the_users_pace(save, Answer::Dismiss, std::chrono::seconds(0)),
            "Couldn't store the config: the keyring was not unlocked");
  EXPECT_TRUE(login_locked());
  EXPECT_EQ(at_the_users_pace(save, Answer::Password, std::chrono::seconds(0)), "ok");
  EXPECT_EQ(kova::stored_wireguard_config(), kSecond);

  EXPECT_EQ(at_the_users_pace(forget_sentence, Answer::Password, std::chrono::seconds(0)), "ok");
  EXPECT_EQ(kova::stored_wireguard_config(), std::nullopt);
  EXPECT_FALSE(login_locked());
}

// Without a Secret Service: run in a process of its own, whose session bus address leads nowhere
// (the bus connection is made once per process), with a fresh HOME that must stay empty.
TEST(NoSecretService, ReadingFindsNothingAndStoringFails) {
  const fs::path home = fs::temp_directory_path() / ("kova-no-store-" + std::to_string(getpid()));
  fs::create_directories(home);
  const kova::test::ProgramOutput out = run_program(
      {"/proc/self/exe", kProbeFlag}, {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home / "no-bus").string()},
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
  // kova's own words; the bus's own ("Could not connect: ...") go to standard error.
  EXPECT_EQ(answers["save"], "Couldn't store the config: no Secret Service runs on the session bus");
  EXPECT_EQ(answers["invalid"], "The config has no [Interface] section.") << "the text is checked before the store";
  EXPECT_EQ(answers["forget"], "no Secret Service runs on the session bus") << "forgetting answers the text alone";
  EXPECT_EQ(answers["Keyring"].rfind("no Secret Service runs on the session bus (Could not connect: ", 0), 0u)
      << out.text;
  EXPECT_TRUE(home_empty) << "nothing may be written in place of the store";
}

// A Secret Service that never answers (on a bus of the test's own): each call waits for it no
// longer than the bound, and the sentence names the cause.
TEST(SilentSecretService, TheWaitForItsAnswerIsBounded) {
  const fs::path folder = fs::temp_directory_path() / ("kova-silent-store-" + std::to_string(getpid()));
  fs::create_directories(folder);
  const std::string bus = "unix:path=" + (folder / "bus").string();
  kova::test::ProgramOutput out;
  {
    // The bus prints its address once it takes connections (its socket's file comes a moment
    // earlier).
    const kova::test::Child daemon(
        {"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1", "--address=" + bus},
        folder / "daemon.out");
    ASSERT_TRUE(kova::test::eventually([&] { return kova::test::read_text(folder / "daemon.out").ends_with("\n"); }));
    std::optional<kova::test::Child> service;
    {
      const kova::test::ScopedEnv on_that_bus("DBUS_SESSION_BUS_ADDRESS", bus);
      service.emplace(std::vector<std::string>{KOVA_FAKE_SILENT_SECRETS}, folder / "service.out");
    }
    ASSERT_TRUE(kova::test::eventually([&] {
      std::ifstream in(folder / "service.out");
      std::string line;
      return std::getline(in, line) && line == "ready";
    }));
    out = run_program({"/proc/self/exe", kSilentProbeFlag},
                      {{"DBUS_SESSION_BUS_ADDRESS", bus}, {"DISPLAY", std::nullopt}, {"HOME", folder.string()}});
  }
  fs::remove_all(folder);
  ASSERT_EQ(out.status, 0) << out.text;
  EXPECT_NE(out.text.find("has: " + std::string(kova::kNoKeyring) + " (the Secret Service did not answer in time).\n"),
            std::string::npos)
      << out.text;
  EXPECT_NE(out.text.find("save: Couldn't store the config: the Secret Service did not answer in time\n"),
            std::string::npos)
      << out.text;
}

int probe_silent_secret_service() {
  try {
    std::cout << "has: " << (kova::has_stored_wireguard_config() ? "true" : "false") << "\n";
  } catch (const kova::CommandError& e) {
    std::cout << "has: " << e.what() << "\n";
  }
  std::cout << "save: " << sentence_of(kova::store_wireguard_config, kSecond) << "\n";
  return 0;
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
  if (argc == 2 && std::string_view(argv[1]) == kSilentProbeFlag) return probe_silent_secret_service();
  return kova::test::run_tests_in_test_desktop(argc, argv);
}
