// The three commands of the stored WireGuard configuration: has_config, save_config and
// forget_config.
//
// The commands arrive on the main thread, but a credential store call can wait on the session
// bus or on the desktop's unlock prompt for as long as the user takes. So each command reads its
// arguments (and stops the tunnel) on the main thread, then hands its store call to one queue
// that runs them on the runtime's blocking pool, one at a time and in the order they came: a
// has_config sent after a save_config sees what that save stored. A save hands the text it stored
// to the connect that follows it (JustStored).
#include "tunnel/config_commands.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "core/command_error.hpp"
#include "core/dispatcher.hpp"
#include "core/serial_queue.hpp"
#include "core/states.hpp"
#include "framework/args.hpp"
#include "framework/qt/app.hpp"
#include "tunnel/wireguard_config.hpp"
#include "tunnel/wireproxy.hpp"

namespace kova {
namespace {}  // namespace

void wire_config_commands(Dispatcher& dispatcher) {
  auto queue = std::make_shared<SerialQueue>(SerialQueue::Pool::Blocking);

  dispatcher.wire("has_config", [queue](fw::App& app, fw::Invoke& invoke) {
    queue->post(app.runtime(), {invoke.responder, [] { return fw::Json(has_stored_wireguard_config()); }});
  });

  dispatcher.wire("save_config", [queue](fw::App& app, fw::Invoke& invoke) {
    auto text = fw::arg<std::string>(invoke, "text");
    // Once stored, the text is handed to the connect the setup page sends next, which then need
    // not read back what was just written; a forget that comes meanwhile cancels that.
    const std::uint64_t epoch = just_stored_config().epoch();
    queue->post(app.runtime(), {invoke.responder, [text = std::move(text), epoch]() mutable {
                                  just_stored_config().clear();
                                  store_wireguard_config(text);
                                  just_stored_config().put(std::move(text), epoch);
                                  return fw::Json(nullptr);
                                }});
  });

  dispatcher.wire("forget_config", [queue](fw::App& app, fw::Invoke& invoke) {
    // The configuration counts as gone at once, before the store has deleted it: a connect that
    // waits for its turn reads none. Then the tunnel stops: the watchdog ends and a connect under
    // way gives up.
    just_stored_config().drop();
    auto forgotten = std::make_shared<ForgetMark>();
    tunnel::stop_wireproxy(app.state<AppState>());
    queue->post(app.runtime(), {invoke.responder, [forgotten] {
                                  delete_wireguard_config();
                                  return fw::Json(nullptr);
                                }});
  });
}

}  // namespace kova
