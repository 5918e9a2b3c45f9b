// The portal's traffic stays inside the tunnel, in the real kova through the fake wireproxy and the
// HTTPS test portal, on a network with an interface besides loopback and a name server that logs
// every question (support/outside_network.hpp): a page's WebRTC never looks the portal's name up,
// in any letter case, nor sends it anything past the tunnel, from the portal page, a fresh frame's
// constructor, a third-party frame or a popup; and an address on a portal name (fully qualified,
// a sub-domain, plain http, any port or letter case) stays in kova rather than going to the
// desktop's opener, also from a third-party frame, and a terminal's link there is refused; the
// same holds for short names that the resolver's search domains or host aliases turn into the
// portal's. The name server answers "no such name" for names it does not know, as a real one does,
// so that the resolver goes on to a short name's every completion.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <filesystem>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "build_config.hpp"
#include "support/cdp.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/kova_e2e.hpp"
#include "support/launch.hpp"
#include "support/outside_network.hpp"
#include "support/portal_fixture.hpp"
#include "support/session.hpp"
#include "support/temp_folder.hpp"

namespace kova::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kDomain = build::kPortalDomain;
const std::string kPortalUrl = "https://" + kDomain + "/";
const std::string kSetupUrl = "kova://localhost/setup.html";
const std::string kNode = "127.0.0.2";

const std::string kConfig = wireguard_config(kNode + ":51820");

// The portal's names as the name server sees them: the domain and its sub-domains.
bool is_portal_name(const std::string& name) { return name == kDomain || name.ends_with("." + kDomain); }
// The other names it knows: the WebRTC probe's other servers and candidates, the watchers' witness.
bool is_known_name(const std::string& name) {
  return name == "elsewhere.example" || name.ends_with(".elsewhere.example") || name == "witness.example";
}

// Gathers ICE candidates with these servers: the portal's names for STUN (UDP) and TURN over TCP
// and UDP, and another name for STUN, which no datagram may reach either, and for TURN over TCP:
// the witness that gathering ran and reached the name server. Resolves to {state, candidates}
// once gathering is complete.
//
// The names come in every spelling: lower case, upper case (D) and mixed case (M), with and
// without the trailing dot, as sub-domains; and a TURN server at the tunnel's DNS server's
// address, which the tunnel routes. Then the peer is given remote candidates named after
// the portal, one by addIceCandidate and one in the remote description, and one named otherwise:
// the witness that remote names are looked up at all. The constructor may be another frame's.
const std::string kProbe =
    "window.__probe = async (Peer = RTCPeerConnection) => {"
    "  const d = " +
    js(kDomain) +
    ";"
    "  const D = d.toUpperCase();"
    "  const M = d.replace(/./g, (c, i) => i % 2 ? c : c.toUpperCase());"
    "  const pc = new Peer({iceServers: ["
    "    {urls: ['stun:' + d + ':3478', 'stun:' + d + '.:3478', 'stun:media.' + d + ':3478',"
    "            'stun:S1.' + D + ':3478', 'stun:' + M + '.:3478']},"
    "    {urls: ['turn:' + d + ':3478?transport=tcp', 'turn:' + d + '.:3478?transport=udp',"
    "            'turn:A1.' + D + ':3478?transport=tcp', 'turn:A3.' + M + '.:3478?transport=udp'],"
    "     username: 'u', credential: 'p'},"
    "    {urls: ['turns:A2.' + M + ':5349', 'turns:' + D + '.:5349?transport=tcp'], username: 'u', credential: 'p'},"
    "    {urls: 'turn:172.29.0.16:3478?transport=tcp', username: 'u', credential: 'p'},"
    "    {urls: 'stun:elsewhere.example:3478'},"
    "    {urls: 'turn:elsewhere.example:3478?transport=tcp', username: 'u', credential: 'p'}]});"
    "  pc.createDataChannel('probe');"
    "  const candidates = [];"
    "  const complete = new Promise(done => {"
    "    pc.onicecandidate = e => { if (e.candidate) candidates.push(e.candidate.candidate); else done(); };"
    "  });"
    "  await pc.setLocalDescription(await pc.createOffer());"
    "  await complete;"
    "  const state = pc.iceGatheringState;"
    "  const far = new Peer();"
    "  await far.setRemoteDescription(pc.localDescription);"
    "  const answer = await far.createAnswer();"
    "  far.close();"
    "  const named = 'a=candidate:3 1 udp 2122260221 C3.' + M + ' 3480 typ host\\r\\n';"
    "  await pc.setRemoteDescription({type: 'answer', sdp: answer.sdp + named});"
    "  const remote = [];"
    "  for (const host of ['C2.' + D, 'C4.' + M + '.', 'C9.ELSEWHERE.example'])"
    "    remote.push(await pc.addIceCandidate({candidate: 'candidate:1 1 udp 2122260223 ' + host + ' 3478 typ host',"
    "                                          sdpMid: '0', sdpMLineIndex: 0}).then(() => 'added', e => String(e)));"
    "  await new Promise(done => setTimeout(done, 3000));"
    "  pc.close();"
    "  return {state, candidates, remote};"
    "};";

