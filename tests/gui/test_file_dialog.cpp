// The framework's own dialog for opening files, in a real Qt application: its filters read by
// their names, it lists what they let through, and it is drawn dark on a dark desktop and light on
// a light one.
#include <gtest/gtest.h>

#include <QApplication>
#include <QColor>
#include <QComboBox>
#include <QFileDialog>
#include <QImage>
#include <QPixmap>
#include <filesystem>
#include <string>

#include "framework/qt/file_dialog.hpp"
#include "support/temp_folder.hpp"

namespace {

namespace fs = std::filesystem;

// The mean lightness (0-255) of the dialog as drawn.
int mean_lightness(QWidget& widget) {
  const QImage image = widget.grab().toImage();
  long long sum = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) sum += QColor(image.pixel(x, y)).lightness();
  return static_cast<int>(sum / std::max(1LL, static_cast<long long>(image.width()) * image.height()));
}

// The filters as the dialog shows them, one after the other: "first | second".
std::string items_of(const QComboBox& combo) {
  QStringList out;
  for (int i = 0; i < combo.count(); ++i) out += combo.itemText(i);
  return out.join(QStringLiteral(" | ")).toStdString();
}

TEST(OpenDialog, ReadsItsFiltersByNameAndFollowsADarkDesktop) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  int argc = 1;
  char name[] = "file_dialog_gui_tests";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  kova::test::TempFolder folder("kova-open-dialog");

  // The accept list of a page's file input, in words.
  const std::vector<fw::NameFilter> accepted = fw::name_filters({".conf", ".txt", "text/plain"});
  ASSERT_EQ(accepted.size(), 2u);
  EXPECT_EQ(accepted[0].name, "Suitable files (.conf, .txt, plain text document)");
  EXPECT_TRUE(accepted[0].patterns.contains("*.conf") && accepted[0].patterns.contains("*.asc"));
  EXPECT_EQ(accepted[1].name, "All files");
  EXPECT_EQ(fw::name_filters({"image/*"})[0].name, "Suitable files (image files)");

  for (const bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark desktop" : "light desktop");
    fw::AppConfig config;
    config.file_chooser_folder = [&] { return QString::fromStdString(folder.path().string()); };
    config.dark_desktop = [dark] { return dark; };
    QFileDialog* dialog = fw::make_open_dialog(
        config, fw::FileChoice{}, {{"WireGuard configs (.conf, .txt)", {"*.conf", "*.txt"}}, {"All files", {"*"}}});
    dialog->show();
    const auto* combo = dialog->findChild<QComboBox*>(QStringLiteral("fileTypeCombo"));
    ASSERT_NE(combo, nullptr);
    EXPECT_EQ(items_of(*combo), "WireGuard configs (.conf, .txt) | All files");
    EXPECT_EQ(fs::path(dialog->directory().absolutePath().toStdString()), folder.path());
    if (dark)
      EXPECT_LT(mean_lightness(*dialog), 90);
    else
      EXPECT_GT(mean_lightness(*dialog), 160);
    dialog->close();  // deleted once closed
    QApplication::processEvents();
  }
}

}  // namespace
