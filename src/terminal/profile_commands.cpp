// The terminal page's terminal_profiles command.
#include "dispatch.hpp"
#include "wt.hpp"

namespace kova {

void wire_wt_commands(Dispatcher& dispatcher) {
  dispatcher.wire("terminal_profiles",
                  [](fw::App&, fw::Invoke& invoke) { invoke.responder->resolve(wt::read_terminal_profiles()); });
}

}  // namespace kova
