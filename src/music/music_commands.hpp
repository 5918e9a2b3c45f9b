#pragma once
// The media relay between the portal's player and the flyout (music_state, music_get,
// music_action, flyout_quick), the flyout's switches (flyout_state, flyout_toggle,
// set_device_share) and flyout_resize.
#include "framework/json.hpp"

namespace fw {
class App;
}

namespace kova {
class Dispatcher;
}

namespace kova::music {

// The last report of the portal's player (null before the first). Any thread.
fw::Json music_report(fw::App& app);

// Sends the switches ("flyout:state") to the flyout page; a failure is ignored. Any thread.
void emit_flyout_state(fw::App& app);

void wire_music_commands(Dispatcher& dispatcher);

}  // namespace kova::music
