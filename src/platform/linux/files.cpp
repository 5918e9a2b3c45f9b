#include "platform/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/fs.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>

#include "platform/os_error.hpp"

namespace kova::platform {

OsError::OsError(int code) : std::runtime_error(os_error_text(code)), code_(code) {}

namespace {

[[noreturn]] void fail(int code) { throw OsError(code); }
[[noreturn]] void fail_errno() { fail(errno); }

// A path or name as the system takes it: a NUL inside would cut it short, so it is refused.
const char* c_text(const std::string& text) {
  if (text.find('\0') != std::string::npos) fail(EINVAL);
  return text.c_str();
}

std::string name_text(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos || name.find('/') != std::string_view::npos ||
      name == "." || name == "..")
    fail(EINVAL);
  return std::string(name);
}

EntryKind kind_of(std::uint32_t mode) {
  if (S_ISDIR(mode)) return EntryKind::Folder;
  if (S_ISREG(mode)) return EntryKind::File;
  if (S_ISLNK(mode)) return EntryKind::Link;
  return EntryKind::Special;
}

FileRecord from_statx(const struct statx& st) {
  FileRecord r;
  r.kind = kind_of(st.stx_mode);
  r.size = st.stx_size;
  const std::int64_t s = st.stx_mtime.tv_sec;
  r.modified_ms = s * 1000 + st.stx_mtime.tv_nsec / 1000000;
  r.modified_s = s;
  r.modified_ns = st.stx_mtime.tv_nsec;
  r.accessed_s = st.stx_atime.tv_sec;
  r.accessed_ns = st.stx_atime.tv_nsec;
  r.mode = st.stx_mode & 07777;
  r.owner = st.stx_uid;
  r.id = FileId{static_cast<std::uint64_t>(makedev(st.stx_dev_major, st.stx_dev_minor)), st.stx_ino};
#ifdef STATX_MNT_ID
  if (st.stx_mask & STATX_MNT_ID) r.mount_id = st.stx_mnt_id;
#endif
#ifdef STATX_ATTR_MOUNT_ROOT
  if (st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) r.mount_root = (st.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
#endif
  return r;
}

constexpr unsigned kStatxMask = STATX_BASIC_STATS
#ifdef STATX_MNT_ID
                                | STATX_MNT_ID
#endif
    ;

int statx_at(int dirfd, const char* name, int flags, FileRecord& out) {
  struct statx st {};
  if (::statx(dirfd, name, flags | AT_STATX_SYNC_AS_STAT, kStatxMask, &st) != 0) return errno;
  out = from_statx(st);
  return 0;
}

int open_flags_read(bool follow) { return O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (follow ? 0 : O_NOFOLLOW); }

}  // namespace

Folder Folder::open(const std::string& path, bool follow) {
  const int fd = ::open(c_text(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
  if (fd < 0) fail_errno();
  return Folder(fd);
}

Folder::Folder(Folder&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
Folder& Folder::operator=(Folder&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}
Folder::~Folder() {
  if (fd_ >= 0) ::close(fd_);
}

Folder Folder::child(std::string_view name) const {
  const int fd = ::openat(fd_, name_text(name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) fail_errno();
  return Folder(fd);
}

Folder Folder::child_following(std::string_view name) const {
  const int fd = ::openat(fd_, name_text(name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) fail_errno();
  return Folder(fd);
}

FileRecord Folder::record() const { return descriptor_record(fd_); }

FileRecord Folder::entry(std::string_view name, bool follow) const {
  FileRecord r;
  if (const int e = statx_at(fd_, name_text(name).c_str(), follow ? 0 : AT_SYMLINK_NOFOLLOW, r)) fail(e);
  return r;
}

std::optional<FileRecord> Folder::try_entry(std::string_view name, bool follow) const {
  FileRecord r;
  if (statx_at(fd_, name_text(name).c_str(), follow ? 0 : AT_SYMLINK_NOFOLLOW, r) != 0) return std::nullopt;
  return r;
}

std::vector<Folder::Listed> Folder::list() const {
  // A listing of its own (a fresh descriptor), so this folder's position is never shared.
  const int fd = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) fail_errno();
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    const int e = errno;
    ::close(fd);
    fail(e);
  }
  std::vector<Listed> out;
  for (;;) {
    errno = 0;
    const dirent* d = ::readdir(dir);
    if (!d) break;  // the end, or a failed read: the list ends there
    const char* n = d->d_name;
    if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
    std::optional<EntryKind> kind;
    switch (d->d_type) {
      case DT_DIR:
        kind = EntryKind::Folder;
        break;
      case DT_REG:
        kind = EntryKind::File;
        break;
      case DT_LNK:
        kind = EntryKind::Link;
        break;
      case DT_UNKNOWN:
        break;
      default:
        kind = EntryKind::Special;
    }
    out.push_back({n, kind});
  }
  ::closedir(dir);
  return out;
}

std::vector<std::string> Folder::names() const {
  std::vector<std::string> out;
  for (Listed& e : list()) out.push_back(std::move(e.name));
  return out;
}

void Folder::make_folder(std::string_view name, std::uint32_t mode) const {
  if (::mkdirat(fd_, name_text(name).c_str(), mode) != 0) fail_errno();
}

void Folder::remove_file(std::string_view name) const {
  if (::unlinkat(fd_, name_text(name).c_str(), 0) != 0) fail_errno();
}

void Folder::remove_folder(std::string_view name) const {
  if (::unlinkat(fd_, name_text(name).c_str(), AT_REMOVEDIR) != 0) fail_errno();
}

namespace {

// The file system refuses the flags of renameat2 (NFS refuses any flag, as do FUSE file systems
// without their own rename2; ENOSYS where the call itself is missing).
bool flags_refused(int code) { return code == EINVAL || code == ENOSYS; }

// A hard link can't be made here (FUSE file systems without links, a file of another owner).
bool link_refused(int code) { return code == EPERM || code == EOPNOTSUPP || code == ENOSYS; }

// A rename that never replaces, without the flag that says so. A file (or a link, or a special
// file) gets a second name by a hard link, which fails with EEXIST when the target exists, and
// loses the old one after. A folder, or where no link can be made, gets a look at the target and
// a plain rename: an entry that appears between the two would be replaced (a folder only when
// it is empty), a window the file system leaves no way to close.
void rename_without_replacing(int from_fd, const char* from, int to_fd, const char* to) {
  FileRecord source;
  if (const int e = statx_at(from_fd, from, AT_SYMLINK_NOFOLLOW, source)) fail(e);
  if (source.kind != EntryKind::Folder) {
    if (::linkat(from_fd, from, to_fd, to, 0) == 0) {
      if (::unlinkat(from_fd, from, 0) == 0) return;
      const int e = errno;
      ::unlinkat(to_fd, to, 0);  // back as it was: only the old name
      fail(e);
    }
    if (!link_refused(errno)) fail_errno();
  }
  FileRecord target;
  const int looked = statx_at(to_fd, to, AT_SYMLINK_NOFOLLOW, target);
  if (looked == 0) fail(EEXIST);
  if (looked != ENOENT) fail(looked);
  if (::renameat(from_fd, from, to_fd, to) != 0) fail_errno();
}

}  // namespace

void Folder::rename(std::string_view name, const Folder& to, std::string_view to_name, Replace replace) const {
  const std::string from = name_text(name);
  const std::string target = name_text(to_name);
  const unsigned flags = replace == Replace::Never      ? RENAME_NOREPLACE
                         : replace == Replace::Exchange ? RENAME_EXCHANGE
                                                        : 0u;
  if (::renameat2(fd_, from.c_str(), to.fd_, target.c_str(), flags) == 0) return;
  const int e = errno;
  // An exchange the file system refuses is its caller's to handle: there is no other way to swap.
  if (replace != Replace::Never || !flags_refused(e)) fail(e);
  rename_without_replacing(fd_, from.c_str(), to.fd_, target.c_str());
}

int Folder::open_file_read(std::string_view name, bool follow) const {
  const int fd = ::openat(fd_, name_text(name).c_str(), open_flags_read(follow));
  if (fd < 0) fail_errno();
  return fd;
}

int Folder::create_file_exclusive(std::string_view name) const {
  const int fd = ::openat(fd_, name_text(name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) fail_errno();
  return fd;
}

void Folder::make_link(std::string_view name, const std::string& target) const {
  if (::symlinkat(c_text(target), fd_, name_text(name).c_str()) != 0) fail_errno();
}

std::string Folder::read_link(std::string_view name) const {
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(fd_, name_text(name).c_str(), buffer.data(), buffer.size());
    if (n < 0) fail_errno();
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return buffer;
    }
    buffer.resize(buffer.size() * 2);
  }
}

void Folder::set_mode(std::string_view name, std::uint32_t mode) const {
  if (::fchmodat(fd_, name_text(name).c_str(), mode, 0) != 0) fail_errno();
}

void Folder::check_changeable() const {
  // faccessat2 with AT_EMPTY_PATH asks about the open folder itself (Linux 5.8 and later).
  if (::faccessat(fd_, "", W_OK | X_OK, AT_EACCESS | AT_EMPTY_PATH) == 0) return;
  const int e = errno;
  if (e == EACCES || e == EPERM || e == EROFS) fail(e);
}

FileRecord path_record(const std::string& path, bool follow) {
  FileRecord r;
  if (const int e = statx_at(AT_FDCWD, c_text(path), follow ? 0 : AT_SYMLINK_NOFOLLOW, r)) fail(e);
  return r;
}

std::optional<FileRecord> try_path_record(const std::string& path, bool follow) {
  if (path.find('\0') != std::string::npos) return std::nullopt;
  FileRecord r;
  if (statx_at(AT_FDCWD, path.c_str(), follow ? 0 : AT_SYMLINK_NOFOLLOW, r) != 0) return std::nullopt;
  return r;
}

FileRecord descriptor_record(int fd) {
  FileRecord r;
  if (const int e = statx_at(fd, "", AT_EMPTY_PATH, r)) fail(e);
  return r;
}

namespace {

bool write_all(int out, const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(out, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

void copy_by_reading(int in, int out) {
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_errno();
    }
    if (n == 0) return;
    if (!write_all(out, buffer.data(), static_cast<std::size_t>(n))) fail_errno();
  }
}

}  // namespace

void copy_contents(int in, int out) {
  // The kernel's copy, until it reports the end. Where it is refused from the start (another
  // file system on older kernels, a special file system, a file of /proc that claims 0 bytes),
  // plain reading and writing takes over from where the copy stands.
  bool copied_any = false;
  for (;;) {
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n > 0) {
      copied_any = true;
      continue;
    }
    if (n == 0) {
      if (copied_any) return;
      break;  // 0 bytes at the start: either empty, or a file the kernel can't copy; read to be sure
    }
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EBADF ||
        errno == ETXTBSY) {
      if (!copied_any) break;
    }
    fail_errno();
  }
  copy_by_reading(in, out);
}

namespace {

// The file system keeps no such thing (FUSE file systems without chmod or utimens, FAT refusing
// modes it can't hold, owners it doesn't store).
bool not_kept(int code) { return code == ENOSYS || code == EOPNOTSUPP || code == EPERM; }

}  // namespace

void copy_metadata(int out, const FileRecord& from) {
  // The owner is not kept, so set-user-ID and set-group-ID are not either.
  if (::fchmod(out, from.mode & 01777) != 0 && !not_kept(errno)) fail_errno();
  const struct timespec times[2] = {{static_cast<time_t>(from.accessed_s), static_cast<long>(from.accessed_ns)},
                                    {static_cast<time_t>(from.modified_s), static_cast<long>(from.modified_ns)}};
  if (::futimens(out, times) != 0 && !not_kept(errno)) fail_errno();
}

void close_quietly(int fd) {
  if (fd >= 0) ::close(fd);
}

void close_checked(int fd) {
  if (::close(fd) != 0 && errno != EINTR) fail_errno();
}

std::string absolute_path(const std::string& path) {
  if (!path.empty() && path.front() == '/') return path;
  char buffer[PATH_MAX];
  if (!::getcwd(buffer, sizeof buffer)) fail_errno();
  std::string out = buffer;
  if (path.empty()) return out;
  if (out.back() != '/') out += '/';
  return out + path;
}

std::string real_path(const std::string& path) {
  char* resolved = ::realpath(c_text(path), nullptr);
  if (!resolved) fail_errno();
  std::string out = resolved;
  ::free(resolved);
  return out;
}

void make_folders(const std::string& path) {
  c_text(path);
  // Every level from the top down; a level that is (or becomes meanwhile) a folder is fine.
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t next = path.find('/', at);
    if (next == std::string::npos) next = path.size();
    const std::string level = path.substr(0, next);
    const std::string_view last = std::string_view(path).substr(at, next - at);
    at = next + 1;
    if (level.empty() || last.empty() || last == ".") continue;
    if (::mkdir(level.c_str(), 0777) == 0) continue;
    const int e = errno;
    struct stat st {};
    if (::stat(level.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    fail(e == EEXIST ? ENOTDIR : e);
  }
}

void raise_open_file_limit() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
      limit.rlim_cur = limit.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
  });
}

int open_regular_file(const std::string& path, bool write, bool create) {
  const int flags = (write ? O_WRONLY : O_RDONLY) | (create ? O_CREAT : 0) | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  const int fd = ::open(c_text(path), flags, 0666);
  if (fd < 0) {
    const int e = errno;
    // A FIFO without a reader, a device that refuses: what counts is that it is no plain file.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) fail(EINVAL);
    fail(e);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    fail(EINVAL);
  }
  return fd;
}

std::size_t read_at(int fd, std::uint8_t* data, std::size_t size, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, data + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_errno();
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

void write_at(int fd, const std::uint8_t* data, std::size_t size, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_errno();
    }
    done += static_cast<std::size_t>(n);
  }
}

void truncate_descriptor(int fd, std::uint64_t size) {
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) fail_errno();
}

void set_descriptor_mode(int fd, std::uint32_t mode) {
  if (::fchmod(fd, mode) != 0) fail_errno();
}

std::uint32_t current_umask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) return static_cast<std::uint32_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
  }
  return 022;
}

}  // namespace kova::platform
