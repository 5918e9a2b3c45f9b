#pragma once
// How the file manager reads the paths and names a page sends: final names, parents, the names
// a rename accepts, the percent-decoding of a header, and names turned into JSON text. Paths
// are the system's: "/" separates, and every other byte (a "\" too) belongs to a name.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kova::fm {

// The last part of the path when it is a plain name; none for "/", "", ".", ".." and a path
// that ends in "..". Trailing "/" and "." parts are ignored: "/a/" and "/a/." both give "a".
std::optional<std::string> final_name(std::string_view path);

// The path without its last part (trailing "/" and "." parts ignored); none for "/" and "".
// A single relative name has the empty path as its parent ("" means the working folder).
std::optional<std::string> parent_path(std::string_view path);

// folder joined with name ("" + name is name).
std::string join(std::string_view folder, std::string_view name);

// name unchanged, or none when a rename must refuse it: empty, ".", "..", holding "/" or a NUL,
// or 256 bytes or longer.
std::optional<std::string> check_file_name(std::string_view name);

// A header value decoded: "%" and two hexadecimal digits give that byte, anything else is kept
// (a lone "%" too, and "+" stays "+"); the bytes are then read as UTF-8 with every ill-formed
// sequence replaced by U+FFFD.
std::string percent_decode(std::string_view text);

// The text with every ill-formed UTF-8 sequence replaced by U+FFFD: a name as JSON carries it.
std::string valid_utf8(std::string_view text);

// Throws CommandError with the system's text for EINVAL when a path holds a NUL (which would cut
// it short).
void refuse_nul(std::string_view path);
void refuse_nul(const std::vector<std::string>& paths);

// "x-offset" read as the page sends it: an optional "+", then decimal digits only, no overflow.
std::optional<std::uint64_t> parse_offset(std::string_view text);

}  // namespace kova::fm
