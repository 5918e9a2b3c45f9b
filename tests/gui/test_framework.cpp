// The framework in real web views: fw_test_app under the test session, driven over DevTools.
// Local calls, raw bodies and answers, channels, events and window operations; remote pages
// with a strict content-security policy; frames and pages that try to get local rights.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>

#include "build_config.hpp"

#include "support/cdp.hpp"
#include "support/eventually.hpp"
#include "support/launch.hpp"
#include "support/portal_fixture.hpp"

namespace kova::test {
namespace {

using nlohmann::json;

LaunchOptions app_options(std::map<std::string, std::optional<std::string>> env = {}) {
  env["FW_TEST_LOG_CALLS"] = "1";
  return LaunchOptions{.program = FW_TEST_APP, .env = std::move(env)};
}

std::string rejection(CdpClient& page, const std::string& expression, Timeout timeout = kDefaultTimeout) {
  try {
    page.evaluate(expression, true, timeout);
  } catch (const CdpEvalError& e) {
    return e.what();
  }
  return "(no rejection)";
}

class LocalPage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    app_ = new LaunchedProgram(app_options());
    app_->start();
    page_ = new CdpClient(app_->attach(url_contains("kova://localhost/index.html")));
    page_->wait_for("typeof window.__FW__ === 'object'");
  }
  static void TearDownTestSuite() {
    delete page_;
    delete app_;
  }
  CdpClient& page() { return *page_; }
  static LaunchedProgram* app_;
  static CdpClient* page_;
};
LaunchedProgram* LocalPage::app_ = nullptr;
CdpClient* LocalPage::page_ = nullptr;

TEST_F(LocalPage, JsonCallsAnswerValuesErrorsAndNotFound) {
  const json value = {{"text", "héllo ✓ \"quoted\""}, {"big", 9007199254740991LL}, {"list", {1, nullptr, false}}};
  EXPECT_EQ(page().evaluate("__FW__.core.invoke('echo', " + value.dump() + ")"), value);
  EXPECT_EQ(page().evaluate("__FW__.core.invoke('whoami')"),
            (json{{"local", true}, {"url", "kova://localhost/index.html"}, {"webview", "main"}, {"window", "main"}}));
  EXPECT_EQ(rejection(page(), "__FW__.core.invoke('fail')"), "That did not work.");
  EXPECT_EQ(rejection(page(), "__FW__.core.invoke('throw')"), "The command broke.");
  EXPECT_EQ(rejection(page(), "__FW__.core.invoke('no_such_command')"), "Command no_such_command not found");
  EXPECT_EQ(rejection(page(), "__FW__.core.invoke('plugin:window|set_size')"),
            "Command plugin:window|set_size not found");
  // A command that threw did not take the program down.
  EXPECT_EQ(page().evaluate("__FW__.core.invoke('echo', {after: 1})"), json({{"after", 1}}));
}

TEST_F(LocalPage, RawBodiesReachTheCommandWithTheirHeaders) {
  // 8 MiB + 1 byte: a command's own limit must be able to see one byte over a file piece.
  const json info = page().evaluate(R"((async () => {
    const n = 8 * 1024 * 1024 + 1;
    const body = new Uint8Array(n);
    for (let i = 0; i < n; i++) body[i] = (i * 7) & 255;
    let sum = 0n;
    for (let i = 0; i < n; i++) sum = (sum * 31n + BigInt(body[i])) & 0xffffffffffffffffn;
    const r = await __FW__.core.invoke('body_info', body, {headers: {'X-Path': '/tmp/a b', 'x-offset': '42'}});
    return {r, expected: sum.toString()};
  })())",
                                    true, 60s);
  EXPECT_EQ(info["r"]["size"], 8388609);
  EXPECT_EQ(std::to_string(info["r"]["sum"].get<std::uint64_t>()), info["expected"].get<std::string>());
  EXPECT_EQ(info["r"]["headers"], (json{{"x-offset", "42"}, {"x-path", "/tmp/a b"}}));

  EXPECT_EQ(page().evaluate("__FW__.core.invoke('body_info', new ArrayBuffer(0)).then(r => [r.raw, r.size])"),
            json({true, 0}));
  EXPECT_EQ(page().evaluate("__FW__.core.invoke('body_info', new Uint8Array([1,2,3,4]).subarray(1, 3))"
                            ".then(r => r.size)"),
            2);
  EXPECT_EQ(rejection(page(), "__FW__.core.invoke('body_info', new Uint8Array(97 * 1024 * 1024))"),
            "The request body is larger than 96 MiB.");
}

