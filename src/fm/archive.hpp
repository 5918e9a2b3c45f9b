#pragma once
// Zip archives through bsdtar (GNU tar can't write zip), and gzip-compressed tar archives unpacked.
// Qt-free; failures are CommandErrors.
#include <string>
#include <vector>

namespace kova::fm {

// The program run for archives, by name.
inline constexpr const char* kTarProgram = "bsdtar";

// Runs tar with the arguments; "tar: " and the start error or its trimmed standard error on
// failure. without_device_nodes: it runs without the capability to make device nodes.
void run_tar(const std::vector<std::string>& args, bool without_device_nodes = false);

// Packs the selection into a new zip archive; an existing archive is never replaced. The archive
// is written under a temporary name beside it and put in place last.
void pack(const std::vector<std::string>& paths, const std::string& archive);

// Unpacks a regular archive file into dest (made with its parents when missing). Nothing lands
// outside dest, through a link, or with an owner, set-user-ID bits or device nodes.
void unpack(const std::string& archive, const std::string& dest);

// What a file that is not a gzip-compressed tar archive is refused with.
inline constexpr const char* kNotGzipTar = "Not a gzip-compressed tar archive.";

// Unpacks a gzip-compressed tar archive as unpack does, and nothing else: tar reads whatever
// format and compression it recognises, so the file is refused with kNotGzipTar unless it is
// gzip and its first block, decompressed here, is a tar header whose name no other format or
// compression claims.
void unpack_gzip_tar(const std::string& archive, const std::string& dest);

}  // namespace kova::fm
