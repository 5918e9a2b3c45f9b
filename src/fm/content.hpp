#pragma once
// File contents between the disks and a page, and starting files. Qt-free; failures are
// CommandErrors carrying the page's sentence.
#include <cstdint>
#include <optional>
#include <string>

#include "framework/json.hpp"

namespace kova::fm {

// The largest piece read or written in one call: 8 MiB.
inline constexpr std::size_t kPieceLimit = 8u << 20;

// At most min(length, 8 MiB) bytes of a regular file from offset on.
fw::Bytes read_piece(const std::string& path, std::uint64_t offset, std::uint64_t length);

// One piece of a file: body null means the call carried JSON ("No bytes."). x_path and x_offset
// are the headers' values as they came (none when absent).
void write_piece(const fw::Bytes* body, const std::optional<std::string>& x_path,
                 const std::optional<std::string>& x_offset);

// Opens a plain file (links followed) with the desktop's default program.
void open_file(const std::string& path);

// Starts a plain file with administrator rights through pkexec and the helper program.
void run_as_admin(const std::string& path, const std::string& helper);

}  // namespace kova::fm
