#pragma once
// The page commands has_config, save_config and forget_config; their store calls run off the
// main thread, one after the other.
namespace kova {

class Dispatcher;

void wire_config_commands(Dispatcher& dispatcher);

}  // namespace kova
