/*
 * Gives widgets that Qt draws itself a dark palette when the config's dark_desktop callback is set
 * and returns true; otherwise the widget keeps its palette.
 */
#include "framework/qt/detail/palette.hpp"

#include <QPalette>
#include <QWidget>

#include "framework/qt/app.hpp"

namespace fw {

namespace {

// The window colours of a dark desktop.
QPalette dark_palette() {
  // Only the roles set below are given values; the others are left for setPalette to resolve.
  QPalette p;
  const QColor window(0x2b, 0x2b, 0x2f), base(0x1e, 0x1e, 0x22), text(0xeb, 0xeb, 0xf0), muted(0x8a, 0x8a, 0x96);
  const QColor button(0x35, 0x35, 0x3b), highlight(0x3d, 0x6f, 0xb4);
  p.setColor(QPalette::Window, window);
  p.setColor(QPalette::WindowText, text);
  p.setColor(QPalette::Base, base);
  p.setColor(QPalette::AlternateBase, window);
  p.setColor(QPalette::ToolTipBase, base);
  p.setColor(QPalette::ToolTipText, text);
  p.setColor(QPalette::PlaceholderText, muted);
  p.setColor(QPalette::Text, text);
  p.setColor(QPalette::Button, button);
  p.setColor(QPalette::ButtonText, text);
  p.setColor(QPalette::BrightText, Qt::white);
  p.setColor(QPalette::Highlight, highlight);
  p.setColor(QPalette::HighlightedText, Qt::white);
  p.setColor(QPalette::Link, QColor(0x7a, 0xb0, 0xf0));
  // The bevel shades are derived from the button colour, so frames match it.
  p.setColor(QPalette::Light, button.lighter(130));
  p.setColor(QPalette::Midlight, button.lighter(115));
  p.setColor(QPalette::Mid, button.darker(120));
  p.setColor(QPalette::Dark, base.darker(130));
  p.setColor(QPalette::Shadow, Qt::black);
  // All three text roles take the muted colour when disabled, so greyed-out items look dimmed
  // against the dark background.
  for (const QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
    p.setColor(QPalette::Disabled, role, muted);
  return p;
}

}  // namespace

void follow_desktop_scheme(const AppConfig& config, QWidget& widget) {
  // An unset callback counts as a light desktop.
  if (config.dark_desktop && config.dark_desktop()) widget.setPalette(dark_palette());
}

}  // namespace fw
