#pragma once
// The keys typed into a terminal tab before its page can take them. From the moment a terminal
// tab is added (and from the Ctrl+Shift+T press that opens one) until its page starts its shell,
// every key typed into window "main" is kept, none reaching the view that had the keyboard before
// nor the new page while it loads; once the shell runs they go to the new tab's page in the order
// they were typed, as the keys themselves, and the page passes them on to the shell, however long
// the page took to get there. A tab whose shell can't start, or that closes first, gets none of
// them, and neither does any other view; a press elsewhere in the window lets the keyboard go.
#include <string>

namespace fw {
class App;
}

namespace kova::terminal {

// Installs the watch over window "main"'s keys (once, on the GUI thread). Ctrl+Shift+T typed into
// the window opens a terminal tab at once, through open_now (on the GUI thread; it throws what
// the opening throws).
void watch_terminal_keys(fw::App& app, void (*open_now)(fw::App&));

// GUI thread: keys typed into window "main" from now on are kept for the new tab with the label.
void hold_keys_for(const std::string& label);

// GUI thread, when the tab's terminal_start has ended: after a start (started) the kept keys go to
// the tab's page, else they are dropped. The keys typed from then on go where the keyboard is.
void release_keys_of(const std::string& label, bool started);

}  // namespace kova::terminal
