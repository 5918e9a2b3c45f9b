// The mixer's commands. Both run as tasks on the runtime: each waits on the sound server (a
// bounded time), never on the GUI thread.
#include "mixer/mixer_commands.hpp"

#include "core/dispatcher.hpp"
#include "framework/args.hpp"
#include "mixer/mixer.hpp"
#include "platform/sound.hpp"

namespace kova::mixer {

void wire_mixer_commands(Dispatcher& dispatcher) {
  dispatcher.wire("mixer_state", [](fw::App&, fw::Invoke& invoke) {
    invoke.responder->resolve(mixer_state(platform::desktop_sound_server()));
  });
  dispatcher.wire("mixer_set", [](fw::App&, fw::Invoke& invoke) {
    const auto id = fw::arg<std::optional<std::string>>(invoke, "id");
    const auto volume = fw::arg<std::optional<float>>(invoke, "volume");
    const auto muted = fw::arg<std::optional<bool>>(invoke, "muted");
    mixer_set(platform::desktop_sound_server(), id, volume, muted);
    invoke.responder->resolve(nullptr);
  });
}

void stop_mixer() { platform::close_desktop_sound_server(); }

}  // namespace kova::mixer
