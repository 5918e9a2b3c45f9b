// The terminal page's terminal_profiles command.
#include "terminal/profile_commands.hpp"

#include "core/dispatcher.hpp"
#include "terminal/profiles.hpp"

namespace kova {

// Each call reads the environment and the settings file afresh and answers the whole profile
// document.
void wire_profile_commands(Dispatcher& dispatcher) {
  dispatcher.wire("terminal_profiles",
                  [](fw::App&, fw::Invoke& invoke) { invoke.responder->resolve(wt::read_terminal_profiles()); });
}

}  // namespace kova
