// A small program on the framework alone, driven by the framework's GUI tests over the
// DevTools protocol. Its commands echo what they receive so a test can see exactly what crossed
// the channel; its admission rule is a tiny table of its own.
//
// Environment:
//   FW_TEST_FLAGS       browser arguments set in the setup step
//   FW_TEST_REMOTE_URL  a second web view "remote" in window "main" loads this URL
//   FW_TEST_REMOTE_SIZE its size, WIDTHxHEIGHT (1000x350 unless set); the window grows to hold it
//   FW_TEST_WITHHOLD_CHANNEL  web view "main" starts without its channel's transport (as when the
//                       engine puts it into the page late), and a second local web view "aux"
//                       (other.html) gives it back with the command give_channel
//   FW_TEST_LOSE_API    web view "main"'s first document comes up without the page API (its page
//                       API script is taken out, and put back once that document has loaded)
//   FW_TEST_TIME_SCALE  a number in (0, 1]: how long a call waits for a channel that has not
//                       started (a minute) is scaled by it
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

#include <QPointer>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>

#include "framework/page_api.hpp"
#include "framework/qt/app.hpp"
#include "framework/qt/webview.hpp"
#include "framework/qt/window.hpp"

namespace {

const char* kIndex = R"(<!doctype html><html><head><meta charset="utf-8"><title>fw test</title></head>
<body><p id="t">framework test page</p></body></html>)";

// The channel taken from web view "main" under FW_TEST_WITHHOLD_CHANNEL.
QPointer<QWebChannel> withheld_channel;

// The burst command's sender, for burst_state.
std::atomic<bool> burst_held{false};
std::atomic<std::size_t> burst_sent_bytes{0};

fw::Bytes pattern(std::size_t n) {
  fw::Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 7 + i / 251) & 0xff);
  return b;
}

std::optional<fw::Bytes> page_source(std::string_view key) {
  if (key == "/index.html") return fw::Bytes(kIndex, kIndex + std::strlen(kIndex));
  if (key == "/other.html") {
    const std::string page = std::string(kIndex).replace(std::string(kIndex).find("framework test page"), 19, "other");
    return fw::Bytes(page.begin(), page.end());
  }
  if (key == "/strict.html") {
    // A page whose policy lets it fetch nothing at all.
    const std::string page =
        std::string(kIndex).replace(std::string(kIndex).find("<title>"), 0,
                                    R"(<meta http-equiv="Content-Security-Policy" content="connect-src 'none'">)");
    return fw::Bytes(page.begin(), page.end());
  }
  if (key == "/big.bin") return pattern(8u << 20);
  return std::nullopt;
}

// Local pages may call everything; remote pages only what is marked remote.
bool admit(std::string_view key, const fw::CallSite& site) {
  static const std::map<std::string, bool, std::less<>> remote_ok = {
      {"echo", true}, {"raw_echo", true}, {"bytes", true}, {"body_info", true}, {"whoami", true}, {"fail", true}};
  const bool admitted = site.origin.local || remote_ok.count(key) > 0;
  if (std::getenv("FW_TEST_LOG_CALLS"))
    std::fprintf(stderr, "call %.*s local=%d admitted=%d\n", static_cast<int>(key.size()), key.data(),
                 site.origin.local ? 1 : 0, admitted ? 1 : 0);
  return admitted;
}

fw::Json headers_json(const fw::Invoke& invoke) {
  fw::Json h = fw::Json::object();
  for (const auto& header : invoke.headers) h[header.name] = header.value;
  return h;
}

