#pragma once
// What a page's file input opens: the desktop's chooser that the program gives, else the
// framework's own dialog.
#include <QStringList>

#include "framework/qt/app.hpp"
#include "framework/qt/file_dialog.hpp"

namespace fw {

// The files chosen for the input (none when the user cancelled). Returns once the dialog is gone.
QStringList choose_files(const AppConfig& config, const FileChoice& choice);

}  // namespace fw
