#pragma once
// The terminal_profiles command.
namespace kova {

class Dispatcher;

void wire_profile_commands(Dispatcher& dispatcher);

}  // namespace kova
