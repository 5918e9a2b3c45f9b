#pragma once
// The name an ordinary download gets in the download folder. A page or a server proposes it (a
// link's download attribute, a Content-Disposition header) and may put "../", a folder or an
// absolute path in it; the file is only ever written straight inside the download folder, under a
// name no other file there has. Qt-free.
//
// The engine writes a download under its in-progress name (below) and renames it to its name
// once it has finished: both are the download's, and neither may belong to anything else.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace kova::downloads {

// The name given when nothing usable is left of the proposed one.
inline constexpr std::string_view kFallbackName = "download";

// The longest name a download gets, in bytes: its in-progress form adds up to 9 bytes
// (".download"), and a file system's names hold at most 255.
inline constexpr std::size_t kMaxNameBytes = 255 - 9;

// The name the engine writes a download under until it finishes: the name and ".download", the
// dot left out when the name ends with one ("a." is written as "a.download").
std::string in_progress_name(std::string_view name);

// A plain file name from the proposed one (bytes, as the file system has them): the part after
// its last "/", with each control character (C0, DEL, C1 written in UTF-8) and each Unicode
// direction control (U+061C, U+200E, U+200F, U+202A-U+202E, U+2066-U+2069, which can make a
// name read as another) replaced by "_"; shortened to kMaxNameBytes at a character boundary,
// keeping its extension; kFallbackName when that is empty or the engine would read it as a
// parent folder (nothing but dots and spaces, with ".." among them: "..", "...", ".. ").
std::string plain_file_name(std::string_view proposed);

// The name itself when it is free in `folder`; otherwise the first free "stem (n).ext" for n = 1,
// 2, ..., its stem shortened so that it fits in kMaxNameBytes. A name is free when neither it nor
// its in-progress name is an entry of `folder` (a dangling link counts) or is `reserved` (the
// names running downloads write: their names and in-progress names). The extension is the part
// from the name's last dot (not a leading one), with ".tar" before a compression suffix
// (".tar.gz"); a name without one gets " (n)" at its end. `name` must be a plain file name.
std::string free_file_name(const std::filesystem::path& folder, const std::string& name,
                           const std::function<bool(const std::string&)>& reserved);

}  // namespace kova::downloads
