#pragma once
// Showing a file in the desktop's file manager: the ShowItems call of the freedesktop FileManager1
// interface on the session bus, which opens the file's folder with the file selected.
#include <filesystem>
#include <string>

namespace kova::platform {

inline constexpr const char* kFileManagerName = "org.freedesktop.FileManager1";

// A file URI of an absolute path: "file://" and the path with every byte but the unreserved
// characters and "/" percent-encoded (upper-case hexadecimal).
std::string file_uri(const std::filesystem::path& absolute);

// Asks the file manager to show the file, when the bus name has an owner or can be activated.
// The request is sent without waiting for its reply. Answers false when no file manager takes
// that name or the session bus can't be reached, so the caller can open the folder instead.
// Waits for the bus's answers to the two questions: never call it on the GUI thread.
bool show_in_file_manager(const std::filesystem::path& file);

}  // namespace kova::platform
