#pragma once
// The media flyout: window "music" beside the tray, built on its first showing and afterwards only
// hidden and shown again; it hides itself when it loses the focus. Its failures go to
// "flyout.log" in kova's logs folder, and the main window is shown instead.
#include <QRect>

namespace fw {
class App;
}

namespace kova::music {

// Shows the flyout when it is hidden (or not built yet), placed by the tray icon's rectangle
// (Qt's logical pixels; a 1 x 1 rectangle at the pointer when the tray host tells no place), or
// hides it when it is shown. Does nothing within 400 ms of a focus loss: that is the click that
// took the focus away. GUI thread.
void toggle_flyout(fw::App& app, QRect tray_icon);

// Hides window "music", if built, and tells its page "flyout:shown" false. Any thread.
void hide_flyout(fw::App& app);

// The page's content height, in logical pixels: the flyout follows it, the edge it stands against
// (the top one below a panel at the top, else the bottom one) kept in place. Throws CommandError with the framework's
// text when the window can't be sized. GUI thread.
void flyout_resize(fw::App& app, double height);

// The flyout's height of this run (logical pixels).
double flyout_height();

}  // namespace kova::music
