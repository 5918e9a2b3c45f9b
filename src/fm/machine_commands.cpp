/*
 * Registers the two machine commands with the dispatcher: fm_machine answers with the machine
 * facts read from the system's sources, using the process-wide sampler; machine_temps answers with
 * the cached temperatures.
 */
#include "fm/machine_commands.hpp"

#include "core/dispatcher.hpp"
#include "fm/machine.hpp"
#include "fm/temperatures.hpp"
#include "framework/qt/app.hpp"

namespace kova {

void wire_machine_commands(Dispatcher& dispatcher) {
  dispatcher.wire("fm_machine", [](fw::App&, fw::Invoke& invoke) {
    invoke.responder->resolve(fm::machine_info(fm::system_machine_sources(), fm::process_cpu_sampler()));
  });
  dispatcher.wire("machine_temps",
                  [](fw::App&, fw::Invoke& invoke) { invoke.responder->resolve(fm::machine_temps_cached()); });
}

}  // namespace kova
