#pragma once
// The framework's own dialog for opening files, for a program that shows it without waiting for
// it (a page's file input waits: choose_files of the framework's detail).
#include <QString>
#include <QStringList>

#include "framework/qt/app.hpp"

class QFileDialog;

namespace fw {

// A named filter of the dialog: the name is what the user reads, the patterns ("*.conf") what it
// lets through.
struct NameFilter {
  QString name;
  QStringList patterns;
};

// The name filters of the framework's dialog for an accept list: one filter with the list's file
// name patterns (".conf" gives "*.conf", a media type the patterns the system knows for it, a
// "type/*" those of every such type), named by what the list says in words (".conf", "plain text
// document", "image files"), then every file.
std::vector<NameFilter> name_filters(const QStringList& accepted);

// The dialog, set up but not shown, deleted when closed: an open dialog for one file (or several
// when the choice allows), modal to the choice's window, in the config's file chooser folder (the
// home folder without one), wide enough for every column of its detailed list, dark when the
// config's dark_desktop says so; its filters read by their names only.
QFileDialog* make_open_dialog(const AppConfig& config, const FileChoice& choice,
                              const std::vector<NameFilter>& filters);

}  // namespace fw
