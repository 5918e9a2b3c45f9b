#include "core/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/command_error.hpp"
#include "platform/os_error.hpp"

namespace kova {

namespace {

[[noreturn]] void fail_with_errno() { throw CommandError(platform::os_error_text(errno)); }

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_with_errno();
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void sync_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

void replace_file_atomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  std::string temp = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) fail_with_errno();
  try {
    if (mode != 0600 && ::fchmod(fd, mode) != 0) fail_with_errno();
    write_all(fd, bytes);
    if (::fsync(fd) != 0) fail_with_errno();
  } catch (...) {
    ::close(fd);
    ::unlink(temp.c_str());
    throw;
  }
  if (::close(fd) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
    const std::string sentence = platform::os_error_text(errno);
    ::unlink(temp.c_str());
    throw CommandError(sentence);
  }
  sync_folder(path.parent_path());
}

}  // namespace kova