const std::string kPortalPage = "<!doctype html><html><head><title>Test portal</title><script>" + kProbe +
                                "window.__gathered = {};"
                                "addEventListener('message', e => { window.__gathered[e.data.from] = e.data; });"
                                "</script></head><body><h1>Portal</h1></body></html>";

// A third-party frame that opens a window on the portal's fully qualified name as soon as it loads,
// without a click.
const std::string kOpenerFramePage = "<!doctype html><title>Other</title><script>window.open('https://files." +
                                     kDomain + "./opened.html', '_blank');</script>";

// A third-party frame opens windows on the portal's names over http, as soon as it loads and
// without a click: the domain, the domain with the https port, a dotted sub-domain.
const std::string kHttpOpenerFramePage =
    "<!doctype html><title>Other</title><script>"
    "for (const u of ['http://" +
    kDomain + "/h1', 'http://" + kDomain + ":443/h6', 'http://sub." + kDomain +
    "./h2']) window.open(u, '_blank');</script>";

// The third-party frame (and the popup) gathers by itself as soon as it loads, and tells its
// parent (or opener) under its name.
std::string probing_page(const std::string& from, const std::string& to) {
  return "<!doctype html><title>Other</title><script>" + kProbe + "__probe().then(r => " + to +
         ".postMessage(Object.assign(r, {from: '" + from + "'}), '*'), e => " + to + ".postMessage({from: '" + from +
         "', error: String(e)}, '*'));</script>";
}
const std::string kFramePage = probing_page("frame", "parent");
const std::string kPopupPage = probing_page("popup", "opener");

// The portal's domain, its parent and grandparent ("kova.example", "example"), its first label
// ("portal") and the name that the grandparent completes into it ("portal.kova").
const std::string kParent = kDomain.substr(kDomain.find('.') + 1);
const std::string kGrandparent = kParent.substr(kParent.find('.') + 1);
const std::string kLabel = kDomain.substr(0, kDomain.find('.'));
const std::string kMiddle = kDomain.substr(0, kDomain.size() - kGrandparent.size() - 1);

// Lines in the resolver's configuration for as long as this lives.
class ResolverLines {
 public:
  ResolverLines(const OutsideNetwork& network, const std::string& lines) : network_(network) {
    network_.set_resolver_lines(lines);
  }
  ~ResolverLines() { network_.set_resolver_lines(""); }
  ResolverLines(const ResolverLines&) = delete;
  ResolverLines& operator=(const ResolverLines&) = delete;

 private:
  const OutsideNetwork& network_;
};

class PortalBoundsEndToEnd : public testing::Test {
 protected:
  // Before the fixture's members start their servers: they live in the outside network too. What
  // stops it fails each test (a failure here alone would read as skipped tests).
  static void SetUpTestSuite() {
    try {
      network_ = new OutsideNetwork(is_portal_name, is_known_name);
    } catch (const std::exception& e) {
      network_error_ = e.what();
    }
  }
  static void TearDownTestSuite() {
    delete network_;
    network_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(network_, nullptr) << network_error_;
    clear_keyring();
    const char* path = std::getenv("PATH");
    app_ = std::make_unique<LaunchedProgram>(
        kova_through_fake_tunnel(bin_, portal_,
                                 {{"KOVA_FAKE_PRIMARY_ADDRESS", kNode},
                                  {"HOSTALIASES", host_aliases_.string()},
                                  {"KOVA_OPENER_LOG", opener_log_.string()},
                                  {"PATH", std::string(KOVA_OPENER_DIR) + ":" + (path ? path : "/usr/bin:/bin")}}));
  }
  void TearDown() override {
    if (app_) app_->stop();
    clear_keyring();
  }

