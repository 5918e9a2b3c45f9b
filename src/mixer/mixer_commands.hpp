#pragma once
// The mixer's commands, mixer_state and mixer_set, on the desktop's sound server.
namespace kova {
class Dispatcher;
}

namespace kova::mixer {

void wire_mixer_commands(Dispatcher& dispatcher);
// Exit clean-up: closes the connection to the sound server and stops its thread.
void stop_mixer();

}  // namespace kova::mixer
