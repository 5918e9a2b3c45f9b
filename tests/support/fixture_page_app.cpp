// A tiny web-view program for the harness's own tests: one window showing a page with a button, a text field
// and a way to open a second page. It prints the environment it was given, so that tests can check what the
// launcher set.
//
//   fixture_page_app                 show the page until closed or signalled
//   fixture_page_app --exit-code=N   print the environment and exit with N at once (no window)

#include <QApplication>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

namespace {

constexpr const char* kPage = R"html(<!doctype html>
<html>
<head>
<meta charset="utf-8">
<title>Harness fixture</title>
<style>
  body { margin: 0; font: 16px sans-serif; }
  #press { position: absolute; left: 100px; top: 80px; width: 160px; height: 40px; }
  #field { position: absolute; left: 100px; top: 160px; width: 300px; }
  #count { position: absolute; left: 300px; top: 80px; }
</style>
</head>
<body>
<button id="press">Press</button>
<span id="count">0</span>
<input id="field">
<script>
  window.answer = 42;
  window.presses = 0;
  window.keys = [];
  window.submitted = null;
  document.getElementById('press').addEventListener('click', () => {
    window.presses += 1;
    document.getElementById('count').textContent = String(window.presses);
  });
  const field = document.getElementById('field');
  field.addEventListener('keydown', (e) => {
    window.keys.push(e.key);
    if (e.key === 'Enter') window.submitted = field.value;
  });
  window.openSecond = () => {
    // (document.write into the new window crashes this engine version: set things directly.)
    const w = window.open('', '_blank');
    w.document.title = 'Second fixture';
    w.secondAnswer = 7;
  };
</script>
</body>
</html>)html";

void print_environment() {
  for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "QTWEBENGINE_REMOTE_DEBUGGING",
                           "FIXTURE_GREETING", "FIXTURE_REMOVED"}) {
    const char* value = std::getenv(name);
    std::cout << name << '=' << (value != nullptr ? value : "<unset>") << '\n';
  }
  std::cout << std::flush;
}

// Windows the page opens get a view of their own.
class FixtureView : public QWebEngineView {
 protected:
  QWebEngineView* createWindow(QWebEnginePage::WebWindowType) override {
    auto* view = new FixtureView;
    view->setAttribute(Qt::WA_DeleteOnClose);
    view->resize(640, 480);
    view->show();
    return view;
  }
};

}  // namespace

int main(int argc, char** argv) {
  print_environment();
  for (int i = 1; i < argc; ++i) {
    constexpr std::string_view kExit = "--exit-code=";
    std::string_view arg = argv[i];
    if (arg.substr(0, kExit.size()) == kExit) return std::stoi(std::string(arg.substr(kExit.size())));
  }
  QApplication app(argc, argv);
  FixtureView view;
  view.resize(800, 600);
  view.setHtml(QString::fromUtf8(kPage));
  view.show();
  return app.exec();
}