  // Starts kova, imports the configuration and waits until web view "main" shows the portal.
  CdpClient open_portal(const std::string& config = kConfig) {
    portal_.install_ca(app_->home());
    app_->start();
    CdpClient page = app_->attach(url_contains(kSetupUrl), 20s);
    page.wait_for("document.readyState === 'complete' && typeof window.kova === 'object'");
    page.evaluate("kova.saveConfig(" + js(config) + ").then(() => kova.connect())");
    try {
      page.wait_for("location.href === " + js(kPortalUrl) + " && document.readyState === 'complete'" +
                        " && document.title === 'Test portal'",
                    30s);
    } catch (const std::exception& e) {
      // What the setup page said, what wireproxy was asked, and what kova said meanwhile.
      std::string shown;
      try {
        shown = page.evaluate("location.href + ': ' + document.body.innerText").dump();
      } catch (const std::exception& gone) {
        shown = gone.what();
      }
      throw std::runtime_error(std::string(e.what()) + "\nthe page: " + shown + "\nwireproxy's record:\n" +
                               read_text(record_) + "kova's standard error:\n" + app_->stderr_text());
    }
    return page;
  }

  std::string opened() const { return fs::exists(opener_log_) ? read_text(opener_log_) : ""; }

  static OutsideNetwork* network_;
  static std::string network_error_;
  TempFolder bin_folder_{"kova-bounds"};  // removed after kova has ended (members end in reverse)
  fs::path bin_ = bin_folder_.path();
  fs::path record_ = wireproxy_record(bin_);
  fs::path opener_log_ = bin_ / "opener.log";
  fs::path host_aliases_ = bin_ / "host-aliases";  // the file kova's HOSTALIASES names; none at first
  TestPortal portal_{PortalOptions{.pages = {{"index.html", kPortalPage},
                                             {"frame.html", kFramePage},
                                             {"popup.html", kPopupPage},
                                             {"http-opener-frame.html", kHttpOpenerFramePage},
                                             {"opener-frame.html", kOpenerFramePage},
                                             {"dotted.html", "<!doctype html><title>Dotted</title>"}}}};
  std::unique_ptr<LaunchedProgram> app_;
};

OutsideNetwork* PortalBoundsEndToEnd::network_ = nullptr;
std::string PortalBoundsEndToEnd::network_error_;

