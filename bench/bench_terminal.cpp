// Terminal output speed: 200 MB through `cat` in a pseudo terminal, over the page's channel, into
// the real terminal page (xterm.js), every byte counted in xterm's write callbacks. Reported:
//   - the reference: the same bytes read from a pseudo terminal with nothing attached, in the
//     same run, and the ratio of the channel's time to it;
//   - the channel's MB/s (first byte written to last write callback), and whether anything was
//     lost;
//   - xterm's own parse MB/s (the same kind of text written straight into the terminal, 32 MB);
//   - the longest gap of a 10 ms timer on the GUI thread during the run.
// Web views are drawn as kova would draw them on the same desktop (software or OpenGL).
// Run it inside the test desktop:
//   bash scripts/test-session.sh build/bench/bench_terminal
#include <poll.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "app/rendering.hpp"
#include "context/page_table.hpp"
#include "framework/args.hpp"
#include "framework/page_api.hpp"
#include "framework/qt/app.hpp"
#include "framework/qt/webview.hpp"
#include "framework/qt/window.hpp"
#include "platform/graphics.hpp"
#include "platform/pty.hpp"
#include "tabs/tab_registry.hpp"
#include "terminal/terminal_tabs_core.hpp"

namespace {

// The bytes sent; KOVA_BENCH_MB changes it for a quick look.
const std::size_t kTotal = [] {
  const char* mb = std::getenv("KOVA_BENCH_MB");
  return (mb ? std::strtoull(mb, nullptr, 10) : 200u) * 1000 * 1000;
}();
constexpr std::size_t kParseBytes = 32u * 1000 * 1000;

// Printable lines of 80 bytes with a line break, as a listing or a log would be.
void write_text_file(const std::filesystem::path& path) {
  std::ofstream out(path, std::ios::binary);
  std::mt19937 random(2026);
  std::string line(80, ' ');
  for (std::size_t written = 0; written < kTotal; written += line.size()) {
    for (std::size_t i = 0; i + 1 < line.size(); ++i) line[i] = static_cast<char>(' ' + random() % 95);
    line.back() = '\n';
    out.write(line.data(), static_cast<std::streamsize>(std::min(line.size(), kTotal - written)));
  }
}

// The command line that sends the file through the terminal unchanged (no line-break mapping).
std::string cat_line(const std::filesystem::path& file) {
  return "sh -c 'stty -opost; exec cat " + file.string() + "'";
}

// Reads everything a pseudo terminal gets from the command, with nothing attached; seconds.
double reference_seconds(const std::filesystem::path& file, std::size_t& got) {
  kova::platform::PtySpawnOptions options;
  options.program = "/bin/sh";
  options.argv = {"sh", "-c", "stty -opost; exec cat " + file.string()};
  options.environment = kova::platform::startup_environment();
  const auto start = std::chrono::steady_clock::now();
  kova::platform::PtyChild child = kova::platform::spawn_in_pty(options);
  std::vector<char> buffer(16 * 1024);
  got = 0;
  for (;;) {
    pollfd fd{child.master.fd(), POLLIN, 0};
    if (::poll(&fd, 1, -1) < 0) continue;
    const ssize_t n = ::read(child.master.fd(), buffer.data(), buffer.size());
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EAGAIN) {
      continue;
    } else {
      break;
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  child.process.wait();
  return seconds;
}

// Counts every byte the terminal page's channel hands to the terminal, in the write callbacks,
// and reports when all have come. In the tab "term-1" the bytes are only counted (the channel
// alone); in "term-2" xterm parses them, and afterwards its own parsing is timed on as much text
// written directly.
std::string counting_script() {
  return R"JS((function () {
  var total = )JS" +
         std::to_string(kTotal) + R"JS(, parseBytes = )JS" + std::to_string(kParseBytes) + R"JS(;
  var channelOnly = location.search.indexOf('tab=term-1') >= 0;
  var counted = 0, writes = 0, first = 0, reported = false;
  function wrap(T) {
    var write = T.prototype.write;
    T.prototype.write = function (data, cb) {
      var term = this;
      if (!first) first = performance.now();
      var n = data.length;
      ++writes;
      var done = function () {
        counted += n;
        if (cb) cb();
        if (!reported && counted >= total) { reported = true; report(term, counted, performance.now() - first); }
      };
      if (channelOnly) { done(); return; }
      return write.call(this, data, done);
    };
  }
  function report(term, bytes, ms) {
    var messages = writes;
    if (channelOnly) {
      __FW__.core.invoke('bench_report', {counted: bytes, writes: messages, ms: ms, parseMs: 0});
      return;
    }
    var chunk = new Uint8Array(1000000);
    for (var i = 0; i < chunk.length; i++) chunk[i] = (i % 81 === 80) ? 10 : 32 + ((i * 7919) % 95);
    var pieces = Math.round(parseBytes / chunk.length), pending = pieces;
    var t0 = performance.now();
    for (var k = 0; k < pieces; k++) term.write(chunk, function () {
      if (--pending === 0) {
        __FW__.core.invoke('bench_report', {counted: bytes, writes: messages, ms: ms, parseMs: performance.now() - t0});
      }
    });
  }
  var value;
  Object.defineProperty(window, 'Terminal', {
    configurable: true,
    get: function () { return value; },
    set: function (v) { value = v; if (v && v.prototype) wrap(v); },
  });
})();)JS";
}

}  // namespace

