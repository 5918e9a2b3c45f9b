#pragma once
// The ssh_install command.
namespace kova {
class Dispatcher;
}

namespace kova::ssh {

// ssh_install: keys (array) and config (string or null); answers the count of accepted keys.
void wire_ssh_commands(Dispatcher& dispatcher);

}  // namespace kova::ssh
