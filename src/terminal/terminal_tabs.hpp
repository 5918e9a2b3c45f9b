#pragma once
// Terminal tabs in the program: opening one (a web view of the terminal page, parked until its
// page is ready), the commands its page drives its shell with, and closing it when the shell
// ends. The rules without Qt are terminal_tabs_core.hpp's.
#include <optional>
#include <string>

namespace fw {
class App;
}

namespace kova {

class Dispatcher;

namespace terminal {

// Opens a terminal tab for the profile (the default profile when none) and selects it; answers
// its label. Throws CommandError "No such profile", "No window", "No window size" or the
// framework's text. Not on the GUI thread: it waits for it.
std::string open_terminal_tab(fw::App& app, const std::optional<std::string>& profile);
// Opens one as a task of its own; a failure goes to the strip as "tabs:error". Returns at once.
void spawn_new_terminal_tab(fw::App& app, std::optional<std::string> profile);

// tab_new, terminal_start, terminal_write and terminal_resize; and Ctrl+Shift+T in window "main",
// whose tab keeps the keys typed before its shell runs.
void wire_terminal_commands(Dispatcher& dispatcher, fw::App& app);

}  // namespace terminal
}  // namespace kova