int main(int argc, char** argv) {
  // Drawn the way kova draws on this desktop: the software scene graph where OpenGL would itself
  // draw on the processor. The probe is forked before there is a second thread.
  const std::optional<bool> software_by_environment = kova::software_rendering_from_environment();
  std::optional<kova::platform::RendererProbe> renderer_probe;
  if (!software_by_environment) renderer_probe.emplace(kova::platform::RendererProbe::start());
  const auto folder = std::filesystem::temp_directory_path() / ("kova-bench-terminal-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const auto file = folder / "text";
  write_text_file(file);
  std::size_t reference_bytes = 0;
  const double reference = reference_seconds(file, reference_bytes);

  std::optional<std::string> renderer;
  if (renderer_probe) renderer = renderer_probe->result(std::chrono::seconds(3));
  const bool software = software_by_environment ? *software_by_environment : kova::wants_software_rendering(renderer);

  fw::AppConfig config;
  config.software_rendering = software;
  config.product_name = "bench-terminal";
  config.version = "0";
  config.identifier = "bench.terminal";
  config.page_source = [](std::string_view key) { return kova::EmbeddedPageTable::get().lookup(key); };
  config.page_api_scripts = {std::string(fw::page_api_script())};
  config.admission = [](std::string_view, const fw::CallSite& site) { return site.origin.local; };
  config.storage_folder = (folder / "webview").string();
  fw::App app(argc, argv, std::move(config));

  kova::TabRegistry registry;
  kova::init_tab_registry(registry);
  for (const char* label : {"term-1", "term-2"}) {
    kova::TabEntry tab;
    tab.label = label;
    tab.profile = "bench";
    registry.tabs.push_back(tab);
  }
  const fw::Json profiles = {{"defaultProfile", "bench"},
                             {"profiles", {{{"id", "bench"}, {"name", "bench"}, {"commandline", cat_line(file)}}}},
                             {"schemes", fw::Json::array()}};

  // The GUI thread's longest pause in each run, from a 10 ms timer.
  QElapsedTimer clock;
  qint64 last_tick = -1, longest_gap = 0;
  QTimer ticker;
  QObject::connect(&ticker, &QTimer::timeout, [&] {
    const qint64 now = clock.elapsed();
    if (last_tick >= 0) longest_gap = std::max(longest_gap, now - last_tick);
    last_tick = now;
  });

  auto add_terminal = [&](fw::App& a, const std::string& label) {
    fw::WebViewOptions v;
    v.label = label;
    v.url = a.local_url("terminal.html?tab=" + label + "&profile=bench");
    v.background = QColor(12, 12, 12);
    v.init_scripts = {counting_script()};
    a.window("main")->add_webview(v, QRect(0, 0, 1200, 800));
  };

  struct Run {
    double bytes = 0, seconds = 0, parse_seconds = 0, messages = 0;
    qint64 gap = 0;
  };
  std::vector<Run> runs;
  app.set_invoke_handler([&](fw::Invoke& invoke) {
    const std::string& cmd = invoke.command;
    if (cmd == "terminal_profiles") {
      invoke.responder->resolve(profiles);
    } else if (cmd == "terminal_start") {
      kova::terminal::StartSteps steps;
      steps.profiles = [&] { return profiles; };
      last_tick = -1;
      longest_gap = 0;
      clock.start();
      ticker.start(10);
      invoke.responder->resolve(kova::terminal::start_tab_terminal(
          registry, fw::arg<std::string>(invoke, "tab"), fw::arg<std::uint16_t>(invoke, "cols"),
          fw::arg<std::uint16_t>(invoke, "rows"), fw::arg<std::shared_ptr<fw::Channel>>(invoke, "output"), nullptr,
          steps));
    } else if (cmd == "bench_report") {
      ticker.stop();
      const fw::Json args = *invoke.json_args();
      runs.push_back({args["counted"].get<double>(), args["ms"].get<double>() / 1000,
                      args["parseMs"].get<double>() / 1000, args["writes"].get<double>(), longest_gap});
      invoke.responder->resolve(nullptr);
      if (runs.size() == 1) {
        add_terminal(app, "term-2");
      } else {
        app.exit(0);
      }
    } else {
      invoke.responder->resolve(nullptr);  // tab_ready, terminal_resize, tab_title
    }
    return true;
  });
  app.on_setup([&](fw::App& a) {
    fw::WindowOptions w;
    w.label = "main";
    w.title = "bench";
    w.width = 1200;
    w.height = 800;
    a.create_window(w);
    add_terminal(a, "term-1");
  });
  app.run();
  kova::terminal::kill_all_terminals();
  std::filesystem::remove_all(folder);
  if (runs.size() != 2) {
    std::printf("the runs did not finish\n");
    return 1;
  }
  const double mb = 1e6;
  std::printf("drawing: %s (%s)\n", software ? "software scene graph" : "OpenGL",
              software_by_environment ? "from the environment"
              : renderer              ? renderer->c_str()
                                      : "no OpenGL");
  std::printf("reference: %zu bytes read from a pseudo terminal with nothing attached in %.2f s (%.0f MB/s)\n",
              reference_bytes, reference, reference_bytes / reference / mb);
  const char* names[] = {"channel alone (counted at the page's channel handler)",
                         "channel into xterm (counted in xterm's write callbacks)"};
  bool ok = true;
  for (std::size_t i = 0; i < 2; ++i) {
    const Run& r = runs[i];
    const bool whole = r.bytes == static_cast<double>(kTotal);
    ok = ok && whole && r.gap <= 50;
    std::printf(
        "%s: %.0f bytes (%s) in %.2f s: %.0f MB/s, %.2fx the reference's time; GUI thread's longest "
        "gap of a 10 ms timer %lld ms; %.0f messages of %.0f bytes on average\n",
        names[i], r.bytes, whole ? "all of them" : "BYTES LOST", r.seconds, r.bytes / r.seconds / mb,
        r.seconds / reference, static_cast<long long>(r.gap), r.messages, r.bytes / std::max(1.0, r.messages));
  }
  std::printf("xterm's own parsing: %.0f MB/s (%zu MB written straight into the terminal)\n",
              kParseBytes / runs[1].parse_seconds / mb, kParseBytes / 1000000);
  return ok ? 0 : 2;
}
