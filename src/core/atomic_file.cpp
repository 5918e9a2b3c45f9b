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

// "Couldn't write <path>: <OS text>.": the file the user knows, not the temporary one.
[[noreturn]] void fail_writing(const std::filesystem::path& path, int code) {
  throw CommandError(platform::path_error_text("Couldn't write", path.string(), code));
}

void write_all(int fd, std::string_view data, const std::filesystem::path& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_writing(path, errno);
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
  if (fd < 0) fail_writing(path, errno);
  try {
    if (mode != 0600 && ::fchmod(fd, mode) != 0) fail_writing(path, errno);
    write_all(fd, bytes, path);
    if (::fsync(fd) != 0) fail_writing(path, errno);
  } catch (...) {
    ::close(fd);
    ::unlink(temp.c_str());
    throw;
  }
  if (::close(fd) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
    const int code = errno;
    ::unlink(temp.c_str());
    fail_writing(path, code);
  }
  sync_folder(path.parent_path());
}

}  // namespace kova
