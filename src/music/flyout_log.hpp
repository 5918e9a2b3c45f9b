#pragma once
// "flyout.log" in kova's logs folder: one line per failure of the flyout, the Unix time in
// seconds, a blank and the message. Appended to, never truncated; writing it never fails loudly.
#include <chrono>
#include <filesystem>
#include <string>

namespace kova::music {

// "<seconds since 1970> <message>\n"; 0 for a clock set before 1970.
std::string flyout_log_line(std::chrono::system_clock::time_point now, const std::string& message);

// Appends one line to folder/flyout.log, making the folder (and its parents) as needed. An empty
// folder, or one that can't be made or written, writes nothing.
void append_flyout_log(const std::filesystem::path& folder, const std::string& message,
                       std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace kova::music