// The portal page, two fresh frames' constructors (used before anything ran there), a third-party
// frame and a popup gather ICE candidates with the portal's names as STUN and TURN servers and
// are given remote candidates so named. The name server never hears the portal's name and nothing
// arrives at the address it would have given; the other names (a server's and a remote
// candidate's) are looked up, so gathering and the remote candidates did run and reach the world
// outside, but no datagram leaves at all and no candidate is UDP: WebRTC has no UDP but through
// the proxy, which carries none. The TURN servers named after the portal are reached through the
// tunnel by name.
TEST_F(PortalBoundsEndToEnd, WebRtcNeverReachesThePortalPastTheTunnel) {
  // The watchers watch: a question and a datagram of the test's own are seen.
  ASSERT_NE(run_program({"getent", "ahostsv4", "witness.example"}).status, -1);
  OutsideNetwork::send_datagram(OutsideNetwork::kOtherAddress, 9);
  ASSERT_TRUE(eventually([] {
    const auto q = network_->questions();
    const auto p = network_->packets();
    return std::any_of(q.begin(), q.end(), [](const auto& x) { return x.name == "witness.example"; }) &&
           std::any_of(p.begin(), p.end(), [](const auto& x) { return x.protocol == IPPROTO_UDP && x.port == 9; });
  })) << network_->describe();

  const std::size_t before = network_->packets().size();

  CdpClient page = open_portal();
  const json own = page.evaluate("__probe()", true, 90s);
  EXPECT_EQ(own.value("state", ""), "complete") << own;

  // A fresh frame's own constructor, used by its parent before anything has run in the frame.
  const json fresh = page.evaluate(
      "const blank = document.createElement('iframe'); document.body.append(blank);"
      "const srcdoc = document.createElement('iframe'); srcdoc.srcdoc = '<p>x</p>'; document.body.append(srcdoc);"
      "Promise.all([__probe(frames[frames.length - 2].RTCPeerConnection),"
      "             __probe(frames[frames.length - 1].RTCPeerConnection)])",
      true, 90s);
  for (const json& gathered : fresh) EXPECT_EQ(gathered.value("state", ""), "complete") << gathered;

  const std::string frame_url = "https://127.0.0.1:" + std::to_string(portal_.https_port()) + "/frame.html";
  page.evaluate("const f = document.createElement('iframe'); f.src = " + js(frame_url) +
                "; document.body.append(f); window.open(" + js(kPortalUrl + "popup.html") + ", '_blank'); true");
  page.wait_for("window.__gathered.frame !== undefined && window.__gathered.popup !== undefined", 90s);
  const json framed = page.evaluate("window.__gathered.frame");
  EXPECT_EQ(framed.value("state", ""), "complete") << framed;
  const json popup = page.evaluate("window.__gathered.popup");
  EXPECT_EQ(popup.value("state", ""), "complete") << popup;

  // A web tab (on a page the portal doesn't have: what it shows doesn't matter) gathers as well.
  EXPECT_EQ(invoke(page, "tab_open", {{"path", "/webrtc"}, {"title", "WebRTC"}}).value("ok", ""), "app-1");
  CdpClient tab = app_->attach(url_contains(kPortalUrl + "webrtc"), 30s);
  tab.wait_for("document.readyState === 'complete'");
  const json tabbed = tab.evaluate(kProbe + " __probe()", true, 90s);
  EXPECT_EQ(tabbed.value("state", ""), "complete") << tabbed;

  for (const json& gathered : {own, fresh[0], fresh[1], framed, popup, tabbed}) {
    for (const json& candidate : gathered.value("candidates", json::array()))
      EXPECT_EQ(candidate.get<std::string>().find(" udp "), std::string::npos) << candidate;
    EXPECT_EQ(gathered.value("remote", json()), json({"added", "added", "added"})) << gathered;
  }
  EXPECT_TRUE(eventually([] {
    const auto q = network_->questions();
    return std::any_of(q.begin(), q.end(), [](const auto& x) { return x.name == "elsewhere.example"; }) &&
           std::any_of(q.begin(), q.end(), [](const auto& x) { return x.name == "c9.elsewhere.example"; });
  })) << "gathering or the remote candidates never reached the name server\n"
      << network_->describe();
  EXPECT_EQ(network_->portal_questions(), std::vector<std::string>{})
      << "the portal's name was looked up outside the tunnel\n"
      << network_->describe();
  const auto packets = network_->packets();
  for (std::size_t i = before; i < packets.size(); ++i) {
    const auto& p = packets[i];
    EXPECT_NE(p.to, OutsideNetwork::kPortalAddress) << "sent to the portal's outside address, port " << p.port;
    EXPECT_NE(p.protocol, IPPROTO_UDP) << "a datagram left past the tunnel to " << p.to << ":" << p.port;
  }
  // The TURN servers named after the portal were asked for by name through the tunnel instead, in
  // whatever letter case.
  std::string record = read_text(record_);
  for (char& c : record) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const std::string& server :
       {kDomain + ":3478", "a1." + kDomain + ":3478", "a2." + kDomain + ":5349", std::string("172.29.0.16:3478")})
    EXPECT_NE(record.find("connect " + server), std::string::npos) << server << "\n" << read_text(record_);
}

