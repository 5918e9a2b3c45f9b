#pragma once
// The file chooser: the desktop's own, through its file chooser portal, and where the desktop has
// none, the framework's dialog in the user's downloads. One opening at a time: a new one ends the
// one before (its portal request is closed, its dialog goes), so a chooser that never answers
// never keeps the user from choosing again.
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

#include "framework/qt/app.hpp"

namespace kova {

class Dispatcher;

// What a page's file input opens (the engine waits for it, in an event loop of its own): the
// desktop's chooser, or the framework's dialog when the desktop has none. Answers the chosen files
// (none when the user cancelled, a later opening ended this one, or kova ends meanwhile).
std::optional<QStringList> choose_with_desktop(const fw::FileChoice& choice);

// The user's download folder when there is one, else the home folder.
QString file_chooser_folder();

// choose_file (setup page): {kind: "config" | "picture"}. Shows the chooser without waiting for
// it and answers later: the chosen file's bytes, or null when nothing was chosen. The file is read
// on a thread of its own; what is not a regular file (a FIFO, a device, a socket) is refused with
// a sentence that says what it is.
void wire_file_chooser_commands(Dispatcher& dispatcher, fw::App& app);

// Ends the opening under way, at kova's exit: its portal request is closed, without waiting for
// the portal. A chosen file still being read is left to its thread, which never reaches the
// application again, so a read on a hung file system does not hold up the exit.
void end_file_chooser();

}  // namespace kova
