#pragma once
// The wait of a command that shows a window over the whole screen (the screenshot editor, the
// colour picker) for that window to be on the screen with the input focus, so that the command
// answers only once a press or a key is the window's.
#include <functional>

namespace fw {
class App;
}

namespace kova {

// Waits, off the GUI thread, until the window labelled `label` is on the screen with the input
// focus, or until `current` says that the opening is no longer the latest, the window has gone,
// kova is going away, or five seconds have passed: from then on a press or a key is the window's,
// however soon it comes.
void wait_until_on_screen(fw::App& app, const char* label, const std::function<bool()>& current);

}  // namespace kova
