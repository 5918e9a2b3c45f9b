#include "storage/storage_commands.hpp"

#include <optional>
#include <string>

#include "core/command_error.hpp"
#include "core/dispatcher.hpp"
#include "framework/qt/app.hpp"
#include "platform/opener.hpp"
#include "storage/storage.hpp"

namespace kova {

void wire_storage_commands(Dispatcher& dispatcher) {
  dispatcher.wire("storage_list",
                  [](fw::App&, fw::Invoke& invoke) { invoke.responder->resolve(storage::storage_list()); });
  dispatcher.wire("storage_open", [](fw::App&, fw::Invoke& invoke) {
    const std::filesystem::path folder = storage::make_storage_dir();
    if (const std::optional<std::string> error = platform::open_with_default_program(folder.string()))
      throw CommandError(*error);
    invoke.responder->resolve(nullptr);
  });
}

}  // namespace kova
