/*
 * Wires the ssh_install command, which installs the page's keys and config in the user's .ssh
 * folder and answers the count of accepted keys.
 */
#include "ssh/ssh_commands.hpp"

#include <optional>
#include <string>

#include "core/dispatcher.hpp"
#include "framework/args.hpp"
#include "ssh/ssh_install.hpp"

namespace kova::ssh {

void wire_ssh_commands(Dispatcher& dispatcher) {
  dispatcher.wire("ssh_install", [](fw::App&, fw::Invoke& invoke) {
    const auto keys = fw::arg<fw::Json>(invoke, "keys");
    // keys_from_json answers no keys for a non-array, so the wrong type is refused here instead.
    if (!keys.is_array())
      throw fw::InvalidArgs(invoke.command, "keys", "type must be array, but is " + std::string(keys.type_name()));
    const auto config = fw::arg<std::optional<std::string>>(invoke, "config");
    invoke.responder->resolve(ssh_install(system_ssh_environment(), keys_from_json(keys), config));
  });
}

}  // namespace kova::ssh
