// The setup page in the real kova under the test desktop: importing a WireGuard config from
// pasted text, a QR-code file and a pasted picture, the refusal of an invalid config, the connect
// retry with its countdown, and the "#change" and "#switching" fragments. The stored config is
// checked with secret-tool in the session's keyring.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <source_location>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "build_config.hpp"
#include "support/cdp.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/kova_e2e.hpp"
#include "support/mounts.hpp"
#include "support/session.hpp"
#include "support/temp_folder.hpp"
#include "support/x_windows.hpp"
#include "tunnel/wireguard_config.hpp"

namespace kova::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kConfig = wireguard_config("192.0.2.10:51820");
const std::string kOtherConfig =
    "[Interface]\nPrivateKey = b3RoZXIgcHJpdmF0ZSBrZXkgZm9yIHRoZSB0ZXN0IDI=\nAddress = 10.66.0.3/32\n[Peer]\n"
    "PublicKey = b3RoZXIgcHVibGljIGtleSBmb3IgdGhlIHRlc3QgMyE=\nEndpoint = 192.0.2.11:51820\n";

// How long a step of the page may take (decoding a picture, storing in the keyring, a connect
// attempt) before the test gives up: generous, since a loaded machine is slow and only a hang
// should fail here.
constexpr Timeout kStepTimeout = 30s;

// "<why> Trying again in <n> s…"
const std::regex kRetryText("^(.+) Trying again in ([0-9]+) s\xE2\x80\xA6$");

std::string base64(const std::string& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(n >> shift) & 63];
  }
  if (i < bytes.size()) {
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

class SetupPage : public testing::Test {
 protected:
  void SetUp() override { clear_keyring(); }
  void TearDown() override { clear_keyring(); }

  // Starts kova and attaches to web view "main" on the setup page.
  CdpClient start() {
    app_.start();
    CdpClient page = app_.attach(url_contains("kova://localhost/setup.html"), kStepTimeout);
    page.wait_for("document.readyState === 'complete' && typeof window.kova === 'object'", kStepTimeout);
    return page;
  }

  // Whether the program answers the config commands (main wires them).
  static bool config_commands_wired(CdpClient& page) {
    return page.evaluate("kova.hasConfig().then(() => 'ok', e => e.message)") != "Command has_config not found";
  }

  // A file in the program's temporary folder.
  fs::path file(const std::string& name, const std::string& bytes) {
    const fs::path path = app_.dir() / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // A PNG holding the text as a QR code, made with qrencode.
  fs::path qr_png(const std::string& name, const std::string& text) {
    const fs::path path = app_.dir() / name;
    const ProgramOutput out = run_program({"qrencode", "-o", path.string(), "-s", "6", "-m", "4", text});
    if (out.status != 0) throw std::runtime_error("qrencode failed: " + out.text);
    return path;
  }

  LaunchedProgram app_{LaunchOptions{.program = KOVA_PROGRAM}};
};

bool shown(CdpClient& page, const std::string& id) {
  return page.evaluate("!document.getElementById(" + js(id) + ").hidden").get<bool>();
}

std::string text_of(CdpClient& page, const std::string& id) {
  return page.evaluate("document.getElementById(" + js(id) + ").textContent").get<std::string>();
}

void wait_for_setup_view(CdpClient& page, const std::source_location& where = std::source_location::current()) {
  try {
    page.wait_for("!document.getElementById('setup').hidden && document.getElementById('status').hidden", kStepTimeout);
  } catch (const CdpTimeout&) {
    ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line()))
        << "the setup view did not come; the page shows: " << page.evaluate("document.body.innerText").dump();
    throw;
  }
}

void wait_for_setup_error(CdpClient& page, const std::string& sentence,
                          const std::source_location& where = std::source_location::current()) {
  wait_for_setup_view(page, where);
  page.wait_for("document.getElementById('setup-error').textContent === " + js(sentence) +
                    " && !document.getElementById('setup-error').hidden",
                kStepTimeout);
}

// Waits until the status view shows a failed connect counting down from `seconds`; answers the
// sentence it shows. The view itself must be shown: when the setup view takes its place, the last
// countdown's text stays behind in it, hidden, and says nothing of the import under way.
std::string wait_for_countdown(CdpClient& page, int seconds, Timeout timeout = kStepTimeout) {
  page.wait_for(
      "!document.getElementById('status').hidden && "
      "document.getElementById('status-text').textContent.endsWith(' Trying again in " +
          std::to_string(seconds) + " s\\u2026')",
      timeout);
  std::smatch match;
  const std::string text = text_of(page, "status-text");
  if (!std::regex_match(text, match, kRetryText)) return "";
  return match[1];
}

// Waits until the stored config (read with secret-tool) is the text.
bool stored_eventually(const std::optional<std::string>& expected) {
  return eventually([&] { return secret_tool_lookup() == expected; }, kStepTimeout);
}

