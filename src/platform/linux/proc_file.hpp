#pragma once
// Reading the kernel's /proc files, shared by the Linux backends that look into processes and sockets.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

namespace kova::platform::linux_proc {

// The whole file, read through a descriptor (/proc files report no size); none when it can't be
// opened or read, with errno telling why.
inline std::optional<std::string> read_whole(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    const int error = errno;
    ::close(fd);
    if (n < 0) {
      errno = error;
      return std::nullopt;
    }
    return text;
  }
}

}  // namespace kova::platform::linux_proc
