#pragma once
// Zip archives through bsdtar (GNU tar can't write zip). Qt-free; failures are CommandErrors.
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

}  // namespace kova::fm
