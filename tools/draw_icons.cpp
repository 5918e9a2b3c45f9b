// Draws the application icons into icons/: a light mark with a dark outline on a transparent
// ground, so that it reads on light and dark panels alike. The red channel carries the mark's
// intensity, which the tinted window and tray icons rely on: the outline stays dark when tinted.
// Build and run by hand when the mark changes: cmake --build build --target draw_icons &&
// build/draw_icons icons
#include <QBuffer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <cstdio>
#include <vector>

namespace {

// Width of the dark outline on each side of a stroke, in the drawing's units (the icon is 64 wide).
constexpr double kOutline = 3.5;
// The mark's size within the icon, so that the outline's edge stays inside it.
constexpr double kShrink = 60.0 / 64.0;

// The mark in one colour: an open ring (the tunnel) with a k inside it, its strokes `grow` wider
// than the mark's own.
void draw_mark(QPainter& p, const QColor& colour, double grow) {
  QPen ring(colour, 5.0 + grow, Qt::SolidLine, Qt::RoundCap);
  p.setPen(ring);
  p.drawArc(QRectF(6, 6, 52, 52), 60 * 16, 300 * 16);
  QPen stroke(colour, 6.0 + grow, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(stroke);
  p.drawLine(QPointF(24, 18), QPointF(24, 46));
  QPainterPath arms;
  arms.moveTo(42, 18);
  arms.lineTo(27, 33);
  arms.lineTo(42, 46);
  p.drawPath(arms);
}

QImage draw(int size) {
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.scale(size / 64.0, size / 64.0);
  // Shrunk a little about the middle, so that the outline keeps clear of the edges.
  p.translate(32, 32);
  p.scale(kShrink, kShrink);
  p.translate(-32, -32);
  // The outline: the mark drawn wider in a dark colour, then the mark over it.
  draw_mark(p, QColor(22, 24, 30), 2 * kOutline);
  draw_mark(p, QColor(242, 244, 248), 0);
  p.end();
  return image.convertToFormat(QImage::Format_ARGB32);
}

QByteArray png(const QImage& image) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

void put16(QByteArray& out, int v) { out.append(char(v & 0xff)).append(char((v >> 8) & 0xff)); }
void put32(QByteArray& out, int v) { put16(out, v & 0xffff), put16(out, (v >> 16) & 0xffff); }

// An .ico container whose images are stored as PNG.
QByteArray ico(const std::vector<int>& sizes) {
  std::vector<QByteArray> images;
  for (int s : sizes) images.push_back(png(draw(s)));
  QByteArray out;
  put16(out, 0), put16(out, 1), put16(out, static_cast<int>(sizes.size()));
  int offset = 6 + 16 * static_cast<int>(sizes.size());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const int s = sizes[i] >= 256 ? 0 : sizes[i];
    out.append(char(s)).append(char(s)).append(char(0)).append(char(0));
    put16(out, 1), put16(out, 32), put32(out, static_cast<int>(images[i].size())), put32(out, offset);
    offset += static_cast<int>(images[i].size());
  }
  for (const auto& image : images) out.append(image);
  return out;
}

bool write(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: draw_icons FOLDER\n");
    return 2;
  }
  const QString dir = QString::fromLocal8Bit(argv[1]);
  const bool ok = write(dir + "/32x32.png", png(draw(32))) && write(dir + "/128x128.png", png(draw(128))) &&
                  write(dir + "/128x128@2x.png", png(draw(256))) && write(dir + "/icon.png", png(draw(512))) &&
                  write(dir + "/icon.ico", ico({16, 32, 48, 64, 128, 256}));
  if (!ok) std::fprintf(stderr, "couldn't write the icons into %s\n", argv[1]);
  return ok ? 0 : 1;
}
