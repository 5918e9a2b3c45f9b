// The start-up benchmark's reference: the least a Qt WebEngine program does to show one local
// page, in a window of kova's size.
//   bare_webengine FILE
#include <QApplication>
#include <QUrl>
#include <QWebEngineView>
#include <cstdio>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: bare_webengine FILE\n");
    return 2;
  }
  QWebEngineView view;
  view.resize(1360, 880);
  view.load(QUrl::fromLocalFile(QString::fromLocal8Bit(argv[1])));
  view.show();
  return QApplication::exec();
}
