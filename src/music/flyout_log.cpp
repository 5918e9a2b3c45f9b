/*
 * Builds one line from the clock and the message, then appends it to flyout.log with raw POSIX
 * calls. Any failing step ends the write quietly, and the caller learns nothing of it.
 */
#include "music/flyout_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <system_error>

namespace kova::music {

std::string flyout_log_line(std::chrono::system_clock::time_point now, const std::string& message) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return std::to_string(seconds < 0 ? 0 : seconds) + " " + message + "\n";
}

void append_flyout_log(const std::filesystem::path& folder, const std::string& message,
                       std::chrono::system_clock::time_point now) {
  if (folder.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);  // a failure shows when the file won't open
  // O_APPEND puts every write at the file's current end, 0600 applies only when the file is
  // created, and O_CLOEXEC keeps the descriptor out of programs started later.
  const int fd = ::open((folder / "flyout.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string line = flyout_log_line(now, message);
  std::size_t done = 0;
  // A write may take only part of the line, so the rest is sent again. EINTR retries; any other
  // error or a zero-byte write stops, and can leave a partial line.
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace kova::music