TEST_F(LocalPage, RawAnswersArriveAsArrayBuffers) {
  const json got = page().evaluate(R"((async () => {
    const small = await __FW__.core.invoke('raw_echo', new Uint8Array([0, 255, 10, 13]));
    const n = 7 * 1024 * 1024 + 5;  // more than two pieces
    const big = new Uint8Array(await __FW__.core.invoke('bytes', {size: n}));
    let ok = big.length === n;
    for (let i = 0; ok && i < n; i++) ok = big[i] === ((i * 7 + Math.floor(i / 251)) & 255);
    const empty = await __FW__.core.invoke('bytes', {size: 0});
    return {small: Array.from(new Uint8Array(small)), isBuffer: small instanceof ArrayBuffer, ok,
            empty: empty.byteLength};
  })())",
                                   true, 60s);
  EXPECT_EQ(got, (json{{"small", {0, 255, 10, 13}}, {"isBuffer", true}, {"ok", true}, {"empty", 0}}));
}

// Checks a raw answer of `n` bytes of the test pattern, in the page.
std::string pattern_check(const std::string& n) {
  return "(async () => { const n = " + n + R"(;
    const got = new Uint8Array(await __FW__.core.invoke('bytes', {size: n}));
    let ok = got.length === n;
    for (let i = 0; ok && i < n; i++) ok = got[i] === ((i * 7 + Math.floor(i / 251)) & 255);
    return ok;
  })())";
}

// The URL of the next request whose URL holds `part` and is not `other`.
std::string next_request(CdpClient& page, const std::string& part, const std::string& other = "") {
  for (;;) {
    const json event = page.wait_for_event("Network.requestWillBeSent", 30s);
    const std::string url = event.at("request").at("url");
    if (url.find(part) != std::string::npos && url != other) return url;
  }
}

TEST_F(LocalPage, LargeRawAnswersAreFetchedOnceUnderATokenWhereThePolicyAllows) {
  page().call("Network.enable");
  EXPECT_EQ(page().evaluate(pattern_check("3 * 1024 * 1024 + 1"), true, 60s), true);
  const std::string url = next_request(page(), "/__fw/answer/");
  EXPECT_TRUE(std::regex_match(url, std::regex("kova://localhost/__fw/answer/[0-9a-f]{32}"))) << url;
  // The token was good once: the page itself gets nothing for it now.
  EXPECT_EQ(page().evaluate("new Promise(done => { const x = new XMLHttpRequest(); x.open('GET', " + json(url).dump() +
                            "); x.onload = () => done('again'); x.onerror = () => done('refused'); x.send(); })"),
            "refused");
  EXPECT_EQ(page().evaluate("new Promise(done => { const x = new XMLHttpRequest(); x.open('GET', '/index.html'); "
                            "x.onload = () => done('open'); x.onerror = () => done('refused'); x.send(); })"),
            "open")
      << "the same request for a page of the origin works";
  // Small answers are not worth a request; a large one after them is fetched again.
  EXPECT_EQ(page().evaluate(pattern_check("1000")), true);
  EXPECT_EQ(page().evaluate(pattern_check("64 * 1024")), true);
  EXPECT_TRUE(std::regex_match(next_request(page(), "/__fw/answer/", url),
                               std::regex("kova://localhost/__fw/answer/[0-9a-f]{32}")));
  page().call("Network.disable");

  // A document whose policy refuses the fetch gets the same bytes as text, every time.
  page().call("Page.navigate", {{"url", "kova://localhost/strict.html"}});
  page().wait_for("location.pathname === '/strict.html' && typeof window.__FW__ === 'object'", 30s);
  EXPECT_EQ(page().evaluate("new Promise(done => { const x = new XMLHttpRequest(); x.open('GET', '/big.bin'); "
                            "x.onload = () => done('open'); x.onerror = () => done('blocked'); x.send(); })"),
            "blocked");
  for (int i = 0; i < 2; ++i) EXPECT_EQ(page().evaluate(pattern_check("7 * 1024 * 1024 + 5"), true, 60s), true);
  // Answers with bytes reach the page's API through a message port of its own: the page's own
  // listeners for window messages hear nothing of them.
  EXPECT_EQ(page().evaluate(R"((async () => {
    const heard = [];
    window.addEventListener('message', e => heard.push(String(e.data)));
    const bytes = await __FW__.core.invoke('bytes', {size: 200000});
    await new Promise(r => setTimeout(r, 0));
    return [bytes.byteLength, heard.length];
  })())"),
            json({200000, 0}));
  EXPECT_EQ(page().evaluate(pattern_check("100000")), true);
  // Lengths about the pieces' edges (48 KiB each): a piece of its own or not, the last one short,
  // full or partly decoded a word at a time.
  for (const char* n : {"1", "2", "48 * 1024", "48 * 1024 + 1", "48 * 1024 + 20005", "96 * 1024 + 2", "144 * 1024 + 7",
                        "3 * 192 * 1024 + 11", "3 * 768 * 1024 + 1"}) {
    EXPECT_EQ(page().evaluate(pattern_check(n), true, 60s), true) << n;
  }
  page().call("Page.navigate", {{"url", "kova://localhost/index.html"}});
  page().wait_for("location.pathname === '/index.html' && typeof window.__FW__ === 'object'", 30s);
}

