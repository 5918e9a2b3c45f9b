#pragma once
// Reading the kernel's /proc files and the words of their lines, shared by the Linux backends that
// look into processes and sockets.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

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

inline bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// The next blank-separated word of `text` from `at`, moving `at` past it; empty at the end.
inline std::string_view next_word(std::string_view text, std::size_t& at) {
  while (at < text.size() && is_blank(text[at])) ++at;
  const std::size_t start = at;
  while (at < text.size() && !is_blank(text[at])) ++at;
  return text.substr(start, at - start);
}

// The whole word as a number in `base`; none when it is empty, holds anything else or doesn't fit.
template <class T>
std::optional<T> number(std::string_view word, int base = 10) {
  T value{};
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value, base);
  if (word.empty() || ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return value;
}

}  // namespace kova::platform::linux_proc
