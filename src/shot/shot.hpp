#pragma once
// Screenshots: the capture and the screenshot window "shot", the PrintScreen key, the hand-over of
// the finished picture to the portal page, and the portal's preview capture.
#include <QRect>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace fw {
class App;
}

namespace kova {
class Dispatcher;
}

namespace kova::shot {

inline constexpr const char* kNeedsX11 = "Screen capture needs an X11 session.";

// Whether the screen can be read in this session (X11); GUI thread or any thread once the
// application exists.
bool screen_available();

// Hides the flyout and an earlier screenshot window, waits 220 ms, reads the whole screen and
// shows window "shot" over it at once, the frame on its cover until the page has drawn it; returns
// once the window is on the screen with the focus. Blocks; never on the GUI thread. Throws
// CommandError.
void shot_start(fw::App& app);

// The editor page has drawn the frame of that start ("start" of its "shot:start") while on show,
// holding that region (picture pixels; none before the first drag): the window's cover goes once
// the page holds the region chosen on the cover and the web view shows it (GUI thread).
void shot_ready(fw::App& app, std::uint64_t start, std::optional<QRect> region);

// Hides window "shot" and drops the captured frame (GUI thread).
void close_shot(fw::App& app);

// Takes the PrintScreen key for the rest of the run (first call only). When another program
// holds it, kova runs without it and `report` gets one line (the program passes standard error).
void start_shot_hotkey(fw::App& app, const std::function<void(const std::string& line)>& report);

// Gives the key back and ends the unclaimed-picture watchdogs; the exit clean-up calls it before
// the application goes away.
void stop_shot(fw::App& app);

// Wires shot_start, shot_ready, shot_image, shot_close, shot_save, shot_take, shot_done and
// preview_capture.
void wire_shot_commands(Dispatcher& dispatcher);

}  // namespace kova::shot
