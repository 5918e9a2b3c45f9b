#pragma once
// Running a short-lived outside program and taking what it prints, with a time limit: a program
// that hangs is killed together with every process it started, and counts as having given nothing.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kova::platform {

struct CaptureOptions {
  std::chrono::milliseconds timeout{10000};
  // Standard output beyond this many bytes is read and dropped, so a chatty program can't fill the
  // memory; standard error is always dropped.
  std::size_t max_output = 64 * 1024;
};

// Starts the program (a path, run as it is; no shell) with the arguments in a process group of
// its own, standard input from the null device, and waits for it. Answers its standard output
// when it ends with exit code 0; none when it can't be started, ends otherwise, or is still
// running when the time is up (then its whole process group is killed and reaped).
std::optional<std::string> run_capture(const std::filesystem::path& program, const std::vector<std::string>& args,
                                       const CaptureOptions& options = {});

}  // namespace kova::platform
