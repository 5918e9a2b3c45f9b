#pragma once
// The X screen's pixels, as a person would see them (ImageMagick's `import` of the root window),
// and the contrast of two colours as WCAG measures it.
// Header-only: a test that includes it links Qt6::Gui.
#include <QByteArray>
#include <QColor>
#include <QImage>
#include <algorithm>
#include <cmath>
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

// WCAG's relative luminance of an sRGB colour, and the contrast of two (1 to 21).
inline double luminance(QColor c) {
  auto channel = [](int v) {
    const double s = v / 255.0;
    return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * channel(c.red()) + 0.7152 * channel(c.green()) + 0.0722 * channel(c.blue());
}

inline double contrast(QColor a, QColor b) {
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

}  // namespace kova::test