TEST_F(LocalPage, ChannelsStreamInOrderAndEventsReachOnlyListeners) {
  const json stream = page().evaluate(R"((async () => {
    const got = [];
    const ch = new __FW__.core.Channel(m => got.push(m instanceof ArrayBuffer ? Array.from(new Uint8Array(m)) : m));
    await __FW__.core.invoke('stream', {channel: ch, count: 500});
    // The closing message comes last.
    while (!got.some(m => m && m.done !== undefined)) await new Promise(r => setTimeout(r, 10));
    return {n: got.length, ordered: got.slice(0, 500).every((g, i) => g[0] === (i & 255) && g[1] === (i >> 8)),
            last: got[got.length - 1]};
  })())");
  EXPECT_EQ(stream, (json{{"n", 501}, {"ordered", true}, {"last", {{"done", 500}}}}));

  const json events = page().evaluate(R"((async () => {
    const seen = [];
    // Events reach a page in the order they were sent: once a later "test:mark" has come, every
    // event sent before it has come too.
    const marks = [];
    await __FW__.event.listen('test:mark', e => marks.push(e.payload));
    const mark = async n => {
      await __FW__.core.invoke('emit', {event: 'test:mark', payload: n});
      while (!marks.includes(n)) await new Promise(r => setTimeout(r, 10));
    };
    const stop = await __FW__.event.listen('test:one', e => seen.push([e.event, e.payload]));
    await __FW__.core.invoke('emit', {event: 'test:one', payload: {n: 1}});
    await __FW__.core.invoke('emit', {event: 'test:two', payload: {n: 2}});
    await mark(1);
    await stop();
    await __FW__.core.invoke('emit', {event: 'test:one', payload: {n: 3}});
    await mark(2);
    return seen;
  })())");
  EXPECT_EQ(events, json::parse(R"([["test:one", {"n": 1}]])"));
}

// A burst through a channel (the burst command of fw_test_app) whose handler first holds every
// message (a promise it does not settle) and then lets them go: the sender stops once the window is
// full, and every message arrives on its own, whole and in order.
std::string burst_script(int count) {
  return "(async () => { const count = " + std::to_string(count) + R"(, windowBytes = 64 * 1024, largest = 16 * 1024;
    let next = 0, bad = null, heldBytes = 0, done = null, hold = true;
    const held = [];
    const fault = text => { bad = bad || text; };
    const check = m => {
      const i = next++;
      if (i % 7 === 0) {
        if (!m || m.n !== i) fault('message ' + i + ' is ' + JSON.stringify(m));
        return 0;
      }
      if (!(m instanceof ArrayBuffer)) { fault('message ' + i + ' is not bytes'); return 0; }
      const b = new Uint8Array(m);
      if (b.length !== 4 + (i * 7919) % (largest - 3)) fault('message ' + i + ' has ' + b.length + ' bytes');
      else if ((b[0] | b[1] << 8 | b[2] << 16 | b[3] << 24) !== i) fault('message ' + i + ' came as ' + b[0]);
      for (let k = 4; !bad && k < b.length; k++) if (b[k] !== ((i + k) & 255)) fault('message ' + i + ' byte ' + k);
      return b.length;
    };
    const ch = new __FW__.core.Channel(m => {
      if (m && m.done !== undefined) { done = m; return; }
      const size = check(m);
      if (hold) {
        heldBytes += size;
        return new Promise(r => held.push(r));
      }
      return next % 3 === 0 ? new Promise(r => setTimeout(r, 0)) : undefined;
    });
    const sending = __FW__.core.invoke('burst', {channel: ch, count, window: windowBytes, largest});
    // Nothing is acknowledged: the sender waits once the window is full, and all it sent is here.
    const until = performance.now() + 30000;
    let state;
    do {
      await new Promise(r => setTimeout(r, 20));
      state = await __FW__.core.invoke('burst_state');
    } while (!(state.held && state.sent === heldBytes) && performance.now() < until);
    const heldAtStop = heldBytes;
    hold = false;
    held.forEach(r => r());
    const sent = await sending;
    while (!done && performance.now() < until) await new Promise(r => setTimeout(r, 20));
    return {bad, received: next, done: done && done.done, heldPastWindow: heldAtStop > windowBytes,
            heldWithinWindow: heldAtStop <= windowBytes + largest, mostWithinWindow: sent.most <= windowBytes + largest};
  })())";
}