bool handle(fw::App& app, fw::Invoke& invoke) {
  auto& r = *invoke.responder;
  const std::string& cmd = invoke.command;
  const fw::Json args = invoke.json_args() ? *invoke.json_args() : fw::Json();
  if (cmd == "echo") {
    r.resolve(args);
  } else if (cmd == "whoami") {
    r.resolve({{"window", invoke.site.window},
               {"webview", invoke.site.webview},
               {"local", invoke.site.origin.local},
               {"url", invoke.site.origin.url}});
  } else if (cmd == "local_only") {
    r.resolve("local");
  } else if (cmd == "fail") {
    r.reject("That did not work.");
  } else if (cmd == "throw") {
    throw std::runtime_error("The command broke.");
  } else if (cmd == "raw_echo") {
    if (!invoke.raw_body()) {
      r.reject("No body.");
    } else {
      r.resolve_bytes(*invoke.raw_body());
    }
  } else if (cmd == "body_info") {
    const fw::Bytes* body = invoke.raw_body();
    std::uint64_t sum = 0;
    if (body)
      for (auto b : *body) sum = sum * 31 + b;
    r.resolve(
        {{"raw", body != nullptr}, {"size", body ? body->size() : 0}, {"sum", sum}, {"headers", headers_json(invoke)}});
  } else if (cmd == "bytes") {
    r.resolve_bytes(pattern(args.value("size", std::size_t{0})));
  } else if (cmd == "stream") {
    auto channel = invoke.channel_lookup(args.at("channel").at("__fwChannel").get<std::uint64_t>());
    const int count = args.value("count", 10);
    auto responder = invoke.responder;
    app.runtime().spawn([channel, count, responder] {
      for (int i = 0; i < count; ++i) {
        fw::Bytes piece = {static_cast<std::uint8_t>(i & 0xff), static_cast<std::uint8_t>(i >> 8)};
        channel->send_bytes(std::move(piece));
      }
      channel->send_json({{"done", count}});
      responder->resolve(nullptr);
    });
  } else if (cmd == "burst") {
    // Byte messages of many sizes with JSON between them, as fast as the window lets the sender:
    // message i is its number in 4 bytes followed by (i + k) & 255; every 7th is {"n": i}. The
    // sender holds back while more than `window` bytes are unacknowledged, like the terminal's
    // output reader; burst_state tells whether it is held back now and what it has sent.
    auto channel = invoke.channel_lookup(args.at("channel").at("__fwChannel").get<std::uint64_t>());
    const int count = args.value("count", 100);
    const std::size_t window = args.value("window", std::size_t{64 * 1024});
    const std::size_t largest = args.value("largest", std::size_t{16 * 1024});
    auto responder = invoke.responder;
    burst_sent_bytes = 0;
    burst_held = false;
    app.runtime().spawn_blocking([channel, count, window, largest, responder] {
      std::size_t most = 0;
      for (int i = 0; i < count; ++i) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (channel->unacknowledged() > window && std::chrono::steady_clock::now() < give_up) {
          burst_held = true;
          channel->wait_unacknowledged_below(window, std::chrono::milliseconds(50));
        }
        burst_held = false;
        if (i % 7 == 0) {
          channel->send_json({{"n", i}});
          continue;
        }
        fw::Bytes piece(4 + (static_cast<std::size_t>(i) * 7919) % (largest - 3));
        for (int k = 0; k < 4; ++k) piece[k] = static_cast<std::uint8_t>(i >> (8 * k));
        for (std::size_t k = 4; k < piece.size(); ++k) piece[k] = static_cast<std::uint8_t>(i + k);
        burst_sent_bytes += piece.size();
        channel->send_bytes(std::move(piece));
        most = std::max(most, channel->unacknowledged());
      }
      channel->send_json({{"done", count}});
      responder->resolve({{"most", most}});
    });
  } else if (cmd == "burst_state") {
    r.resolve({{"held", burst_held.load()}, {"sent", burst_sent_bytes.load()}});
  } else if (cmd == "emit") {
    app.emit_to(args.value("to", std::string("main")), args.value("event", std::string("test:event")),
                args.value("payload", fw::Json()));
    r.resolve(nullptr);
  } else if (cmd == "navigate") {
    if (fw::WebView* v = app.webview(args.value("webview", std::string("main"))))
      v->navigate(QUrl(QString::fromStdString(args.value("url", std::string()))));
    r.resolve(nullptr);
  } else if (cmd == "task_sleep") {
    auto responder = invoke.responder;
    const int ms = args.value("ms", 0);
    app.runtime().spawn_blocking([responder, ms] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      responder->resolve(ms);
    });
  } else if (cmd == "give_channel") {
    fw::WebView* v = app.webview("main");
    if (v && withheld_channel) v->page()->setWebChannel(withheld_channel, QWebEngineScript::ApplicationWorld);
    r.resolve(nullptr);
  } else if (cmd == "quit") {
    r.resolve(nullptr);
    app.exit(0);
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  fw::AppConfig config;
  config.product_name = "fw-test";
  config.version = "0.0.1";
  config.identifier = "fw.test.app";
  config.page_source = page_source;
  config.page_api_scripts = {std::string(fw::page_api_script())};
  config.admission = admit;
  if (const char* scale = std::getenv("FW_TEST_TIME_SCALE")) {
    const double factor = std::atof(scale);
    if (factor > 0 && factor <= 1)
      config.channel_call_wait =
          std::chrono::milliseconds(static_cast<long>(config.channel_call_wait.count() * factor));
  }
  fw::App app(argc, argv, std::move(config));
  app.on_setup([](fw::App& a) {
    if (const char* flags = std::getenv("FW_TEST_FLAGS")) a.set_browser_args(flags);
    fw::WindowOptions w;
    w.label = "main";
    w.title = "fw test";
    int width = 1000, height = 350;  // of web view "remote"
    if (const char* size = std::getenv("FW_TEST_REMOTE_SIZE")) std::sscanf(size, "%dx%d", &width, &height);
    w.width = std::max(1000, width);
    w.height = 350 + height;
    fw::Window* window = a.create_window(w);
    fw::WebViewOptions v;
    v.label = "main";
    v.url = a.local_url("/index.html");
    fw::WebView* main_view = window->add_webview(v, QRect(0, 0, 1000, 350));
    if (std::getenv("FW_TEST_LOSE_API")) {
      QWebEngineScriptCollection& scripts = main_view->page()->scripts();
      const QList<QWebEngineScript> lost_api = scripts.find(QStringLiteral("api-1"));
      for (const QWebEngineScript& script : lost_api) scripts.remove(script);
      auto* once = new QObject(main_view);
      QObject::connect(main_view, &fw::WebView::loaded, once, [main_view, lost_api, once](bool) {
        for (const QWebEngineScript& script : lost_api) main_view->page()->scripts().insert(script);
        once->deleteLater();
      });
    }
    if (std::getenv("FW_TEST_WITHHOLD_CHANNEL")) {
      withheld_channel = main_view->page()->webChannel();
      main_view->page()->setWebChannel(nullptr, QWebEngineScript::ApplicationWorld);
      fw::WebViewOptions aux;
      aux.label = "aux";
      aux.url = a.local_url("/other.html");
      window->add_webview(aux, QRect(0, 350, 1000, 350));
    }
    if (const char* remote = std::getenv("FW_TEST_REMOTE_URL")) {
      fw::WebViewOptions rv;
      rv.label = "remote";
      rv.url = QUrl(QString::fromUtf8(remote));
      window->add_webview(rv, QRect(0, 350, width, height));
    }
  });
  app.set_invoke_handler([&app](fw::Invoke& i) { return handle(app, i); });
  return app.run();
}
