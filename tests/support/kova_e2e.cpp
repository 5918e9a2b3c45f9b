/*
 * Helpers shared by kova's end-to-end tests: DirectPortalTest builds a TestPortal and then a
 * LaunchedProgram of kova, with Chromium flags that send the portal's name to the portal on
 * loopback. Tests call make_kova, then start_kova, or launch_kova for both; start_kova needs
 * make_kova's portal_ and app_, and open_portal and attach_strip need start_kova's running kova.
 * The tunnel helpers instead copy kova, its kova-hangup helper and the fake wireproxy into one
 * folder and point the fake at the test portal through the environment. js and invoke build
 * JavaScript for CdpClient::evaluate.
 */
#include "support/kova_e2e.hpp"

#include <string>
#include <utility>

#include "build_config.hpp"
#include "support/files.hpp"

namespace kova::test {

namespace fs = std::filesystem;
using nlohmann::json;

fs::path kova_program() { return KOVA_PROGRAM; }

// Dumping a JSON string gives a double-quoted, escaped literal that JavaScript reads as the same
// text: a"b becomes "a\"b".
std::string js(const std::string& text) { return json(text).dump(); }

json invoke(CdpClient& page, const std::string& command, const json& args, Timeout timeout) {
  // Both outcomes of the promise become a resolved object, so a rejected command comes back as
  // {"error": text} instead of making evaluate throw; evaluate is asked to await it within the
  // timeout.
  return page.evaluate(
      "__FW__.core.invoke(" + js(command) + ", " + args.dump() + ").then(v => ({ok: v}), e => ({error: String(e)}))",
      true, timeout);
}

std::string portal_origin() { return "https://" + std::string(build::kPortalDomain); }

std::string direct_portal_flags(const TestPortal& portal, const std::vector<std::string>& subdomains) {
  const std::string to = "127.0.0.1:" + std::to_string(portal.https_port());
  std::string rules = "MAP " + portal.domain() + ":443 " + to;
  for (const std::string& sub : subdomains) rules += ", MAP " + sub + "." + portal.domain() + ":443 " + to;
  return "--no-proxy-server --host-resolver-rules=\"" + rules + "\"";
}

void DirectPortalTest::make_kova(Options options) {
  portal_ = std::make_unique<TestPortal>(std::move(options.portal));
  Env env = std::move(options.env);
  // Set after the caller's variables, so it replaces any QTWEBENGINE_CHROMIUM_FLAGS given in
  // options.env.
  env["QTWEBENGINE_CHROMIUM_FLAGS"] = direct_portal_flags(*portal_, options.subdomains);
  app_ = std::make_unique<LaunchedProgram>(
      LaunchOptions{.program = kova_program(), .env = std::move(env), .stop_grace = options.stop_grace});
}

void DirectPortalTest::start_kova() {
  // The certificate authority goes into kova's HOME before start, so kova is already running with
  // it when the portal is first reached.
  portal_->install_ca(app_->home());
  app_->start();
  // Blocks until a DevTools target whose URL contains the setup page exists, then waits for that
  // document to finish loading.
  main_ = std::make_unique<CdpClient>(app_->attach(url_contains("kova://localhost/setup.html")));
  main_->wait_for("document.readyState === 'complete'");
}

void DirectPortalTest::launch_kova(Options options) {
  make_kova(std::move(options));
  start_kova();
}

void DirectPortalTest::attach_strip(const std::string& ready) {
  strip_ = std::make_unique<CdpClient>(app_->attach(url_contains("kova://localhost/tabs.html")));
  strip_->wait_for(ready);
}

void DirectPortalTest::open_portal(const std::string& ready) {
  const std::string origin = portal_origin();
  main_->evaluate("location.href = " + js(origin + "/") + "; true");
  // `ready` is put in parentheses so that an || inside it cannot escape the && with the checks for
  // origin, load state and __FW__.
  main_->wait_for("location.origin === " + js(origin) +
                  " && document.readyState === 'complete' && typeof window.__FW__ === 'object'" +
                  (ready.empty() ? "" : " && (" + ready + ")"));
}

void DirectPortalTest::TearDown() {
  // Both DevTools clients close before kova stops; app_ is null when the test never called
  // make_kova.
  strip_.reset();
  main_.reset();
  if (app_) app_->stop();
}

void write_terminal_profiles(const LaunchedProgram& app, const std::vector<TerminalProfile>& profiles) {
  json list = json::array();
  for (const TerminalProfile& p : profiles)
    list.push_back({{"guid", p.guid}, {"name", p.name}, {"commandline", p.commandline}});
  write_text(app.data_home() / "Microsoft" / "Windows Terminal" / "settings.json",
             json({{"defaultProfile", profiles.empty() ? json(nullptr) : json(profiles.front().guid)},
                   {"profiles", {{"list", list}}}})
                 .dump(2));
}

const char* const kKeysShell = "sh -c 'echo \"P\"\"ID:$$\"; stty raw -echo opost; exec od -An -tx1 -v -w1'";

fs::path program_with_fake_wireproxy(const fs::path& folder) {
  // kova's own helpers lie beside it too, as an installed kova finds them.
  const fs::path built = fs::path(KOVA_PROGRAM).parent_path();
  // copy_file with default options fails when the target already exists, so the folder must not
  // hold these files yet.
  fs::copy_file(KOVA_PROGRAM, folder / "kova");
  fs::copy_file(built / "kova-hangup", folder / "kova-hangup");
  fs::copy_file(KOVA_FAKE_WIREPROXY, folder / "wireproxy");
  // owner_all replaces the copied modes, so each copy can be read, written and executed by the
  // test user.
  for (const char* name : {"kova", "kova-hangup", "wireproxy"}) fs::permissions(folder / name, fs::perms::owner_all);
  return folder / "kova";
}

fs::path wireproxy_record(const fs::path& folder) { return folder / "record.txt"; }

LaunchOptions kova_through_fake_tunnel(const fs::path& folder, const TestPortal& portal, Env env) {
  env["KOVA_FAKE_PORTAL"] = "127.0.0.1:" + std::to_string(portal.https_port());
  env["FAKE_WIREPROXY_RECORD"] = wireproxy_record(folder).string();
  // 40 s instead of the usual ready timeout, because the first connect through the tunnel happens
  // before the DevTools page answers.
  return LaunchOptions{.program = program_with_fake_wireproxy(folder), .env = std::move(env), .ready_timeout = 40s};
}

pid_t last_wireproxy_pid(const fs::path& record) {
  const std::string text = read_text(record);
  const auto at = text.rfind("pid=");
  // The last "pid=" wins, so a record of two starts gives the second pid; stol reads the digits up
  // to the line end, e.g. "pid=812\nconnect h:443" gives 812.
  return at == std::string::npos ? -1 : static_cast<pid_t>(std::stol(text.substr(at + 4)));
}

std::string wireguard_config(const std::string& endpoint) {
  return "[Interface]\nPrivateKey = aGKidA2heXsoutUhP7AmABJttZEtAO8qSahrOLUaIJW=\nAddress = 10.66.0.2/32\n\n[Peer]\n"
         "PublicKey = c2VydmVyIHB1YmxpYyBrZXkgZm9yIHRoZSB0ZXN0IDE=\nEndpoint = " +
         endpoint + "\n";
}

const char* const kTestPortalPage =
    "<!doctype html><html><head><title>Test portal</title></head>"
    "<body><h1 id=hello>Portal through the tunnel</h1></body></html>";

}  // namespace kova::test