// Pastes a picture into the page as the clipboard would deliver it.
void paste_picture(CdpClient& page, const std::string& png) {
  page.evaluate("(() => { const bytes = Uint8Array.from(atob(" + js(base64(png)) +
                "), c => c.charCodeAt(0));"
                " const data = new DataTransfer();"
                " data.items.add(new File([bytes], 'screenshot.png', { type: 'image/png' }));"
                " document.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true,"
                " cancelable: true })); })()");
}

TEST_F(SetupPage, PastedTextIsStoredAndAFailedConnectCountsDownAndRetries) {
  CdpClient page = start();
  ASSERT_TRUE(config_commands_wired(page)) << "kova does not answer has_config, save_config and forget_config";
  wait_for_setup_view(page);
  EXPECT_EQ(page.evaluate("[...document.querySelectorAll('[data-domain]')].map(e => e.textContent)"),
            json::array({build::kPortalDomain}));
  EXPECT_FALSE(shown(page, "paste-box"));
  EXPECT_FALSE(shown(page, "setup-error"));

  page.click_element("#paste");
  page.wait_for("document.activeElement && document.activeElement.id === 'config-text'", kStepTimeout);
  page.insert_text(kConfig);
  page.click_element("#paste-connect");

  const std::string why = wait_for_countdown(page, 15);
  EXPECT_TRUE(stored_eventually(kConfig)) << secret_tool_lookup().value_or("(nothing stored)");
  // This kova has no wireproxy beside it: the connect says where it looked, what wireproxy is and
  // where to read how to get it.
  EXPECT_EQ(why, (fs::path(KOVA_PROGRAM).parent_path() / "wireproxy").string() +
                     " is missing: it is the WireGuard tunnel program kova runs, and it must be next to kova. See "
                     "“wireproxy” in kova's README for where to get it.");
  EXPECT_FALSE(shown(page, "progress"));
  EXPECT_TRUE(shown(page, "retry"));
  EXPECT_EQ(text_of(page, "retry"), "Try again");
  EXPECT_TRUE(shown(page, "change"));

  // The count goes down; "Try again" and the online event each retry at once (well before the
  // count, at 13 or 14, would have run out and started again from 15).
  wait_for_countdown(page, 13);
  page.click_element("#retry");
  wait_for_countdown(page, 15, 8s);
  wait_for_countdown(page, 14);
  page.evaluate("window.dispatchEvent(new Event('online'))");
  wait_for_countdown(page, 15, 8s);
  // The count stops at 1, then the page retries by itself.
  wait_for_countdown(page, 1);
  wait_for_countdown(page, 15);
}

TEST_F(SetupPage, AnInvalidConfigShowsItsSentenceAsPlainTextAndStoresNothing) {
  CdpClient page = start();
  ASSERT_TRUE(config_commands_wired(page)) << "kova does not answer has_config, save_config and forget_config";
  wait_for_setup_view(page);
  page.click_element("#paste");
  page.wait_for("document.activeElement && document.activeElement.id === 'config-text'", kStepTimeout);
  page.insert_text("[Interface]\n<b>bold</b> <i>text</i>\n");
  page.click_element("#paste-connect");

  wait_for_setup_error(page, "Unexpected line: <b>bold</b> <i>text</i>");
  EXPECT_EQ(page.evaluate("document.getElementById('setup-error').childElementCount"), 0);
  EXPECT_EQ(secret_tool_lookup(), std::nullopt);

  page.evaluate("document.getElementById('config-text').value = " + js("[Interface]\nPrivateKey = k\n"));
  page.click_element("#paste-connect");
  wait_for_setup_error(page, "The config has no Address.");
  EXPECT_EQ(secret_tool_lookup(), std::nullopt);

  // A key that is no WireGuard key is named and never shown; a tab inside an Address item is
  // refused at save, not at every connect after it.
  const std::string bad_key = "c2VjcmV0IGtleSwgbm90IDMyIGJ5dGVz";
  std::string bad_key_config = kConfig;
  bad_key_config.replace(bad_key_config.find("aGVsbG8"), 44, bad_key);
  std::string tab_config = kConfig;
  tab_config.replace(tab_config.find("10.66.0.2/32"), 12, "10.66.0.2/32\t10.66.0.4/32");
  const std::pair<std::string, std::string> refused[] = {
      {bad_key_config, "The config's PrivateKey isn't a WireGuard key."},
      {tab_config, "The config's Address holds a control character."},
  };
  for (const auto& [text, sentence] : refused) {
    page.evaluate("document.getElementById('config-text').value = " + js(text));
    page.click_element("#paste-connect");
    wait_for_setup_error(page, sentence);
    EXPECT_EQ(page.evaluate("document.body.innerText.includes(" + js(bad_key) + ")"), false);
    EXPECT_EQ(secret_tool_lookup(), std::nullopt);
  }
}

