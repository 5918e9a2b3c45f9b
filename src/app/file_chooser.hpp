#pragma once
// The file chooser of the pages' file inputs: the desktop's own, through its file chooser portal,
// and where the framework's dialog opens when the desktop has none.
#include <QString>
#include <QStringList>
#include <optional>

#include "framework/qt/app.hpp"

namespace kova {

// Asks the portal and waits for the user's choice while the event loop goes on: the chosen files
// (none when the user cancelled, or when kova ends meanwhile), or nothing when no portal answers
// or it has no file chooser.
std::optional<QStringList> choose_with_desktop(const fw::FileChoice& choice);

// The user's download folder when there is one, else the home folder.
QString file_chooser_folder();

}  // namespace kova
