#pragma once
// The page commands connect, get_node and set_node, on the program's connector.
namespace kova {

class Dispatcher;

void wire_connect_commands(Dispatcher& dispatcher);

}  // namespace kova
