#pragma once
// The window "picker" and the picker's commands.
namespace kova {
class Dispatcher;
}
namespace fw {
class App;
}

namespace kova::tools {

// Hides window "picker" if it exists and drops its frame (and the cover showing it); a hand-over
// of the frame to the page still under way gives up (GUI thread).
void close_picker(fw::App& app);

// Wires picker_start, picker_frame, picker_painted, picker_at, picker_pick, picker_cancel,
// picker_recent, picker_copy, picker_clear.
void wire_picker_commands(Dispatcher& dispatcher);

}  // namespace kova::tools