TEST_F(LocalPage, ABurstKeepsEveryMessageWholeInOrderAndTheWindowHoldsTheSender) {
  const json expected = {{"bad", nullptr},         {"received", 3000},         {"done", 3000},
                         {"heldPastWindow", true}, {"heldWithinWindow", true}, {"mostWithinWindow", true}};
  page().call("Network.enable");
  EXPECT_EQ(page().evaluate(burst_script(3000), true, 90s), expected);
  // The batches came from the local origin under one-time tokens: the page gets nothing for one again.
  const std::string url = next_request(page(), "/__fw/channel/");
  page().call("Network.disable");
  EXPECT_TRUE(std::regex_match(url, std::regex("kova://localhost/__fw/channel/[0-9a-f]{32}"))) << url;
  EXPECT_EQ(page().evaluate("new Promise(done => { const x = new XMLHttpRequest(); x.open('GET', " + json(url).dump() +
                            "); x.onload = () => done('again'); x.onerror = () => done('refused'); x.send(); })"),
            "refused");

  // A document whose policy refuses the fetch gets the same messages as text.
  page().call("Page.navigate", {{"url", "kova://localhost/strict.html"}});
  page().wait_for("location.pathname === '/strict.html' && typeof window.__FW__ === 'object'", 30s);
  json text_expected = expected;
  text_expected["received"] = text_expected["done"] = 400;
  EXPECT_EQ(page().evaluate(burst_script(400), true, 90s), text_expected);
  page().call("Page.navigate", {{"url", "kova://localhost/index.html"}});
  page().wait_for("location.pathname === '/index.html' && typeof window.__FW__ === 'object'", 30s);
}

TEST_F(LocalPage, TheChannelIsOutOfThePagesReachAndBadMessagesChangeNothing) {
  EXPECT_EQ(page().evaluate("[typeof qt, typeof QWebChannel, typeof __fwTakeBody]"),
            json({"undefined", "undefined", "undefined"}));
  EXPECT_EQ(
      page().evaluate("(() => { try { window.__FW__ = null; } catch (e) {} return typeof __FW__.core.invoke; })()"),
      "function");
  // Malformed messages on the page's side of the channel: ignored, and the program lives on.
  page().evaluate(R"((() => {
    const bad = [null, 'text', 42, {kind: 'call'}, {kind: 'call', id: 1, cmd: 5}, {kind: 'call', id: 'x', cmd: 'echo',
                 args: {a: 1}, body: 'not bytes'}, {kind: 'call', id: 2, cmd: 'echo', headers: 'nope', args: [1]}];
    for (const detail of bad) document.dispatchEvent(new CustomEvent('__fw_out', {detail}));
    return true;
  })())");
  EXPECT_EQ(page().evaluate("__FW__.core.invoke('echo', {still: 'here'})"), json({{"still", "here"}}));
}