TEST_F(SetupPage, APictureWithoutACodeSaysSo) {
  CdpClient page = start();
  ASSERT_TRUE(config_commands_wired(page)) << "kova does not answer has_config, save_config and forget_config";
  wait_for_setup_view(page);
  // A plain grey picture, drawn by the page itself.
  page.evaluate(
      "(async () => { const c = document.createElement('canvas'); c.width = 120; c.height = 80;"
      " const g = c.getContext('2d'); g.fillStyle = '#888'; g.fillRect(0, 0, 120, 80);"
      " const blob = await new Promise(r => c.toBlob(r, 'image/png'));"
      " const data = new DataTransfer(); data.items.add(new File([blob], 'grey.png', { type: 'image/png' }));"
      " document.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, cancelable: true })); })()");
  wait_for_setup_error(page, "No QR code found in that image.");
  EXPECT_EQ(secret_tool_lookup(), std::nullopt);
}

TEST_F(SetupPage, AStoredConfigConnectsAtOnceAndTheFragmentsOfferChangeAndSwitching) {
  store_wireguard_config(kConfig);
  CdpClient page = start();
  ASSERT_TRUE(config_commands_wired(page)) << "kova does not answer has_config, save_config and forget_config";
  wait_for_countdown(page, 15);

  page.evaluate("location.hash = '#switching'");
  page.wait_for("document.getElementById('status-text').textContent === " +
                    js("The kova server isn't answering. Switching to another one\xE2\x80\xA6"),
                kStepTimeout);
  EXPECT_TRUE(shown(page, "status"));
  EXPECT_TRUE(shown(page, "progress"));
  EXPECT_FALSE(shown(page, "retry"));
  EXPECT_FALSE(shown(page, "change"));

  page.evaluate("location.hash = '#change'");
  page.wait_for("document.getElementById('status-text').textContent === " +
                    js("Reconnect, or import a different WireGuard config."),
                kStepTimeout);
  EXPECT_FALSE(shown(page, "progress"));
  EXPECT_EQ(text_of(page, "retry"), "Reconnect");
  EXPECT_TRUE(shown(page, "change"));

  // "Reconnect" connects, showing the portal's name while it does.
  page.evaluate(
      "window.statusTexts = []; new MutationObserver(() => statusTexts.push("
      "document.getElementById('status-text').textContent)).observe(document.getElementById('status-text'),"
      " { childList: true, characterData: true, subtree: true }); true");
  page.click_element("#retry");
  wait_for_countdown(page, 15);
  EXPECT_EQ(page.evaluate("statusTexts[0]"), "Connecting to " + std::string(build::kPortalDomain) + "\xE2\x80\xA6");
  page.click_element("#change");
  wait_for_setup_view(page);
  EXPECT_TRUE(stored_eventually(std::nullopt));
}