// The portal's name written fully qualified, with its trailing dot, is the portal's: a navigation
// of web view "main" there stays in kova, and so does a window a third-party frame opens there on
// its own, on a sub-domain. Both go through the tunnel, and nothing goes to the desktop's opener
// (whose browser would look the name up outside the tunnel). A page there gets no command: its
// origin is not the portal's.
TEST_F(PortalBoundsEndToEnd, ThePortalsFullyQualifiedNameStaysInKova) {
  CdpClient page = open_portal();
  const std::string frame_url = "https://127.0.0.1:" + std::to_string(portal_.https_port()) + "/opener-frame.html";
  page.evaluate("const f = document.createElement('iframe'); f.src = " + js(frame_url) +
                "; document.body.append(f); true");
  const std::string opened_url = "https://files." + kDomain + "./opened.html";
  EXPECT_NO_THROW(wait_for_target(
      app_->devtools_port(), [&](const CdpTarget& t) { return t.url == opened_url; }, 30s))
      << "no window of kova's own for " << opened_url << "\nthe portal served:\n"
      << portal_.server_log() << "kova's standard error:\n"
      << app_->stderr_text();
  EXPECT_TRUE(eventually([&] {
    return read_text(record_).find("connect files." + kDomain + ".:443") != std::string::npos;
  })) << read_text(record_);

  const std::string dotted = "https://" + kDomain + "./dotted.html";
  page.evaluate("location.href = " + js(dotted) + "; true");
  EXPECT_NO_THROW(page.wait_for("location.href === " + js(dotted) + " && document.title === 'Dotted'", 30s));
  EXPECT_NE(read_text(record_).find("connect " + kDomain + ".:443"), std::string::npos) << read_text(record_);
  EXPECT_EQ(page.evaluate("window.__FW__.core.invoke('get_node', {}).then(() => 'answered', e => String(e))"),
            "Command get_node not allowed by ACL");

  EXPECT_EQ(opened(), "");
  EXPECT_EQ(network_->portal_questions(), std::vector<std::string>{})
      << "the portal's name was looked up outside the tunnel\n"
      << network_->describe();
}

// The portal's names over plain http, on the https port and as a dotted sub-domain, are the
// portal's names too: windows a third-party frame opens there on its own, and a navigation of web
// view "main" to the name in upper case, stay in kova and go through the tunnel; nothing goes to
// the desktop's opener, and the name server never hears them. A page there is not the portal's
// origin: it gets no command.
TEST_F(PortalBoundsEndToEnd, ThePortalsNamesOverHttpStayInKova) {
  CdpClient page = open_portal();
  const std::string frame_url = "https://127.0.0.1:" + std::to_string(portal_.https_port()) + "/http-opener-frame.html";
  page.evaluate("const f = document.createElement('iframe'); f.src = " + js(frame_url) +
                "; document.body.append(f); true");
  EXPECT_TRUE(eventually(
      [&] {
        const std::string record = read_text(record_);
        return record.find("connect " + kDomain + ":80") != std::string::npos &&
               record.find("connect sub." + kDomain + ".:80") != std::string::npos;
      },
      30s))
      << "the windows on the portal's names did not go through the tunnel\n"
      << read_text(record_) << "opened elsewhere: " << opened();

  std::string upper = kDomain;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string before = read_text(record_);
  page.evaluate("location.href = " + js("http://" + upper + "/h3") + "; true");
  EXPECT_NO_THROW(page.wait_for("location.href === " + js("http://" + kDomain + "/h3"), 30s));
  EXPECT_TRUE(eventually([&] {
    const std::string record = read_text(record_);
    return record.size() > before.size() &&
           record.find("connect " + kDomain + ":80", before.size()) != std::string::npos;
  })) << read_text(record_);
  EXPECT_EQ(page.evaluate("window.__FW__.core.invoke('get_node', {}).then(() => 'answered', e => String(e))"),
            "Command get_node not allowed by ACL");

  EXPECT_EQ(opened(), "");
  EXPECT_EQ(network_->portal_questions(), std::vector<std::string>{})
      << "the portal's name was looked up outside the tunnel\n"
      << network_->describe();
}