// Every call is answered: arguments too large, too deep, not JSON at all, or holding a lone
// surrogate get a sentence instead of a promise that never settles.
TEST_F(LocalPage, ArgumentsTooLargeTooDeepOrNotJsonAreAnsweredWithASentence) {
  EXPECT_EQ(rejection(page(), "__FW__.core.invoke('echo', {text: 'x'.repeat(33 * 1024 * 1024)})"),
            "The call's arguments are larger than 32 MiB.");
  EXPECT_EQ(page().evaluate("__FW__.core.invoke('whoami', {text: 'x'.repeat(20 * 1024 * 1024)}).then(w => w.webview)",
                            true, 60s),
            "main");
  const std::string lone = rejection(page(), "__FW__.core.invoke('echo', {text: 'a\\ud800b'})");
  EXPECT_EQ(lone.rfind("The call's arguments are not valid JSON (", 0), 0u) << lone;
  const std::string nest = "(n => { let a = 1; for (let i = 0; i < n; i++) a = [a]; return a; })";
  // Answered whatever the depth: an object a few thousand levels deep can't be copied from the
  // page's script world to the channel's end; far deeper ones overflow the page's JSON writer.
  const std::string deep_sentence = "The call's arguments are nested more than 256 levels deep.";
  const std::pair<int, std::string> depths[] = {
      {300, deep_sentence},
      {2100, deep_sentence},
      {3000, deep_sentence},
      {5000, deep_sentence},
      {1000000, "The call's arguments can't be sent as JSON (Maximum call stack size exceeded)."}};
  for (const auto& [depth, sentence] : depths) {
    EXPECT_EQ(page().evaluate("Promise.race([__FW__.core.invoke('echo', {deep: " + nest + "(" + std::to_string(depth) +
                                  ")}).then(() => 'resolved', String),"
                                  " new Promise(r => setTimeout(() => r('no answer in 20 s'), 20000))])",
                              true, 30s),
              sentence)
        << depth;
  }
  EXPECT_EQ(
      page().evaluate("__FW__.core.invoke('echo', {deep: " + nest + "(200)}).then(v => JSON.stringify(v).length)"),
      410);
  const std::string cyclic =
      rejection(page(), "__FW__.core.invoke('echo', (() => { const o = {}; o.o = o; return o; })())");
  EXPECT_NE(cyclic.find("circular structure"), std::string::npos) << cyclic;  // the page's own JSON writer
  EXPECT_EQ(page().evaluate("__FW__.core.invoke('echo', {after: 'all that'})"), json({{"after", "all that"}}));
}

// A command name or a header holding half of a surrogate pair makes a head that no JSON parser
// takes: the call is answered with a sentence (JSON arguments and a raw body alike), and a whole
// pair passes.
TEST_F(LocalPage, ACommandNameOrHeaderWithALoneSurrogateIsAnsweredWithASentence) {
  const std::string sentence =
      "The call's command name or headers are not valid text (they hold half of a UTF-16 surrogate pair).";
  const std::string calls[] = {
      "__FW__.core.invoke('echo\\ud800', {a: 1})",
      "__FW__.core.invoke('echo', {a: 1}, {headers: {'x-name': 'a\\ud83d'}})",
      "__FW__.core.invoke('raw_echo', new Uint8Array([1, 2]), {headers: {'x-\\udc00': 'v'}})",
  };
  for (const std::string& call : calls)
    EXPECT_EQ(page().evaluate("Promise.race([" + call +
                                  ".then(() => 'resolved', String),"
                                  " new Promise(r => setTimeout(() => r('no answer in 20 s'), 20000))])",
                              true, 30s),
              sentence)
        << call;
  EXPECT_EQ(page().evaluate("__FW__.core.invoke('body_info', new Uint8Array([1]), {headers: {'x-smile': "
                            "'\\ud83d\\ude00'}}).then(i => i.headers['x-smile'])"),
            "\U0001F600");
}

// A call that never reaches the channel's end (here a script of the page stops it on its way)
// is answered at once; the next one goes through.
TEST_F(LocalPage, ACallTheChannelsEndNeverTookIsAnswered) {
  EXPECT_EQ(page().evaluate("(() => { const stop = e => e.stopImmediatePropagation();"
                            " document.addEventListener('__fw_out', stop, true);"
                            " const answer = __FW__.core.invoke('echo', {a: 1}).then(() => 'resolved', String);"
                            " document.removeEventListener('__fw_out', stop, true); return answer; })()"),
            "The page's command channel is not there, so the call was not made.");
  EXPECT_EQ(page().evaluate("__FW__.core.invoke('echo', {a: 2})"), json({{"a", 2}}));
}

TEST_F(LocalPage, WindowOperationsActOnTheCallingWindow) {
  const json result = page().evaluate(R"((async () => {
    const w = __FW__.window.getCurrentWindow();
    const sizes = [];
    await w.onResized(e => sizes.push(e.payload));
    // Asks until the answer is the one wanted or 8 s have passed; answers the last answer.
    const settle = async (ask, wanted) => {
      const end = performance.now() + 8000;
      let answer = await ask();
      while (answer !== wanted && performance.now() < end) {
        await new Promise(r => setTimeout(r, 20));
        answer = await ask();
      }
      return answer;
    };
    const before = await w.isMaximized();
    await w.toggleMaximize();
    const after = await settle(() => w.isMaximized(), true);
    await w.internalToggleMaximize();
    const back = await settle(() => w.isMaximized(), false);
    const resized = await settle(() => sizes.length > 0, true);
    return {before, after, back, visible: await w.isVisible(), resized, size: sizes[0]};
  })())",
                                      true, 20s);
  EXPECT_EQ(result["before"], false);
  EXPECT_EQ(result["after"], true);
  EXPECT_EQ(result["back"], false);
  EXPECT_EQ(result["visible"], true);
  EXPECT_EQ(result["resized"], true);
  EXPECT_TRUE(result["size"].contains("width") && result["size"].contains("height")) << result.dump();
}

