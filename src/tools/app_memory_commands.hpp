#pragma once
// The command that tells the portal how much memory kova's process tree takes.

namespace kova {
class Dispatcher;
}

namespace kova::tools {

// Wires app_memory: {bytes, processes} of tools::app_memory(), on a runtime worker.
void wire_app_memory_commands(Dispatcher& dispatcher);

}  // namespace kova::tools