// A session bus of the test's own that offers no services at all (no Secret Service to start).
class BareBus {
 public:
  BareBus() {
    const fs::path socket = folder_.path() / "bus";
    const fs::path config = folder_.path() / "bus.conf";
    std::ofstream(config) << "<busconfig><type>session</type><listen>unix:path=" << socket.string()
                          << "</listen><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                             "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execlp("dbus-daemon", "dbus-daemon", "--nofork", "--nopidfile", ("--config-file=" + config.string()).c_str(),
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    address_ = "unix:path=" + socket.string();
    if (!eventually([&] { return fs::exists(socket); })) throw std::runtime_error("dbus-daemon made no socket");
  }
  ~BareBus() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  const std::string& address() const { return address_; }

 private:
  TempFolder folder_{"kova-bare-bus"};
  pid_t pid_ = -1;
  std::string address_;
};

// Without a Secret Service (no session bus at all, or a bus that has none) the setup page says
// within seconds, in kova's own words, where kova keeps the configuration and that nothing
// answered, and offers to look again; it does not offer an import that could not be kept, and kova
// starts no bus of its own.
TEST(SetupPageWithoutAKeyring, SaysSoAndOffersToLookAgain) {
  BareBus bare;
  for (const std::optional<std::string>& bus : {std::optional<std::string>(), std::optional(bare.address())}) {
    SCOPED_TRACE(bus.value_or("no bus"));
    TempFolder runtime("kova-runtime");
    fs::permissions(runtime.path(), fs::perms::owner_all);
    LaunchedProgram app(
        LaunchOptions{.program = KOVA_PROGRAM,
                      .env = {{"DBUS_SESSION_BUS_ADDRESS", bus}, {"XDG_RUNTIME_DIR", runtime.path().string()}}});
    app.start();
    CdpClient page = app.attach(url_contains("kova://localhost/setup.html"));
    page.wait_for("!document.getElementById('status').hidden && !document.getElementById('retry').hidden", 20s);
    // kova's own sentence: the bus's words ("... not provided by any .service files", "Could not
    // connect: ...") go to standard error.
    const std::string sentence =
        "kova keeps your WireGuard config in the system keyring (a Secret Service on D-Bus), and none answered.";
    EXPECT_EQ(page.evaluate("document.getElementById('status-text').textContent"), sentence);
    EXPECT_TRUE(eventually([&] {
      return app.stderr_text().find("Keyring: no Secret Service runs on the session bus (") != std::string::npos;
    })) << app.stderr_text();
    EXPECT_NE(app.stderr_text().find(bus ? "org.freedesktop.secrets" : "Could not connect"), std::string::npos)
        << app.stderr_text();
    EXPECT_EQ(page.evaluate("document.getElementById('retry').textContent"), "Try again");
    EXPECT_EQ(page.evaluate("document.getElementById('setup').hidden"), true);
    // Trying again asks the store again and says the same.
    page.evaluate("document.getElementById('retry').click(); true");
    page.wait_for(
        "!document.getElementById('retry').hidden && document.getElementById('status-text').textContent === " +
            json(sentence).dump(),
        20s);
    // The switching notice shows at once, without asking the store: the portal may come back
    // before any answer.
    page.evaluate("location.hash = '#switching'; true");
    page.wait_for(
        "!document.getElementById('progress').hidden && document.getElementById('retry').hidden && "
        "document.getElementById('status-text').textContent === " +
            json("The kova server isn't answering. Switching to another one\xE2\x80\xA6").dump(),
        20s);
    EXPECT_FALSE(fs::exists(app.home() / ".dbus")) << "a session bus was started for kova";
    EXPECT_TRUE(app.stop().success());
  }
}

// The visible window of kova's own file dialog (opened by a page's file input, or by the setup
// page for its configuration), if any.
std::string own_dialog() {
  for (const char* title : {"Open file", "Open WireGuard config"})
    if (std::string id = visible_window(title); !id.empty()) return id;
  return {};
}

// Starts kova (with no portal on the bus), shows its setup view and clicks "Open config file":
// answers the setup page; `dialog` is kova's own dialog's window, empty (and a failure) when it
// did not come.
CdpClient open_own_dialog(LaunchedProgram& app, std::string& dialog) {
  app.start();
  CdpClient page = app.attach(url_contains("kova://localhost/setup.html"), kStepTimeout);
  page.wait_for("document.readyState === 'complete' && typeof window.kova === 'object'", kStepTimeout);
  wait_for_setup_view(page);
  page.click_element("#open-file");
  EXPECT_TRUE(eventually([&] { return !(dialog = own_dialog()).empty(); }, kStepTimeout)) << app.stderr_text();
  return page;
}

// "Open config file" opens the desktop's file chooser (its portal on the session bus) in the user's
// downloads, or, without one, the program's own dialog there.
class SetupPageFileChooser : public SetupPage {
 protected:
  // The user's download folder, named in the XDG user folders of kova's HOME.
  fs::path make_downloads() {
    const fs::path downloads = app_.home() / "Downloads";
    fs::create_directories(downloads);
    write_text(app_.config_home() / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
    return downloads;
  }

  // The fake portal, answering each OpenFile in turn with these answers (a file: URI, "cancel",
  // "silent", "hang", "late:" and a file: URI: tests/fixtures/fake_file_chooser_portal.cpp).
  void start_portal(const std::vector<std::string>& answers) {
    std::vector<std::string> argv = {KOVA_FAKE_FILE_CHOOSER_PORTAL, portal_log().string()};
    argv.insert(argv.end(), answers.begin(), answers.end());
    portal_ = std::make_unique<Child>(argv, app_.dir() / "portal.out");
    ASSERT_TRUE(eventually([&] { return read_text(app_.dir() / "portal.out") == "ready\n"; }));
  }
  fs::path portal_log() const { return app_.dir() / "portal.log"; }
  std::vector<json> portal_calls() const {
    std::vector<json> out;
    std::istringstream lines(fs::exists(portal_log()) ? read_text(portal_log()) : std::string());
    for (std::string line; std::getline(lines, line);) out.push_back(json::parse(line));
    return out;
  }

  // The X window of window "main" in the form the portal names a parent: "x11:" and hexadecimal.
  static std::string main_window_parent() {
    const std::string id = visible_window("kova");
    if (id.empty()) return "(no window)";
    char hex[32];
    std::snprintf(hex, sizeof hex, "x11:%lx", std::stoul(id));
    return hex;
  }

  // The request objects of one of the portal's logs, in order: "closed" (the dialogs kova closed),
  // "answered" (the Responses it sent).
  std::vector<std::string> requests_in(const std::string& log_name) const {
    std::vector<std::string> out;
    const fs::path log = portal_log().string() + "." + log_name;
    std::istringstream lines(fs::exists(log) ? read_text(log) : std::string());
    for (std::string line; std::getline(lines, line);) out.push_back(line);
    return out;
  }
  bool closed(const json& call) const {
    const std::vector<std::string> all = requests_in("closed");
    return std::find(all.begin(), all.end(), call["handle"].get<std::string>()) != all.end();
  }

  std::unique_ptr<Child> portal_;
};

TEST_F(SetupPageFileChooser, ConfigsAreImportedFromAQrImageAPastedPictureAndAFile) {
  start_portal({"file://" + file("notes.png", "this is not a picture").string(),
                "file://" + qr_png("config.png", kConfig).string(), "file://" + file("wg0.conf", kConfig).string()});
  CdpClient page = start();
  ASSERT_TRUE(config_commands_wired(page)) << "kova does not answer has_config, save_config and forget_config";
  wait_for_setup_view(page);

  page.click_element("#open-qr");
  wait_for_setup_error(page, "That file isn't an image.");
  paste_picture(page, "not a picture either");
  wait_for_setup_error(page, "That file isn't an image.");

  page.click_element("#open-qr");
  wait_for_countdown(page, 15);
  EXPECT_TRUE(stored_eventually(kConfig)) << secret_tool_lookup().value_or("(nothing stored)");

  // "Change WireGuard config" forgets it and returns to the setup view.
  page.click_element("#change");
  wait_for_setup_view(page);
  EXPECT_FALSE(shown(page, "setup-error"));
  EXPECT_TRUE(stored_eventually(std::nullopt));

  paste_picture(page, read_text(qr_png("other.png", kOtherConfig)));
  wait_for_countdown(page, 15);
  EXPECT_TRUE(stored_eventually(kOtherConfig)) << secret_tool_lookup().value_or("(nothing stored)");

  // And a config file, as "Open config file" chooses it.
  page.click_element("#change");
  wait_for_setup_view(page);
  page.click_element("#open-file");
  wait_for_countdown(page, 15);
  EXPECT_TRUE(stored_eventually(kConfig)) << secret_tool_lookup().value_or("(nothing stored)");
}

TEST_F(SetupPageFileChooser, ThePortalsChooserOpensInTheDownloadsAndItsFileIsImported) {
  const fs::path downloads = make_downloads();
  const fs::path config = downloads / "wg0.conf";
  write_text(config, kConfig);
  start_portal({"file://" + config.string(), "file://" + qr_png("other.png", kOtherConfig).string()});
  CdpClient page = start();
  ASSERT_TRUE(config_commands_wired(page));
  wait_for_setup_view(page);
  page.click_element("#open-file");
  ASSERT_TRUE(eventually([&] { return portal_calls().size() == 1; }, kStepTimeout)) << app_.stderr_text();
  const json call = portal_calls().front();
  EXPECT_EQ(call["title"], "Open WireGuard config");
  EXPECT_EQ(call["parent_window"], main_window_parent());
  EXPECT_EQ(call["current_folder"], downloads.string());
  EXPECT_EQ(call["multiple"], false);
  EXPECT_EQ(call["filters"], json::array({"WireGuard configs (.conf, .txt, plain text)", "All files"}));
  wait_for_countdown(page, 15);
  EXPECT_TRUE(stored_eventually(kConfig)) << secret_tool_lookup().value_or("(nothing stored)");
  EXPECT_EQ(own_dialog(), "");

  // "Open QR code image" asks for a picture; the code in the chosen one is imported.
  page.click_element("#change");
  wait_for_setup_view(page);
  page.click_element("#open-qr");
  ASSERT_TRUE(eventually([&] { return portal_calls().size() == 2; }, kStepTimeout)) << app_.stderr_text();
  EXPECT_EQ(portal_calls()[1]["title"], "Open QR code image");
  EXPECT_EQ(portal_calls()[1]["filters"], json::array({"Pictures", "All files"}));
  wait_for_countdown(page, 15);
  EXPECT_TRUE(stored_eventually(kOtherConfig)) << secret_tool_lookup().value_or("(nothing stored)");
}

// A chooser that never answers, on the first opening and after imports through earlier ones, holds
// up nothing: the other web views go on answering, "Open config file" asks the chooser again (the
// earlier request is closed), and kova quits at once, closing the request still open.
TEST_F(SetupPageFileChooser, AChooserThatNeverAnswersHoldsUpNothing) {
  // How many imports come first, and how the chooser then fails to answer: a dialog that never
  // answers, or a portal that never answers the call that opens it.
  const std::pair<std::size_t, std::string> cases[] = {{0, "silent"}, {3, "silent"}, {1, "hang"}};
  for (const auto& [imports_before, never] : cases) {
    SCOPED_TRACE(std::to_string(imports_before) + " imports before, then " + never);
    clear_keyring();
    const fs::path configs[] = {app_.home() / "wg0.conf", app_.home() / "wg1.conf"};
    write_text(configs[0], kConfig);
    write_text(configs[1], kOtherConfig);
    std::vector<std::string> answers;
    for (std::size_t i = 0; i < imports_before; ++i) answers.push_back("file://" + configs[i % 2].string());
    answers.push_back(never);
    fs::remove(portal_log());
    fs::remove(portal_log().string() + ".closed");
    start_portal(answers);
    CdpClient page = start();
    ASSERT_TRUE(config_commands_wired(page));
    wait_for_setup_view(page);
    for (std::size_t i = 0; i < imports_before; ++i) {
      page.click_element("#open-file");
      wait_for_countdown(page, 15);
      // The page connects once the save has answered, so by its countdown the config is stored.
      ASSERT_EQ(secret_tool_lookup(), i % 2 ? kOtherConfig : kConfig);
      page.click_element("#change");
      wait_for_setup_view(page);
    }

    page.click_element("#open-file");
    ASSERT_TRUE(eventually([&] { return portal_calls().size() == imports_before + 1; }, kStepTimeout))
        << app_.stderr_text();
    // While it is open, the tab strip's web view and the setup page itself answer at once, again and
    // again.
    CdpClient strip = app_.attach(url_contains("kova://localhost/tabs.html"), kStepTimeout);
    for (int round = 0; round < 10; ++round) {
      for (CdpClient* view : {&strip, &page}) {
        try {
          EXPECT_EQ(view->evaluate("new Promise(r => requestAnimationFrame(() => r(6 * 7)))", true, 10s), 42);
        } catch (const CdpTimeout&) {
          ADD_FAILURE() << "a web view did not answer within 10 s while the chooser was open (round " << round << ")";
        }
      }
    }
    // "Open config file" again asks the chooser again, and the request that never answered goes.
    page.click_element("#open-file");
    ASSERT_TRUE(eventually([&] { return portal_calls().size() == imports_before + 2; }, kStepTimeout))
        << app_.stderr_text();
    EXPECT_TRUE(eventually([&] { return closed(portal_calls()[imports_before]); }, kStepTimeout));
    EXPECT_FALSE(shown(page, "setup-error")) << text_of(page, "setup-error");
    EXPECT_EQ(page.evaluate("1 + 1"), 2);

    // Meanwhile a pasted config is stored and "Change WireGuard config" forgets it: the config
    // commands wait for nothing of the chooser's.
    page.click_element("#paste");
    page.evaluate("document.getElementById('config-text').value = " + js(kOtherConfig) + "; true");
    page.click_element("#paste-connect");
    wait_for_countdown(page, 15);
    EXPECT_EQ(secret_tool_lookup(), kOtherConfig);
    page.click_element("#change");
    wait_for_setup_view(page);
    EXPECT_EQ(secret_tool_lookup(), std::nullopt);

    // Quits within the grace of stop(), closing the request still open on its way out.
    EXPECT_TRUE(app_.stop().success()) << app_.stderr_text();
    EXPECT_TRUE(eventually([&] { return closed(portal_calls()[imports_before + 1]); }, kStepTimeout));
    portal_.reset();
  }
}

// A portal whose OpenFile does not return (its backend stopped) holds the user up for the bound of a
// few seconds only: kova's own dialog comes, the request is closed, and until the call returns the
// portal is not asked again. When the portal comes back, the request it makes then is closed before
// its dialog answers; the next opening asks the portal again.
TEST_F(SetupPageFileChooser, AnOpeningThatDoesNotReturnGivesWayToKovasOwnDialogAndIsClosed) {
  const fs::path config = app_.home() / "wg-own.conf";
  const fs::path late_config = app_.home() / "wg-late.conf";
  write_text(config, kConfig);
  write_text(late_config, kOtherConfig);
  start_portal({"late:file://" + late_config.string()});
  CdpClient page = start();
  ASSERT_TRUE(config_commands_wired(page));
  wait_for_setup_view(page);
  page.click_element("#open-file");
  ASSERT_TRUE(eventually([&] { return portal_calls().size() == 1; }, kStepTimeout)) << app_.stderr_text();
  // The bound is 5 s; three times that leaves room for a loaded machine, and is well below the
  // call time-outs of the bus (25 s).
  std::string dialog;
  EXPECT_TRUE(eventually([&] { return !(dialog = own_dialog()).empty(); }, 15s)) << app_.stderr_text();

  // Until that call returns, an opening goes straight to kova's own dialog.
  ASSERT_FALSE(dialog.empty());
  ASSERT_TRUE(xdotool({"windowactivate", "--sync", dialog}));
  ASSERT_TRUE(xdotool({"key", "Escape"}));
  ASSERT_TRUE(eventually([&] { return own_dialog().empty(); }, kStepTimeout));
  page.click_element("#open-file");
  ASSERT_TRUE(eventually([&] { return !(dialog = own_dialog()).empty(); }, kStepTimeout)) << app_.stderr_text();
  EXPECT_EQ(portal_calls().size(), 1u);

  // The portal comes back: the call returns, and the request it makes a moment later is closed
  // before its dialog can answer. kova's own dialog stays, and the file chosen in it is imported.
  portal_->signal(SIGUSR1);
  EXPECT_TRUE(eventually([&] { return closed(portal_calls()[0]); }, kStepTimeout)) << app_.stderr_text();
  EXPECT_EQ(requests_in("answered"), std::vector<std::string>());
  ASSERT_TRUE(xdotool({"windowactivate", "--sync", dialog}));
  ASSERT_TRUE(xdotool({"type", "--delay", "20", config.string()}));
  ASSERT_TRUE(xdotool({"key", "Return"}));
  wait_for_countdown(page, 15);
  EXPECT_TRUE(stored_eventually(kConfig)) << secret_tool_lookup().value_or("(nothing stored)");
  EXPECT_FALSE(shown(page, "setup-error")) << text_of(page, "setup-error");

  // The next opening asks the portal again.
  page.click_element("#change");
  wait_for_setup_view(page);
  page.click_element("#open-file");
  EXPECT_TRUE(eventually([&] { return portal_calls().size() == 2; }, kStepTimeout)) << app_.stderr_text();
  EXPECT_EQ(secret_tool_lookup(), std::nullopt);
}

// What is chosen but is not a regular file is refused with a sentence that says what it is; a
// chosen file on a file system that hangs holds up neither the other commands (the reads wait on
// threads of their own, not on the runtime's workers, however many) nor kova's exit on SIGTERM.
TEST_F(SetupPageFileChooser, WhatIsNoFileIsRefusedAndAHungReadHoldsUpNothing) {
  ASSERT_EQ(fuse_missing(), "");
  const fs::path slow = app_.dir() / "slow";
  fs::create_directories(slow);
  write_text(slow / "wg0.conf", kConfig);
  BindfsMount mount(slow);
  const fs::path fifo = app_.dir() / "wg.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path socket_path = app_.dir() / "wg.sock";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  const std::pair<fs::path, std::string> refused[] = {
      {fifo, "a named pipe (FIFO)"}, {"/dev/zero", "a device"}, {socket_path, "a socket"}};
  // More hung reads than the runtime has workers.
  const std::size_t hung_reads = std::max(2u, std::thread::hardware_concurrency()) + 2;
  std::vector<std::string> answers;
  for (const auto& [path, what] : refused) answers.push_back("file://" + path.string());
  answers.push_back("file://" + (mount.path() / "wg0.conf").string());
  start_portal(answers);
  CdpClient page = start();
  ASSERT_TRUE(config_commands_wired(page));
  wait_for_setup_view(page);
  for (const auto& [path, what] : refused) {
    SCOPED_TRACE(path);
    page.click_element("#open-file");
    wait_for_setup_error(page, "Couldn't open " + path.string() + ": it is " + what + ", not a file.");
  }