// fw_test_app with the channel's transport held back until the page "other.html" asks for it
// (give_channel), both of its pages attached; page "index.html" has made two calls of echo
// meanwhile, whose results or refusals gather in window.settled (and how long they waited in
// window.waited).
struct WithheldChannel {
  // time_scale: FW_TEST_TIME_SCALE, the framework's waits scaled.
  explicit WithheldChannel(std::optional<std::string> time_scale = std::nullopt) : app(options(time_scale)) {
    app.start();
    main.emplace(attached("kova://localhost/index.html"));
    aux.emplace(attached("kova://localhost/other.html"));
    main->evaluate(
        "window.settled = []; window.callsMade = Date.now();"
        "[1, 2].forEach(n => __FW__.core.invoke('echo', {n}).then(v => settled.push(JSON.stringify(v)), "
        "e => settled.push(String(e))).finally(() => { window.waited = Date.now() - window.callsMade; })); true");
  }
  static LaunchOptions options(const std::optional<std::string>& time_scale) {
    return app_options({{"FW_TEST_WITHHOLD_CHANNEL", "1"}, {"FW_TEST_TIME_SCALE", time_scale}});
  }
  CdpClient attached(const std::string& url) {
    CdpClient page = app.attach(url_contains(url));
    page.wait_for("typeof window.__FW__ === 'object'");
    return page;
  }
  LaunchedProgram app;
  std::optional<CdpClient> main, aux;
};

// A page whose channel's transport is not there when its scripts run (the engine may put it into
// the page late, later still on a busy machine): calls made meanwhile wait, through starts made
// again, as long as the channel takes, and get their results once the transport comes.
TEST(ChannelStart, CallsWaitForAChannelThatIsSlowToStartAndGetTheirResults) {
  WithheldChannel app;
  CdpClient& main = *app.main;
  CdpClient& aux = *app.aux;
  // Held back well beyond two starts (3 s each), nothing is answered yet...
  main.wait_for("Date.now() - window.callsMade > 8000", 60s);
  EXPECT_EQ(main.evaluate("settled"), json::array()) << "calls were answered before the channel came";
  // ...and once the transport comes, the waiting calls get their results.
  aux.evaluate("__FW__.core.invoke('give_channel')");
  main.wait_for("settled.length === 2", 30s);
  EXPECT_EQ(main.evaluate("settled.sort()"), json({R"({"n":1})", R"({"n":2})"}));
  EXPECT_EQ(main.evaluate("__FW__.core.invoke('echo', {after: 'the transport came'})", true, 30s),
            json({{"after", "the transport came"}}));
}

// A channel that does not come while its page stays: the calls that waited for it are refused
// with the sentence once they have waited the bound (a minute, here scaled to 3 s), not before;
// the channel is still looked for, and serves the calls made once its transport has come.
TEST(ChannelStart, CallsWaitingForAChannelThatNeverComesAreRefusedAfterTheBound) {
  WithheldChannel app("0.05");
  CdpClient& main = *app.main;
  CdpClient& aux = *app.aux;
  main.wait_for("settled.length === 2", 60s);
  const std::string sentence = "The page's command channel did not start, so the call was not made.";
  EXPECT_EQ(main.evaluate("settled"), json({sentence, sentence}));
  EXPECT_GE(main.evaluate("window.waited").get<double>(), 3000) << "refused before the bound";
  aux.evaluate("__FW__.core.invoke('give_channel')");
  EXPECT_EQ(main.evaluate("__FW__.core.invoke('echo', {after: 'the transport came'})", true, 30s),
            json({{"after", "the transport came"}}));
}

// A page that comes up without the page API (the engine lost the script for its document) is
// loaded again, and standard error says so: the page then has its API, and its calls are answered.
TEST(PageApi, APageThatCameUpWithoutItIsLoadedAgain) {
  LaunchedProgram app(app_options({{"FW_TEST_LOSE_API", "1"}}));
  app.start();
  CdpClient main = app.attach(url_contains("kova://localhost/index.html"));
  main.wait_for("typeof window.__FW__ === 'object'", 30s);
  EXPECT_EQ(main.evaluate("__FW__.core.invoke('echo', {n: 1})", true, 30s), json({{"n", 1}}));
  EXPECT_NE(app.stderr_text().find("Web view main: its page came up without the page API: loading it again."),
            std::string::npos)
      << app.stderr_text();
}

