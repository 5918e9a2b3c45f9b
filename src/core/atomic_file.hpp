#pragma once
// Replacing a file so that a reader, or a crash, never meets half of it: the new content is
// written whole to a temporary file in the same folder, synced, renamed over the old name, and
// the folder is synced. Qt-free.
#include <sys/types.h>

#include <filesystem>
#include <string_view>

namespace kova {

// Replaces (or creates) path with bytes; the new file has the given mode (0600 unless asked).
// On failure the old file is left as it was, the temporary file is removed, and CommandError
// carries the system's error text.
void replace_file_atomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0600);

// fsync of a folder, so a rename in it lasts; a folder that can't be synced is left as it is.
void sync_folder(const std::filesystem::path& folder);

}  // namespace kova