  mount.stop_answering();
  for (std::size_t i = 1; i <= hung_reads; ++i) {
    page.click_element("#open-file");
    // The next opening once this one's file is chosen (a new opening would end it).
    ASSERT_TRUE(eventually([&] { return requests_in("answered").size() == std::size(refused) + i; }, kStepTimeout))
        << app_.stderr_text();
  }
  // The runtime's commands answer at once.
  for (const char* command : {"mixer_state", "tab_history"}) {
    try {
      const json answer = invoke(page, command, json::object(), 10s);
      EXPECT_TRUE(answer.contains("ok") || answer.contains("error")) << answer;
    } catch (const CdpTimeout&) {
      ADD_FAILURE() << command << " was not answered while chosen files' reads hung";
    }
  }
  EXPECT_TRUE(app_.stop().success()) << app_.stderr_text();
  mount.answer_again();
  ::close(listener);
}

TEST_F(SetupPageFileChooser, ACancelInThePortalsChooserImportsNothingAndSaysNothing) {
  const fs::path config = app_.home() / "wg0.conf";
  write_text(config, kConfig);
  start_portal({"cancel", "file://" + config.string()});
  CdpClient page = start();
  ASSERT_TRUE(config_commands_wired(page));
  wait_for_setup_view(page);
  page.click_element("#open-file");
  ASSERT_TRUE(eventually([&] { return portal_calls().size() == 1; }, kStepTimeout)) << app_.stderr_text();
  // Without Downloads the chooser opens in the home folder.
  EXPECT_EQ(portal_calls().front()["current_folder"], app_.home().string());
  // A further opening is asked only once the cancelled one has ended, and only when the program's
  // own dialog did not open in the portal's place; no sentence came.
  ASSERT_TRUE(eventually(
      [&] {
        page.click_element("#open-file");
        return portal_calls().size() >= 2;
      },
      kStepTimeout))
      << "own dialog: " << own_dialog();
  EXPECT_FALSE(shown(page, "setup-error")) << text_of(page, "setup-error");
  EXPECT_EQ(own_dialog(), "");
  // The second answer is a file: it is imported.
  wait_for_countdown(page, 15);
  EXPECT_TRUE(stored_eventually(kConfig)) << secret_tool_lookup().value_or("(nothing stored)");
}

// Without a portal, the program's own dialog opens, in Downloads when there is one, else in the home
// folder: the file's bare name typed into it is found there.
TEST_F(SetupPageFileChooser, WithoutAPortalTheOwnDialogOpensInTheDownloadsOrTheHome) {
  for (const bool with_downloads : {true, false}) {
    SCOPED_TRACE(with_downloads ? "with Downloads" : "without Downloads");
    clear_keyring();
    LaunchedProgram app{LaunchOptions{.program = KOVA_PROGRAM}};
    fs::path folder = app.home();
    if (with_downloads) {
      folder = app.home() / "Downloads";
      fs::create_directories(folder);
      write_text(app.config_home() / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
    }
    write_text(folder / "wg-own-dialog.conf", kConfig);
    std::string dialog;
    CdpClient page = open_own_dialog(app, dialog);
    ASSERT_FALSE(dialog.empty());
    // Wide enough for every column of its list.
    const std::optional<WindowBox> box = window_box(dialog);
    ASSERT_TRUE(box.has_value());
    EXPECT_GE(box->width, 900) << *box;
    ASSERT_TRUE(xdotool({"windowactivate", "--sync", dialog}));
    ASSERT_TRUE(xdotool({"type", "--delay", "20", "wg-own-dialog.conf"}));
    ASSERT_TRUE(xdotool({"key", "Return"}));
    wait_for_countdown(page, 15);
    EXPECT_TRUE(stored_eventually(kConfig)) << secret_tool_lookup().value_or("(nothing stored)");
    EXPECT_TRUE(app.stop().success());
  }
}

// Without a portal, kova's own dialog takes the desktop's light or dark setting (here from
// GTK_THEME): its picture on the screen is light on a light desktop and dark on a dark one.
TEST_F(SetupPageFileChooser, KovasOwnDialogIsDarkOnADarkDesktop) {
  for (const bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark desktop" : "light desktop");
    clear_keyring();
    LaunchedProgram app{
        LaunchOptions{.program = KOVA_PROGRAM,
                      .env = {{"GTK_THEME", dark ? std::optional<std::string>("Adwaita:dark") : std::nullopt}}}};
    std::string dialog;
    CdpClient page = open_own_dialog(app, dialog);
    ASSERT_FALSE(dialog.empty());
    // The dialog's mean lightness as the screen shows it (0 black, 1 white), once it has drawn.
    double lightness = -1;
    const bool settled = eventually(
        [&] {
          const ProgramOutput out = run_program(
              {"bash", "-c",
               "import -window " + dialog + " png:- | convert png:- -colorspace Gray -format '%[fx:mean]' info:"});
          if (out.status != 0 || out.text.empty()) return false;
          lightness = std::stod(out.text);
          return dark ? lightness < 0.35 : lightness > 0.65;
        },
        kStepTimeout);
    EXPECT_TRUE(settled) << "mean lightness " << lightness;
    EXPECT_TRUE(app.stop().success());
  }
}

// A portal page's own file input opens the same chooser: the file chosen in the desktop's chooser,
// or, without one, typed into kova's own dialog, is the input's.
class PortalFileInput : public DirectPortalTest {};

TEST_F(PortalFileInput, TakesTheFileOfTheDesktopsChooserOrOfKovasOwnDialog) {
  for (const bool with_portal : {true, false}) {
    SCOPED_TRACE(with_portal ? "with the desktop's chooser" : "with kova's own dialog");
    make_kova({.portal = {.pages = {{"index.html",
                                     "<!doctype html><title>Home</title><input id=f type=file accept='.conf'>"}}}});
    const fs::path config = app_->home() / "wg-portal.conf";
    write_text(config, kConfig);
    std::unique_ptr<Child> chooser;
    const fs::path log = app_->dir() / "portal.log";
    if (with_portal) {
      chooser = std::make_unique<Child>(
          std::vector<std::string>{KOVA_FAKE_FILE_CHOOSER_PORTAL, log.string(), "file://" + config.string()},
          app_->dir() / "portal.out");
      ASSERT_TRUE(eventually([&] { return read_text(app_->dir() / "portal.out") == "ready\n"; }));
    }
    start_kova();
    open_portal();
    main_->click_element("#f");
    if (!with_portal) {
      std::string dialog;
      ASSERT_TRUE(eventually([&] { return !(dialog = visible_window("Open file")).empty(); }, kStepTimeout))
          << app_->stderr_text();
      ASSERT_TRUE(xdotool({"windowactivate", "--sync", dialog}));
      ASSERT_TRUE(xdotool({"type", "--delay", "20", config.string()}));
      ASSERT_TRUE(xdotool({"key", "Return"}));
    }
    main_->wait_for("document.getElementById('f').files.length === 1", kStepTimeout);
    EXPECT_EQ(main_->evaluate("document.getElementById('f').files[0].name"), "wg-portal.conf");
    if (with_portal) {
      const json call = json::parse(read_text(log).substr(0, read_text(log).find('\n')));
      EXPECT_EQ(call["title"], "Open file");
      EXPECT_EQ(call["filters"], json::array({"Suitable files (.conf)", "All files"}));
    }
    TearDown();
  }
}

}  // namespace
}  // namespace kova::test
