// What a Qt Quick widget shows, read while a change of its scene waits for the widget's next
// render: reading must leave that change to the widget, so that the screen shows it. The cover of
// the picker and the screenshot editor reads the web view's widget this way before it goes.
#include <QApplication>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QQuickItem>
#include <QQuickWidget>
#include <QQuickWindow>
#include <QSGRectangleNode>
#include <QSGRendererInterface>
#include <QScreen>
#include <cstdint>

#include <gtest/gtest.h>

#include "core/renders.hpp"
#include "support/eventually.hpp"

namespace kova::test {
namespace {

// An item filled with one colour.
class Fill : public QQuickItem {
 public:
  Fill() { setFlag(ItemHasContents); }
  void fill(QColor colour) {
    colour_ = colour;
    update();
  }

 protected:
  QSGNode* updatePaintNode(QSGNode* old, UpdatePaintNodeData*) override {
    auto* node = static_cast<QSGRectangleNode*>(old);
    if (!node) node = window()->createRectangleNode();
    node->setRect(boundingRect());
    node->setColor(colour_);
    return node;
  }

 private:
  QColor colour_;
};

std::uint32_t centre(const QImage& image) {
  return image.isNull() ? 0xFF000000u : image.pixel(image.width() / 2, image.height() / 2) & 0xFFFFFFu;
}

TEST(ShownPicture, ReadingASoftwareSceneLeavesItsPendingChangeToTheScreen) {
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  int argc = 1;
  char name[] = "shown_picture_tests";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  QQuickWidget widget;
  widget.resize(160, 120);
  auto* fill = new Fill;
  fill->setParentItem(widget.quickWindow()->contentItem());
  fill->setSize(QSizeF(160, 120));
  fill->fill(QColor(0xC0, 0x20, 0x20));
  widget.show();
  // What the X server shows of the widget's window.
  const auto on_screen = [&] {
    QApplication::processEvents();
    return centre(widget.screen()->grabWindow(widget.winId()).toImage());
  };
  ASSERT_TRUE(eventually([&] { return on_screen() == 0xC02020u; })) << std::hex << on_screen();
  EXPECT_EQ(centre(shown_picture(widget)), 0xC02020u);

  for (const std::uint32_t colour : {0x2040C0u, 0x20A040u}) {
    fill->fill(QColor::fromRgb(colour));
    // Read before the widget has rendered the change (no event handled in between).
    (void)shown_picture(widget);
    EXPECT_TRUE(eventually([&] { return on_screen() == colour; }))
        << "the screen still shows #" << std::hex << on_screen() << " where #" << colour << " was drawn";
    EXPECT_EQ(centre(shown_picture(widget)), colour);
  }
}

}  // namespace
}  // namespace kova::test
