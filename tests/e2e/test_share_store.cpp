// Browser sharing against a desktop settings store that does not answer, in the real kova: the
// dconf service on a session bus of the test's own (no activation, so nothing of this machine's
// desktop is started or touched), with its store in kova's temporary HOME, stopped with SIGSTOP so
// that it holds every write without an answer. The sharing switches answer within their bound
// with the sharing sentence while the window goes on answering, nothing is stored, and kova still
// quits in time.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "support/cdp.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/kova_e2e.hpp"
#include "support/session.hpp"
#include "support/temp_folder.hpp"

namespace kova::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Sends SIGCONT when it goes, so that a stopped helper can still be ended.
struct Continued {
  pid_t pid = -1;
  ~Continued() {
    if (pid > 0) ::kill(pid, SIGCONT);
  }
};

class StuckSettingsStore : public DirectPortalTest {
 protected:
  void SetUp() override {
    // A bus that starts nothing by itself.
    std::ofstream(bus_dir_.path() / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:dir="
        << bus_dir_.path().string()
        << "</listen><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    const fs::path address_file = bus_dir_.path() / "address";
    bus_ = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/dbus-daemon", "--nofork", "--print-address=1",
                                                            "--config-file=" + (bus_dir_.path() / "bus.conf").string()},
                                   address_file);
    ASSERT_TRUE(eventually([&] { return read_text(address_file).find('\n') != std::string::npos; }));
    address_ = read_text(address_file);
    address_.erase(address_.find('\n'));

    make_kova({.portal = {.pages = {{"index.html", "<title>Portal</title>"}}},
               .env = {{"DBUS_SESSION_BUS_ADDRESS", address_},
                       {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/kova-test-system-bus"},
                       {"GSETTINGS_BACKEND", "dconf"}},
               // The exit clean-up's write gives up (5 s) well before this; one without a bound waits for
               // the bus to give up on the store (25 s).
               .stop_grace = 20s});

    // The dconf service, keeping its store under kova's HOME.
    dconf_ = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/env", "DBUS_SESSION_BUS_ADDRESS=" + address_,
                                 "HOME=" + app_->home().string(), "XDG_CONFIG_HOME=" + app_->config_home().string(),
                                 "/usr/libexec/dconf-service"},
        bus_dir_.path() / "dconf.out");
    ASSERT_TRUE(eventually([&] { return dconf_pid() > 0; })) << "the dconf service never took its name";
    continued_.pid = dconf_pid();

    start_kova();
    attach_strip("document.readyState === 'complete' && typeof window.__FW__ === 'object'");
    open_portal();
  }

  // Stops the dconf service: it keeps its name and answers nothing from now on.
  void stop_store() const { ASSERT_EQ(::kill(continued_.pid, SIGSTOP), 0); }

  // The process that owns the dconf service's name on the test's bus, or -1.
  pid_t dconf_pid() const {
    const ProgramOutput out = run_program({"dbus-send", "--bus=" + address_, "--print-reply",
                                           "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                           "org.freedesktop.DBus.GetConnectionUnixProcessID", "string:ca.desrt.dconf"});
    const auto at = out.text.find("uint32 ");
    return out.status == 0 && at != std::string::npos ? static_cast<pid_t>(std::stol(out.text.substr(at + 7))) : -1;
  }

  // Calls `command` and, while it is under way, `probe`: answers whether the probe was answered
  // first, and the command's answer ({"ok": value} or {"error": sentence}).
  static json call_while_probing(CdpClient& page, const std::string& command, const json& args,
                                 const std::string& probe) {
    return page.evaluate(
        "(async () => { let settled = false;"
        " const call = __FW__.core.invoke(" +
            json(command).dump() + ", " + args.dump() +
            ").then(v => ({ok: v}), e => ({error: String(e)})).finally(() => { settled = true; });"
            " await __FW__.core.invoke(" +
            json(probe).dump() + ");" + " return {probe_first: !settled, answer: await call}; })()",
        true, 60s);
  }

  TempFolder bus_dir_{"kova-bus"};
  std::unique_ptr<Child> bus_;
  std::string address_;
  std::unique_ptr<Child> dconf_;
  Continued continued_;  // goes before the service's Child, which ends it
};

TEST_F(StuckSettingsStore, SwitchesAnswerInTimeWithTheSharingSentenceWhileTheWindowAnswers) {
  stop_store();
  const std::string sentence = "Couldn't change the system proxy setting (the settings store did not answer in 5 s)";
  const struct {
    std::string how;
    CdpClient& page;
    std::string command;
    json args;
    std::string probe;  // a command of the same page that runs on the GUI thread
  } cases[] = {
      {"the flyout's switch", *strip_, "flyout_toggle", {{"which", "browser"}}, "flyout_state"},
      {"set_browser_share", *main_, "set_browser_share", {{"enabled", true}}, "get_browser_share"},
  };
  for (const auto& c : cases) {
    const json got = call_while_probing(c.page, c.command, c.args, c.probe);
    EXPECT_EQ(got["probe_first"], true) << c.how << ": the window waited for the settings store";
    EXPECT_EQ(got["answer"], json({{"error", sentence}})) << c.how;
  }
  // Nothing was stored: the wish to share is still off.
  EXPECT_EQ(main_->evaluate("__FW__.core.invoke('get_browser_share')"), false);
}

// Sharing is on when the store stops answering: the exit clean-up's write to give the setting back
// gives up within the same bound, and kova ends by itself.
TEST_F(StuckSettingsStore, QuittingWhileTheStoreHangsStillEndsKova) {
  ASSERT_EQ(main_->evaluate("__FW__.core.invoke('set_browser_share', {enabled: true})"), true);
  stop_store();
  const ExitStatus status = app_->stop();
  EXPECT_TRUE(status.success()) << status.describe() << "\n" << app_->stderr_text();
}

}  // namespace
}  // namespace kova::test