// A link in a terminal tab on a portal name, over http or https, with a port, dotted or in upper
// case, on a short name that a search domain completes into it, a mailbox there, or the portal
// server's address in the tunnel, is refused and the tab strip says why; nothing goes to the desktop's opener, whose
// browser would look the name up outside the tunnel. Another address still goes there: the
// witness that the opener is wired.
TEST_F(PortalBoundsEndToEnd, ATerminalsLinkOnAPortalNameIsRefusedWithASentence) {
  const ResolverLines search(*network_, "search " + kParent + "\n");
  write_terminal_profiles(*app_, {{"{keys}", "keys", kKeysShell}});
  app_->start();
  CdpClient strip = app_->attach(url_contains("kova://localhost/tabs.html"), 20s);
  strip.wait_for("document.readyState === 'complete' && typeof window.__FW__ === 'object'");
  const std::string label = strip.evaluate("__FW__.core.invoke('tab_new', {profile: '{keys}'})").get<std::string>();
  CdpClient terminal = app_->attach(url_contains("terminal.html?tab=" + label));
  terminal.wait_for("window.__kovaTerminal && window.__kovaTerminal.term !== null");

  std::string upper = kDomain;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // What the link says, and the address as the engine hands it over.
  const std::vector<std::pair<std::string, std::string>> links = {
      {"http://" + kDomain + "/h1", "http://" + kDomain + "/h1"},
      {"http://" + kDomain + ":443/h6", "http://" + kDomain + ":443/h6"},
      {"http://sub." + kDomain + "./h2", "http://sub." + kDomain + "./h2"},
      {"https://WWW." + upper + "/h4", "https://www." + kDomain + "/h4"},
      // a short name that the search domain completes into the portal's, a mailbox on the portal,
      // the portal server's address in the tunnel
      {"https://" + kLabel + "/h5", "https://" + kLabel + "/h5"},
      {"mailto:x@" + kDomain + "?subject=a", "mailto:x@" + kDomain + "?subject=a"},
      {"mailto:?to=x@a1." + kLabel, "mailto:?to=x@a1." + kLabel},
      {"https://172.29.0.11/h7", "https://172.29.0.11/h7"},
  };
  for (const auto& [link, url] : links) {
    terminal.evaluate("window.open(" + js(link) + ", '_blank'); true");
    EXPECT_NO_THROW(
        strip.wait_for("(() => { const e = document.getElementById('error'); return !e.hidden &&"
                       " e.textContent.startsWith('kova opens the portal\\'s addresses only') &&"
                       " e.textContent.endsWith(" +
                       js(url) + "); })()"))
        << link << ": the strip shows " << strip.evaluate("document.getElementById('error').textContent");
  }
  terminal.evaluate("window.open('https://example.org/elsewhere', '_blank'); true");
  EXPECT_TRUE(eventually([&] { return opened().find("https://example.org/elsewhere") != std::string::npos; }))
      << opened();
  const std::string handed = opened();
  EXPECT_EQ(std::count(handed.begin(), handed.end(), '\n'), 1) << handed;
  EXPECT_EQ(network_->portal_questions(), std::vector<std::string>{})
      << "the portal's name was looked up outside the tunnel\n"
      << network_->describe();
}

// A short name that the resolver turns into the portal's name: by the search domains of its
// configuration, or by the host aliases file. searched: names under it are completed too, and a
// search domain is added while kova runs.
struct ShortNameCase {
  std::string label;
  std::string resolver_lines;
  std::string host_aliases;
  std::string name;
  bool searched = false;
};

void PrintTo(const ShortNameCase& c, std::ostream* out) { *out << c.label; }

class ShortNamesEndToEnd : public PortalBoundsEndToEnd, public testing::WithParamInterface<ShortNameCase> {};

