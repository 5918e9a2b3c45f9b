#include "framework/qt/detail/file_dialog.hpp"

#include <QDir>
#include <QFileDialog>
#include <QMimeDatabase>
#include <QScreen>

namespace fw {

namespace {

// Wide and tall enough for every column of the detailed list (name, size, type, date).
constexpr QSize kDialogSize(960, 600);

QStringList patterns_of(const QString& entry) {
  const QString item = entry.trimmed().toLower();
  if (item.startsWith(QLatin1Char('.')) && item.size() > 1) return {QLatin1Char('*') + item};
  if (!item.contains(QLatin1Char('/'))) return {};
  QMimeDatabase types;
  QStringList out;
  if (item.endsWith(QLatin1String("/*"))) {
    const QString family = item.left(item.size() - 1);
    for (const QMimeType& type : types.allMimeTypes())
      if (type.name().startsWith(family)) out += type.globPatterns();
    return out;
  }
  const QMimeType type = types.mimeTypeForName(item);
  return type.isValid() ? type.globPatterns() : QStringList();
}

}  // namespace

QStringList name_filters(const QStringList& accepted) {
  QStringList patterns;
  for (const QString& entry : accepted)
    for (const QString& p : patterns_of(entry))
      if (!patterns.contains(p)) patterns += p;
  QStringList filters;
  if (!patterns.isEmpty()) filters += QStringLiteral("Suitable files (%1)").arg(patterns.join(QLatin1Char(' ')));
  filters += QStringLiteral("All files (*)");
  return filters;
}

QStringList choose_files(const AppConfig& config, const FileChoice& choice) {
  if (config.desktop_file_chooser)
    if (std::optional<QStringList> chosen = config.desktop_file_chooser(choice)) return *chosen;
  QString folder = config.file_chooser_folder ? config.file_chooser_folder() : QString();
  if (folder.isEmpty()) folder = QDir::homePath();
  QFileDialog dialog(choice.window, choice.multiple ? QStringLiteral("Open files") : QStringLiteral("Open file"),
                     folder);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  dialog.setFileMode(choice.multiple ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
  dialog.setViewMode(QFileDialog::Detail);
  dialog.setNameFilters(name_filters(choice.accepted));
  QSize size = kDialogSize;
  if (const QScreen* screen = choice.window ? choice.window->screen() : nullptr)
    size = size.boundedTo(screen->availableGeometry().size() * 9 / 10);
  dialog.resize(size);
  if (dialog.exec() != QDialog::Accepted) return {};
  return dialog.selectedFiles();
}

}  // namespace fw
