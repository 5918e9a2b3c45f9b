#pragma once
// The X screen's pixels, as a person would see them (ImageMagick's `import` of the root window).
// Header-only: a test that includes it links Qt6::Gui.
#include <QByteArray>
#include <QImage>
#include <cstdio>

namespace kova::test {

inline QImage screen_image() {
  QByteArray png;
  if (FILE* p = popen("import -window root png:- 2>/dev/null", "r")) {
    char buffer[65536];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) png.append(buffer, static_cast<qsizetype>(n));
    pclose(p);
  }
  return QImage::fromData(png, "PNG");
}

}  // namespace kova::test
