#pragma once
// Opens a file with the program the desktop has as its default for the file's type (the
// desktop's MIME associations and application entries, as the desktop's own opener reads them).
#include <optional>
#include <string>

namespace kova::platform {

// Starts the default program on the file and returns at once (nothing waits for the program);
// the program is started directly, never through a shell. Answers the desktop's error text
// when there is no default program or it can't be started.
std::optional<std::string> open_file_with_default_program(const std::string& path);

}  // namespace kova::platform
