// A program on the framework whose admission check is the program's real permission table. Its
// command handler takes every call it is handed, writes one line about it to stderr and answers
// null, so a test sees exactly which calls got past the admission check and from where:
//   handled <cmd> window=<w> webview=<v> local=<0|1>
//
// Environment:
//   ADMISSION_LAYOUT  the windows and web views to build, a JSON list in creation order:
//                     [{"window": "main", "webview": "main", "url": "kova://localhost/index.html"}, ...]
//                     Web views of one window are stacked top to bottom.
//   ADMISSION_FLAGS   browser arguments set in the setup step (optional)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "context/capabilities.hpp"
#include "framework/acl.hpp"
#include "framework/page_api.hpp"
#include "framework/qt/app.hpp"
#include "framework/qt/webview.hpp"
#include "framework/qt/window.hpp"

namespace {

constexpr int kWidth = 900;
constexpr int kRowHeight = 220;

const char* kIndex = R"(<!doctype html><html><head><meta charset="utf-8"><title>admission test</title></head>
<body><p id="t">admission test page</p></body></html>)";

std::optional<fw::Bytes> page_source(std::string_view key) {
  if (key == "/index.html") return fw::Bytes(kIndex, kIndex + std::strlen(kIndex));
  return std::nullopt;
}

struct Placement {
  std::string window;
  std::string webview;
  std::string url;
};

std::vector<Placement> read_layout() {
  const char* text = std::getenv("ADMISSION_LAYOUT");
  if (!text || !*text) throw std::runtime_error("ADMISSION_LAYOUT is not set.");
  std::vector<Placement> layout;
  for (const fw::Json& item : fw::Json::parse(text)) {
    layout.push_back({item.at("window").get<std::string>(), item.at("webview").get<std::string>(),
                      item.at("url").get<std::string>()});
  }
  return layout;
}

// Windows in order of first mention, each tall enough for its web views.
void build_layout(fw::App& app, const std::vector<Placement>& layout) {
  std::map<std::string, int> rows;
  for (const Placement& p : layout) ++rows[p.window];
  std::map<std::string, int> used;
  for (const Placement& p : layout) {
    fw::Window* window = app.window(p.window);
    if (!window) {
      fw::WindowOptions w;
      w.label = p.window;
      w.title = "admission " + p.window;
      w.width = kWidth;
      w.height = kRowHeight * rows[p.window];
      window = app.create_window(w);
    }
    fw::WebViewOptions v;
    v.label = p.webview;
    v.url = QUrl(QString::fromStdString(p.url));
    window->add_webview(v, QRect(0, kRowHeight * used[p.window]++, kWidth, kRowHeight));
  }
}

bool record(fw::Invoke& invoke) {
  const fw::CallSite& site = invoke.site;
  std::fprintf(stderr, "handled %s window=%s webview=%s local=%d\n", invoke.command.c_str(), site.window.c_str(),
               site.webview.c_str(), site.origin.local ? 1 : 0);
  std::fflush(stderr);
  invoke.responder->resolve(nullptr);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<Placement> layout = read_layout();
  fw::AppConfig config;
  config.product_name = "admission-test";
  config.version = "0.0.1";
  config.identifier = "admission.test.app";
  config.page_source = page_source;
  config.page_api_scripts = {std::string(fw::page_api_script())};
  config.admission = fw::admission_hook(kova::build_authority());
  config.invoke_handler = record;
  fw::App app(argc, argv, std::move(config));
  app.on_setup([&layout](fw::App& a) {
    if (const char* flags = std::getenv("ADMISSION_FLAGS")) a.set_browser_args(flags);
    build_layout(a, layout);
  });
  return app.run();
}
