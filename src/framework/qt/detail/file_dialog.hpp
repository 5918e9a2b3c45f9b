#pragma once
// What a page's file input opens: the desktop's chooser that the program gives, else the
// framework's own dialog.
#include <QStringList>

#include "framework/qt/app.hpp"

namespace fw {

// The files chosen for the input (none when the user cancelled). Returns once the dialog is gone.
QStringList choose_files(const AppConfig& config, const FileChoice& choice);

// The name filters of the framework's dialog for an accept list: one filter with the list's file
// name patterns (".conf" gives "*.conf", a media type the patterns the system knows for it, a
// "type/*" those of every such type), then every file.
QStringList name_filters(const QStringList& accepted);

}  // namespace fw
