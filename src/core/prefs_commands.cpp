// The two preference commands of the portal page.
#include "core/prefs_commands.hpp"

#include "core/dispatcher.hpp"
#include "core/prefs.hpp"
#include "framework/args.hpp"

namespace kova {

void wire_prefs_commands(Dispatcher& dispatcher) {
  dispatcher.wire("get_close_to_tray",
                  [](fw::App&, fw::Invoke& invoke) { invoke.responder->resolve(get_close_to_tray(Prefs::program())); });
  dispatcher.wire("set_close_to_tray", [](fw::App&, fw::Invoke& invoke) {
    const bool enabled = fw::arg<bool>(invoke, "enabled");
    set_close_to_tray(Prefs::program(), enabled);
    invoke.responder->resolve(nullptr);  // null once stored
  });
}

}  // namespace kova
