// app_memory: its arm is a task, so /proc is read on a runtime worker, never on the GUI thread.
#include "tools/app_memory_commands.hpp"

#include "core/dispatcher.hpp"
#include "framework/json.hpp"
#include "tools/app_memory.hpp"

namespace kova::tools {

void wire_app_memory_commands(Dispatcher& dispatcher) {
  dispatcher.wire("app_memory", [](fw::App&, fw::Invoke& invoke) {
    const TreeMemory memory = app_memory();
    invoke.responder->resolve(fw::Json{{"bytes", memory.bytes}, {"processes", memory.processes}});
  });
}

}  // namespace kova::tools