// Short names that the resolver turns into the portal's name are the portal's: a page's fetch, a
// worker's fetch, an image and a TURN server there go through the tunnel by the short name,
// windows and a navigation there stay in kova, and the name server never hears a portal name,
// nothing arrives at the portal's outside address and nothing goes to the desktop's opener. A
// search domain added while kova runs counts from then on: its short name gets no lookup (the
// proxy script the engine holds sends it direct, to a lookup kova refuses). Another short name is
// looked up: the witness that the resolver's configuration is in force.
TEST_P(ShortNamesEndToEnd, StayInsideTheTunnel) {
  const ShortNameCase& c = GetParam();
  const ResolverLines search(*network_, c.resolver_lines);
  if (!c.host_aliases.empty()) write_text(host_aliases_, c.host_aliases);
  const std::size_t before = network_->packets().size();
  CdpClient page = open_portal();
  const std::string short_name = "https://" + c.name;
  const std::string sub = c.searched ? "a1." + c.name : c.name;
  const std::string worker = c.searched ? "w." + c.name : c.name;
  const std::string turn =
      "(name) => { const pc = new RTCPeerConnection({iceServers: [{urls: 'turn:' + name + ':3478?transport=tcp',"
      " username: 'u', credential: 'p'}]}); pc.createDataChannel('x');"
      " pc.createOffer().then(o => pc.setLocalDescription(o)); return true; }";
  page.evaluate("window.open(" + js(short_name + "/o1") +
                ", '_blank');"
                "window.open(" +
                js("http://" + sub + ":8080/o2") +
                ", '_blank');"
                "fetch(" +
                js(short_name + "/a") +
                ", {mode: 'no-cors'}).catch(() => {});"
                "const image = new Image(); image.src = " +
                js("https://" + sub + "/i.png") +
                "; document.body.append(image);"
                "new Worker(URL.createObjectURL(new Blob([" +
                js("fetch(" + js("https://" + worker + "/w") + ", {mode: 'no-cors'}).catch(() => {});") +
                "])));"
                "(" +
                turn + ")(" + js(c.name) + ")");
  EXPECT_TRUE(eventually(
      [&] {
        const std::string record = read_text(record_);
        return record.find("connect " + c.name + ":443") != std::string::npos &&
               record.find("connect " + sub + ":443") != std::string::npos &&
               record.find("connect " + worker + ":443") != std::string::npos &&
               record.find("connect " + c.name + ":3478") != std::string::npos;
      },
      30s))
      << "the short names did not go through the tunnel\n"
      << read_text(record_);

  if (c.searched) {
    // A search domain added now: the portal's short name under it stays unasked.
    network_->set_resolver_lines(c.resolver_lines + "search " + kParent + " " + kGrandparent + "\n");
    page.evaluate("const late = new Image(); late.src = " + js("https://" + kMiddle + "/k.png") +
                  "; document.body.append(late);"
                  "window.open(" +
                  js("https://" + kMiddle + "/o3") +
                  ", '_blank');"
                  "(" +
                  turn + ")(" + js("a." + kMiddle) + ")");
    page.evaluate("location.href = " + js("https://" + kMiddle + "/n1") + "; true");
  }
  page.evaluate("location.href = " + js(short_name + "/n2") + "; true");
  const std::string witness = "https://elsewhere/x.png";
  page.evaluate("const witness = new Image(); witness.src = " + js(witness) + "; document.body.append(witness); true");
  const std::string completed = c.searched ? "elsewhere." + kParent : "elsewhere";
  EXPECT_TRUE(eventually([&] {
    const auto q = network_->questions();
    return std::any_of(q.begin(), q.end(), [&](const auto& x) { return x.name.starts_with(completed); });
  })) << "the witness's short name was never looked up as "
      << completed << "\n"
      << network_->describe();
  EXPECT_EQ(page.evaluate("location.href"), kPortalUrl);

  EXPECT_EQ(opened(), "");
  EXPECT_EQ(network_->portal_questions(), std::vector<std::string>{})
      << "the portal's name was looked up outside the tunnel\n"
      << network_->describe();
  const auto packets = network_->packets();
  for (std::size_t i = before; i < packets.size(); ++i)
    EXPECT_NE(packets[i].to, OutsideNetwork::kPortalAddress)
        << "sent to the portal's outside address, port " << packets[i].port;
}

INSTANTIATE_TEST_SUITE_P(
    ShortNames, ShortNamesEndToEnd,
    testing::Values(ShortNameCase{"SearchDomain", "search " + kParent + "\n", "", kLabel, true},
                    // A keyword line with no value after the real one: the resolver passes it over.
                    ShortNameCase{"SearchDomainThenABlankSearchLine", "search " + kParent + "\nsearch \n", "", kLabel,
                                  true},
                    ShortNameCase{"HostAlias", "", "intranet " + kDomain + "\n", "intranet", false}),
    [](const testing::TestParamInfo<ShortNameCase>& info) { return info.param.label; });

