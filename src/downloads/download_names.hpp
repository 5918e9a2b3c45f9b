#pragma once
// The name an ordinary download gets in the download folder. A page or a server proposes it (a
// link's download attribute, a Content-Disposition header) and may put "../", a folder or an
// absolute path in it; the file is only ever written straight inside the download folder, under a
// name no other file there has. Qt-free.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace kova::downloads {

// The name given when nothing usable is left of the proposed one.
inline constexpr std::string_view kFallbackName = "download";

// A plain file name from the proposed one (bytes, as the file system has them): the part after
// its last "/", with each control character (C0, DEL, and C1 written in UTF-8) replaced by "_";
// kFallbackName when that is empty, "." or "..".
std::string plain_file_name(std::string_view proposed);

// The name itself when no entry of `folder` has it and `reserved` does not claim it; otherwise
// the first free "stem (n).ext" for n = 1, 2, ... The extension is the part from the name's last
// dot (not a leading one), with ".tar" before a compression suffix (".tar.gz"); a name without
// one gets " (n)" at its end. `name` must be a plain file name.
std::string free_file_name(const std::filesystem::path& folder, const std::string& name,
                           const std::function<bool(const std::string&)>& reserved);

}  // namespace kova::downloads