TEST(BrowserArguments, AFlagSetInTheSetupStepIsInForce) {
  LaunchedProgram with(app_options({{"FW_TEST_FLAGS", "--js-flags=--expose-gc"}}));
  with.start();
  EXPECT_EQ(with.attach(url_contains("index.html")).evaluate("typeof gc"), "function");
  LaunchedProgram without(app_options());
  without.start();
  EXPECT_EQ(without.attach(url_contains("index.html")).evaluate("typeof gc"), "undefined");
}

// A remote https page with a strict policy, in web view "remote" of the same window.
class RemotePage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    portal_ = new TestPortal(PortalOptions{
        .pages = {{"frame.html", "<!doctype html><meta charset=utf-8><title>frame</title><p>frame</p>"},
                  {"next.html", "<!doctype html><meta charset=utf-8><title>next</title><p>next</p>"}},
        .headers = {"Content-Security-Policy: default-src 'self'; connect-src 'self'; frame-src https: kova:"}});
    // The frame's URL needs the port, known only now.
    std::string index =
        "<!doctype html><meta charset=utf-8><title>remote</title><p>remote page</p>"
        "<iframe id=other src=\"https://other." +
        portal_->domain() + ":" + std::to_string(portal_->https_port()) +
        "/frame.html\"></iframe><iframe id=local src=\"kova://localhost/other.html\"></iframe>";
    portal_->write_page("index.html", index);
    app_ = new LaunchedProgram(app_options(
        {{"FW_TEST_REMOTE_URL", portal_->url("/index.html")},
         {"QTWEBENGINE_CHROMIUM_FLAGS", "--host-resolver-rules=\"MAP " + portal_->domain() + " 127.0.0.1, MAP other." +
                                            portal_->domain() + " 127.0.0.1\""}}));
    portal_->install_ca(app_->home());
    app_->start();
    page_ = new CdpClient(app_->attach(url_contains(portal_->url("/index.html"))));
    page_->wait_for("typeof window.__FW__ === 'object' && document.readyState === 'complete'");
  }
  static void TearDownTestSuite() {
    delete page_;
    delete app_;
    delete portal_;
  }
  CdpClient& page() { return *page_; }
  static TestPortal* portal_;
  static LaunchedProgram* app_;
  static CdpClient* page_;
};
TestPortal* RemotePage::portal_ = nullptr;
LaunchedProgram* RemotePage::app_ = nullptr;
CdpClient* RemotePage::page_ = nullptr;

TEST_F(RemotePage, RawCallsWorkUnderAStrictPolicyAndLocalRightsAreRefused) {
  EXPECT_EQ(page().evaluate("__FW__.core.invoke('whoami')"),
            (json{{"local", false}, {"url", portal_->url("/index.html")}, {"webview", "remote"}, {"window", "main"}}));
  EXPECT_EQ(page().evaluate("fetch('https://example.invalid/').then(() => 'open', () => 'blocked')"), "blocked")
      << "the page's own policy is in force";
  const json raw = page().evaluate(R"((async () => {
    const body = new Uint8Array(8 * 1024 * 1024 + 1);
    body[8 * 1024 * 1024] = 9;
    const info = await __FW__.core.invoke('body_info', body, {headers: {'x-path': 'p'}});
    const back = new Uint8Array(await __FW__.core.invoke('bytes', {size: 1000}));
    return {size: info.size, header: info.headers['x-path'], back: back.length, b7: back[7]};
  })())",
                                   true, 60s);
  EXPECT_EQ(raw, (json{{"size", 8388609}, {"header", "p"}, {"back", 1000}, {"b7", 49}}));
  // Large answers too, though the policy keeps the page from fetching them from the program.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(page().evaluate(pattern_check("3 * 1024 * 1024 + 2"), true, 60s), true);
  EXPECT_EQ(rejection(page(), "__FW__.core.invoke('local_only')"), "Command local_only not allowed by ACL");
  EXPECT_EQ(rejection(page(), "__FW__.event.listen('test:one', () => {})"),
            "Command plugin:event|listen not allowed by ACL");
  EXPECT_EQ(rejection(page(), "__FW__.window.getCurrentWindow().minimize()"),
            "Command plugin:window|minimize not allowed by ACL");
}