// The tunnel's addresses are the portal's as literals too, also a DNS server that the configuration
// names (here the outside network's other address, whose packets the capture sees), in any
// spelling (IPv4 carried in IPv6 too): a page's fetch, image and TURN servers there never leave
// past the tunnel, and a window or a mailbox there never goes to the desktop's opener. The portal server's address in
// the tunnel is reached through it: the witness that the page's requests were made.
TEST_F(PortalBoundsEndToEnd, TheTunnelsAddressesStayInsideTheTunnel) {
  std::string config = kConfig;
  const std::string address_line = "Address = 10.66.0.2/32\n";
  ASSERT_NE(config.find(address_line), std::string::npos) << config;
  config.insert(config.find(address_line) + address_line.size(),
                std::string("DNS = ") + OutsideNetwork::kOtherAddress + "\n");
  const std::size_t before = network_->packets().size();
  CdpClient page = open_portal(config);
  const std::string dns = OutsideNetwork::kOtherAddress;
  page.evaluate("window.open(" + js("https://" + dns + "/o1") +
                ", '_blank');"
                "fetch(" +
                js("https://" + dns + "/a") +
                ", {mode: 'no-cors'}).catch(() => {});"
                "const image = new Image(); image.src = " +
                js("http://" + dns + ":8080/i.png") +
                "; document.body.append(image);"
                "const pc = new RTCPeerConnection({iceServers: [{urls: " +
                json({"turn:" + dns + ":3478?transport=tcp", "turn:[::ffff:" + dns + "]:3478?transport=tcp",
                      "turn:[::" + dns + "]:3478?transport=tcp"})
                    .dump() +
                ", username: 'u', credential: 'p'}]}); pc.createDataChannel('x');"
                "pc.createOffer().then(o => pc.setLocalDescription(o));"
                "fetch('https://172.29.0.11/w', {mode: 'no-cors'}).catch(() => {}); true");
  // The same addresses carried in IPv6: mapped, compatible, behind NAT64's well-known prefix.
  page.evaluate("window.open(" + js("https://[::ffff:172.29.0.11]/o2") +
                ", '_blank');"
                "window.open(" +
                js("http://[::ffff:" + dns + "]:8080/o3") +
                ", '_blank');"
                "window.open(" +
                js("https://[64:ff9b::" + dns + "]/o4") +
                ", '_blank');"
                "window.open(" +
                js("mailto:x@[IPv6:::" + dns + "]") +
                ", '_blank');"
                "const mapped = new Image(); mapped.src = " +
                js("http://[::ffff:" + dns + "]:8080/m.png") +
                "; document.body.append(mapped);"
                "fetch('https://[::ffff:172.29.0.11]/m', {mode: 'no-cors'}).catch(() => {}); true");
  EXPECT_TRUE(eventually(
      [&] {
        const std::string record = read_text(record_);
        return record.find("connect 172.29.0.11:443") != std::string::npos &&
               (record.find("ffff:ac1d:b") != std::string::npos ||
                record.find("ffff:172.29.0.11") != std::string::npos);
      },
      30s))
      << read_text(record_);
  // The TURN server's gathering ends in its own time: give it until it would have connected.
  page.evaluate(
      "new Promise(done => { if (pc.iceGatheringState === 'complete') done(true);"
      " pc.onicegatheringstatechange = () => { if (pc.iceGatheringState === 'complete') done(true); }; })",
      true, 60s);
  EXPECT_EQ(opened(), "");
  const auto packets = network_->packets();
  for (std::size_t i = before; i < packets.size(); ++i)
    EXPECT_FALSE(packets[i].to == dns && (packets[i].port == 443 || packets[i].port == 8080 || packets[i].port == 3478))
        << "sent past the tunnel to the tunnel's DNS server, port " << packets[i].port;
}

}  // namespace
}  // namespace kova::test
