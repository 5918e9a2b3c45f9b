#pragma once
// The machine commands: fm_machine (the machine facts, portal pages) and machine_temps (the
// temperatures, the portal and the local pages). Both run on the blocking pool: a reading of the
// temperatures may start outside programs.
namespace kova {

class Dispatcher;

void wire_machine_commands(Dispatcher& dispatcher);

}  // namespace kova
