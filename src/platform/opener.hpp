#pragma once
// Opens an address or a file with the user's default program (the desktop's xdg-open).
#include <optional>
#include <string>

namespace kova::platform {

// Starts the opener with the target as its one argument (never through a shell) and returns at
// once; the opener's own exit is collected in the background. Answers the error text when the
// opener can't be started. A target that could be read as an option is refused. The opener
// starts clean: it keeps only standard input, output and error of kova's descriptors, every
// signal has its default action and none is blocked, so the program it hands the target to
// behaves as if the desktop had started it.
std::optional<std::string> open_with_default_program(const std::string& target);

}  // namespace kova::platform