// The resident memory of a process, in KiB (VmRSS).
long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// A call the page may not make is judged by its key and caller before its arguments are read, and
// arguments above the limit never reach the program at all: its memory stays where it was.
TEST_F(RemotePage, AHugeArgumentCostsTheProgramNothing) {
  const long before = resident_kib(app_->pid());
  ASSERT_GT(before, 0);
  EXPECT_EQ(rejection(page(), "__FW__.core.invoke('local_only', {text: 'x'.repeat(1024 * 1024)})"),
            "Command local_only not allowed by ACL");
  EXPECT_EQ(rejection(page(), "__FW__.core.invoke('local_only', {text: 'x'.repeat(256 * 1024 * 1024)})", 60s),
            "The call's arguments are larger than 32 MiB.");
  EXPECT_EQ(rejection(page(), "__FW__.core.invoke('whoami', {text: 'x'.repeat(256 * 1024 * 1024)})", 60s),
            "The call's arguments are larger than 32 MiB.");
  EXPECT_LT(resident_kib(app_->pid()) - before, 64 * 1024) << "before: " << before << " KiB";
  EXPECT_EQ(page().evaluate("__FW__.core.invoke('whoami').then(w => w.webview)"), "remote");
}

TEST_F(RemotePage, APageThatClaimsTheLocalOriginIsStillRemote) {
  // The page writes its own call message with a local origin: the channel's end reads the
  // origin itself and ignores what the page says.
  EXPECT_EQ(page().evaluate(R"(new Promise(resolve => {
    document.addEventListener('__fw_in', e => {
      if (e.detail.id === 77 && e.detail.kind === 'reply') resolve(e.detail.error || 'answered');
    });
    document.dispatchEvent(new CustomEvent('__fw_out', {detail: {kind: 'call', id: 77, cmd: 'local_only', args: {},
      origin: 'kova://localhost', url: 'kova://localhost/index.html', local: true}}));
  }))"),
            "Command local_only not allowed by ACL");
}

// Evaluates in the main world of the frame whose origin is `origin`, through the page's session.
json evaluate_in_frame(CdpClient& page, const std::string& origin, const std::string& expression) {
  page.call("Runtime.enable");
  for (;;) {
    const json e = page.wait_for_event("Runtime.executionContextCreated", 30s);
    const json& c = e["context"];
    if (c.value("origin", "") != origin || !c["auxData"].value("isDefault", false)) continue;
    const json r = page.call(
        "Runtime.evaluate",
        {{"expression", expression}, {"contextId", c["id"]}, {"awaitPromise", true}, {"returnByValue", true}});
    page.call("Runtime.disable");
    return r["result"].value("value", json());
  }
}

TEST_F(RemotePage, FramesHaveNoChannel) {
  const std::string other = "https://other." + portal_->domain() + ":" + std::to_string(portal_->https_port());
  for (const std::string& origin : {other, std::string("kova://localhost")}) {
    EXPECT_EQ(evaluate_in_frame(page(), origin, "typeof window.__FW__"), "undefined") << origin;
    // A frame that speaks the page API's protocol on its own document reaches nothing: once a
    // later call of the page itself has been admitted and answered, the frame has heard nothing.
    evaluate_in_frame(page(), origin, R"(window.__heard = 'silence';
      document.addEventListener('__fw_in', () => { window.__heard = 'answered'; });
      document.dispatchEvent(new CustomEvent('__fw_out', {detail: {kind: 'call', id: 1, cmd: 'frame_probe', args: {}}}));
      true)");
    EXPECT_EQ(page().evaluate("__FW__.core.invoke('after_frame_probe').then(() => 'answered', () => 'answered')"),
              "answered")
        << origin;
    EXPECT_EQ(evaluate_in_frame(page(), origin, "window.__heard"), "silence") << origin;
  }
  const std::string log = app_->stderr_text();
  EXPECT_NE(log.find("call after_frame_probe"), std::string::npos) << "the later calls are in the log";
  EXPECT_EQ(log.find("call frame_probe"), std::string::npos) << log;
}

TEST_F(RemotePage, ACallMadeWhileNavigatingToALocalPageKeepsTheOldOrigin) {
  // Same tick: the navigation has started (the engine already reports the new URL) when the call
  // is made; the call still belongs to the remote document.
  page().evaluate("location.href = 'kova://localhost/other.html'; __FW__.core.invoke('navigation_probe'); true");
  wait_for_target(app_->devtools_port(), url_contains("kova://localhost/other.html"));
  EXPECT_TRUE(eventually([&] { return app_->stderr_text().find("call navigation_probe") != std::string::npos; }));
  const std::string log = app_->stderr_text();
  EXPECT_NE(log.find("call navigation_probe local=0 admitted=0"), std::string::npos) << log;
  EXPECT_EQ(log.find("call navigation_probe local=1"), std::string::npos) << log;
}

}  // namespace
}  // namespace kova::test
