// The mixer's commands. Both wait on the sound server (a bounded time) on the runtime, never on
// the GUI thread. mixer_set arrives on the main thread and its calls run one at a time in the
// order they came: a slider dragged fast sends a call per step, and the last one must be the one
// that stays.
#include "mixer/mixer_commands.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/dispatcher.hpp"
#include "core/serial_queue.hpp"
#include "framework/args.hpp"
#include "framework/qt/app.hpp"
#include "mixer/mixer.hpp"
#include "platform/sound.hpp"

namespace kova::mixer {

void wire_mixer_commands(Dispatcher& dispatcher) {
  dispatcher.wire("mixer_state", [](fw::App&, fw::Invoke& invoke) {
    invoke.responder->resolve(mixer_state(platform::desktop_sound_server()));
  });
  auto sets = std::make_shared<SerialQueue>(SerialQueue::Pool::Ordinary);
  dispatcher.wire("mixer_set", [sets](fw::App& app, fw::Invoke& invoke) {
    auto id = fw::arg<std::optional<std::string>>(invoke, "id");
    const auto volume = fw::arg<std::optional<float>>(invoke, "volume");
    const auto muted = fw::arg<std::optional<bool>>(invoke, "muted");
    sets->post(app.runtime(), {invoke.responder, [id = std::move(id), volume, muted] {
                                 mixer_set(platform::desktop_sound_server(), id, volume, muted);
                                 return fw::Json(nullptr);
                               }});
  });
}

void stop_mixer() { platform::close_desktop_sound_server(); }

}  // namespace kova::mixer
