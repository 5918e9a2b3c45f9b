/*
 * Writes a whole new file under a temporary name, then renames it into place, so the old contents
 * stay until the new ones are complete and synced. replace_file_atomically works on paths and
 * throws CommandError naming the user's file. OpenFolder, StagedFile and rename_no_replace work by
 * name inside one folder descriptor and report the OS error as std::system_error or a returned
 * number. A caller opens the folder, stages the file, places it, then syncs the folder; a staged
 * file that is never placed is removed when it is destroyed.
 */
#include "core/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdio.h>
#include <sys/random.h>

#include <cerrno>
#include <random>
#include <string>
#include <system_error>

#include "core/command_error.hpp"
#include "platform/os_error.hpp"

namespace kova {

namespace {

// "Couldn't write <path>: <OS text>.": the file the user knows, not the temporary one.
[[noreturn]] void fail_writing(const std::filesystem::path& path, int code) {
  throw CommandError(platform::path_error_text("Couldn't write", path.string(), code));
}

void write_all(int fd, std::string_view data, const std::filesystem::path& path) {
  // write may take fewer bytes than offered, so the loop continues from where it stopped. An
  // interrupted call is retried, and any other error throws.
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
  // The hidden template sits in the target's own folder, so the rename stays within one file
  // system: "/a/prefs.json" gives "/a/.prefs.json.XXXXXX".
  std::string temp = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  // mkostemp fills in the X's in place, so temp then holds the real name that the unlink and
  // rename use.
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
  // A failing close skips the rename. errno is saved first because the unlink may overwrite it.
  if (::close(fd) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
    const int code = errno;
    ::unlink(temp.c_str());
    fail_writing(path, code);
  }
  sync_folder(path.parent_path());
}

namespace {

// write_all for the "at" functions: answers the OS error instead of throwing a sentence.
int write_whole(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

[[noreturn]] void throw_os(int code, const std::string& what) {
  throw std::system_error(code, std::generic_category(), what);
}

// A name for a temporary file that no one can guess ahead of time.
std::string random_temp_name() {
  // sizeof counts the closing NUL, hence the minus 1 below, which gives 62 characters.
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char bytes[12];
  // A failed or short getrandom falls back to std::random_device.
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    std::random_device device;
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(device());
  }
  std::string name = ".kova-";
  for (unsigned char b : bytes) name += kAlphabet[b % (sizeof kAlphabet - 1)];
  return name + ".tmp";
}

// renameat2 with RENAME_NOREPLACE; where the file system lacks it, link and unlink (files only).
int rename_no_replace_at(int folder_fd, const std::string& from, const std::string& to) {
  if (::renameat2(folder_fd, from.c_str(), folder_fd, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // Only these errors mean the flag is unsupported; EEXIST and others are answered as they are.
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
  // linkat also fails with EEXIST when the target exists, so the fallback keeps the no-replace
  // rule.
  if (::linkat(folder_fd, from.c_str(), folder_fd, to.c_str(), 0) != 0) return errno;
  if (::unlinkat(folder_fd, from.c_str(), 0) != 0) {
    const int error = errno;
    ::unlinkat(folder_fd, to.c_str(), 0);
    return error;
  }
  return 0;
}

}  // namespace

OpenFolder::OpenFolder(const std::filesystem::path& folder) {
  fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) throw_os(errno, "couldn't open " + folder.string());
}

OpenFolder::~OpenFolder() {
  if (fd_ >= 0) ::close(fd_);
}

void OpenFolder::sync() const { ::fsync(fd_); }

StagedFile::StagedFile(const OpenFolder& folder, std::string_view bytes, mode_t mode) : folder_fd_(folder.fd()) {
  int fd = -1;
  // O_EXCL never reuses an existing entry, and O_NOFOLLOW refuses a link at that name. Only EEXIST
  // leads to a new random name, for at most 100 tries; any other error throws at once.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp_name_ = random_temp_name();
    fd = ::openat(folder_fd_, temp_name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) throw_os(errno, "couldn't create a temporary file");
  }
  if (fd < 0) throw_os(EEXIST, "couldn't create a temporary file");
  // Only the permission bits are applied, and fchmod is skipped for 0600. The first error is kept,
  // and later steps are skipped once one fails.
  int error = (mode & 07777) != 0600 && ::fchmod(fd, mode & 07777) != 0 ? errno : 0;
  if (error == 0) error = write_whole(fd, bytes);
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  // The file is always closed, but its close error counts only when nothing failed before.
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) {
    ::unlinkat(folder_fd_, temp_name_.c_str(), 0);
    throw_os(error, "couldn't write a temporary file");
  }
}

StagedFile::~StagedFile() {
  if (!placed_) ::unlinkat(folder_fd_, temp_name_.c_str(), 0);
}

int StagedFile::place(const std::string& name, bool may_replace) {
  int error = 0;
  if (may_replace) {
    error = ::renameat(folder_fd_, temp_name_.c_str(), folder_fd_, name.c_str()) == 0 ? 0 : errno;
  } else {
    error = rename_no_replace_at(folder_fd_, temp_name_, name);
  }
  // placed_ stays false after a failure, so the destructor still removes the temporary file.
  if (error == 0) placed_ = true;
  return error;
}

int rename_no_replace(const OpenFolder& folder, const std::string& from, const std::string& to) {
  return rename_no_replace_at(folder.fd(), from, to);
}

}  // namespace kova
