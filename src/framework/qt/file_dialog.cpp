/*
 * Picks files for a page's file input: the program's desktop chooser is asked first, and only when
 * it is unset or returns no value does the framework's own QFileDialog run. name_filters turns an
 * accept list into dialog filters, using patterns_of to map each entry to glob patterns.
 * make_open_dialog builds the dialog from those filters, the config's folder and colours, and the
 * choice's window. choose_files runs that dialog modally and reads its selection before deleting
 * it itself.
 */
#include "framework/qt/detail/file_dialog.hpp"

#include "framework/qt/file_dialog.hpp"

#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QFontMetrics>
#include <QHeaderView>
#include <QLocale>
#include <QMimeDatabase>
#include <QPointer>
#include <QScreen>
#include <QTreeView>
#include <algorithm>

#include "framework/qt/detail/palette.hpp"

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

// The detailed list's size, type and date columns as wide as their usual texts, the name taking
// the rest (the dialog's own widths cut all three).
void show_whole_columns(QFileDialog& dialog) {
  // The detailed list is the dialog's QTreeView; with no such view, or fewer than four columns,
  // the dialog's own widths are left alone.
  auto* list = dialog.findChild<QTreeView*>();
  if (!list || list->header()->count() < 4) return;
  const QFontMetrics metrics(list->font());
  const int padding = 3 * metrics.averageCharWidth();
  QHeaderView* header = list->header();
  // Otherwise the last column, the date, would stretch, and the name column could not take the
  // spare width.
  header->setStretchLastSection(false);
  header->setSectionResizeMode(0, QHeaderView::Stretch);
  header->resizeSection(1, metrics.horizontalAdvance(QStringLiteral("1,023.9 KiB")) + padding);
  header->resizeSection(2, metrics.horizontalAdvance(QStringLiteral("plain text document")) + padding);
  const QDateTime late(QDate(2026, 12, 28), QTime(23, 58, 58));
  // The date column fits the wider of the locale's short format and a fixed long form, so either
  // rendering shows whole.
  const int date = std::max(metrics.horizontalAdvance(QLocale().toString(late, QLocale::ShortFormat)),
                            metrics.horizontalAdvance(QStringLiteral("28 Dec 2026 23:58:58")));
  header->resizeSection(3, date + padding);
}

}  // namespace

std::vector<NameFilter> name_filters(const QStringList& accepted) {
  // The list's own name patterns first, then those of its media types.
  QStringList ordered;
  for (const QString& entry : accepted)
    if (entry.trimmed().startsWith(QLatin1Char('.'))) ordered += entry;
  for (const QString& entry : accepted)
    if (!entry.trimmed().startsWith(QLatin1Char('.'))) ordered += entry;
  QStringList patterns;
  QStringList named;
  QMimeDatabase types;
  for (const QString& entry : ordered) {
    const QString item = entry.trimmed().toLower();
    if (item.startsWith(QLatin1Char('.'))) {
      if (item.size() > 1) named += item;
    } else if (item.endsWith(QLatin1String("/*"))) {
      named += item.left(item.size() - 2) + QStringLiteral(" files");
    } else if (const QMimeType type = types.mimeTypeForName(item); type.isValid()) {
      // A known type is named by its description, or by its own name when that is empty; an
      // unknown type adds no name here and no pattern in patterns_of.
      named += type.comment().isEmpty() ? item : type.comment();
    }
    // Duplicates are skipped and first-seen order is kept, since a family and one of its members
    // give the same globs.
    for (const QString& p : patterns_of(entry))
      if (!patterns.contains(p)) patterns += p;
  }
  std::vector<NameFilter> filters;
  // When no entry yields a pattern, the "Suitable files" filter is left out and only "All files"
  // is offered.
  if (!patterns.isEmpty())
    filters.push_back({QStringLiteral("Suitable files (%1)").arg(named.join(QStringLiteral(", "))), patterns});
  filters.push_back({QStringLiteral("All files"), {QStringLiteral("*")}});
  return filters;
}

QFileDialog* make_open_dialog(const AppConfig& config, const FileChoice& choice,
                              const std::vector<NameFilter>& filters) {
  // An unset callback or an empty folder falls back to the home folder.
  QString folder = config.file_chooser_folder ? config.file_chooser_folder() : QString();
  if (folder.isEmpty()) folder = QDir::homePath();
  auto* dialog = new QFileDialog(choice.window,
                                 choice.multiple ? QStringLiteral("Open files") : QStringLiteral("Open file"), folder);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  // Modal to its own window when there is one, otherwise to the whole application.
  dialog->setWindowModality(choice.window ? Qt::WindowModal : Qt::ApplicationModal);
  dialog->setAcceptMode(QFileDialog::AcceptOpen);
  dialog->setFileMode(choice.multiple ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
  dialog->setViewMode(QFileDialog::Detail);
  // Each filter is shown by its name; its patterns follow in parentheses, which the dialog hides.
  dialog->setOption(QFileDialog::HideNameFilterDetails);
  QStringList names;
  // {"Suitable files (.conf)", {"*.conf"}} becomes "Suitable files (.conf) (*.conf)"; the dialog
  // matches on the final parentheses and HideNameFilterDetails keeps them out of sight.
  for (const NameFilter& f : filters) names += f.name + QStringLiteral(" (") + f.patterns.join(QLatin1Char(' ')) + ')';
  dialog->setNameFilters(names);
  follow_desktop_scheme(config, *dialog);
  QSize size = kDialogSize;
  // Capped at nine tenths of the window's screen: a 1000×800 available area bounds the size by
  // 900×720, giving 900×600.
  if (const QScreen* screen = choice.window ? choice.window->screen() : nullptr)
    size = size.boundedTo(screen->availableGeometry().size() * 9 / 10);
  dialog->resize(size);
  show_whole_columns(*dialog);
  return dialog;
}

QStringList choose_files(const AppConfig& config, const FileChoice& choice) {
  // Returning no value hands over to the framework's dialog; an empty list counts as a cancel and
  // is returned as it is.
  if (config.desktop_file_chooser)
    if (std::optional<QStringList> chosen = config.desktop_file_chooser(choice)) return *chosen;
  // The QPointer becomes null if the dialog is deleted during exec, for instance together with its
  // parent window.
  QPointer<QFileDialog> dialog = make_open_dialog(config, choice, name_filters(choice.accepted));
  // Deleting on close is turned off so the dialog still exists after exec to give selectedFiles;
  // it is deleted by hand below.
  dialog->setAttribute(Qt::WA_DeleteOnClose, false);
  const bool accepted = dialog->exec() == QDialog::Accepted;
  const QStringList files = dialog && accepted ? dialog->selectedFiles() : QStringList();
  // Deleting a null pointer does nothing, so a dialog that is already gone is simply skipped.
  delete dialog.data();
  return files;
}

}  // namespace fw
