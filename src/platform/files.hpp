#pragma once
// Files and folders reached through open folder handles: every name is looked up in a folder
// that is already open, so a folder swapped for a link between two steps is never followed, and
// trees of any depth (longer than the system's path limit) can be walked. Links are judged as
// links: nothing here follows one unless the call says so.
//
// Every failure throws OsError, whose what() is the system's error text for its code.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kova::platform {

// An operating-system failure: code is the system's error number; what() is os_error_text(code).
class OsError : public std::runtime_error {
 public:
  explicit OsError(int code);
  int code() const { return code_; }

 private:
  int code_;
};

enum class EntryKind { Folder, File, Link, Special };  // Special: FIFO, socket, device

// Which file a record is of: its device and inode.
struct FileId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const FileId&, const FileId&) = default;
};

struct FileRecord {
  EntryKind kind = EntryKind::Special;
  std::uint64_t size = 0;        // bytes (a link: the length of what it holds)
  std::int64_t modified_ms = 0;  // milliseconds since 1970; negative before 1970
  std::int64_t modified_s = 0;   // the same time: seconds and nanoseconds
  std::int64_t modified_ns = 0;
  std::int64_t accessed_s = 0;
  std::int64_t accessed_ns = 0;
  std::uint32_t mode = 0;   // the permission bits with set-user-ID, set-group-ID, sticky
  std::uint32_t owner = 0;  // the owner's user id
  FileId id;
  std::uint64_t mount_id = 0;  // the mount it lies on (0 when the system doesn't say)
  bool mount_root = false;     // the root of a mount (a mount point)
};

enum class Replace { Never, Exchange, Allowed };

// A folder held open by its descriptor. Move-only.
class Folder {
 public:
  // Opens the folder at path. follow: a link as the last part of the path is followed (earlier
  // parts always are).
  static Folder open(const std::string& path, bool follow = true);

  Folder(Folder&& other) noexcept;
  Folder& operator=(Folder&& other) noexcept;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder();

  // The folder called name in this one; a link there is not followed (it fails).
  Folder child(std::string_view name) const;
  // The same, following a link there.
  Folder child_following(std::string_view name) const;

  // This folder's own record.
  FileRecord record() const;
  // The record of an entry: its own (a link as a link), or what it leads to.
  FileRecord entry(std::string_view name, bool follow = false) const;
  std::optional<FileRecord> try_entry(std::string_view name, bool follow = false) const;

  // The names in the folder, "." and ".." left out, in the order the file system gives them.
  // Opening the listing may fail (OsError); a read that fails part-way ends the list there.
  std::vector<std::string> names() const;
  // The same with the kind the listing itself tells, where it does (no look at the entry).
  struct Listed {
    std::string name;
    std::optional<EntryKind> kind;
  };
  std::vector<Listed> list() const;

  void make_folder(std::string_view name, std::uint32_t mode) const;
  // Removes a file or a link (never a folder) / an empty folder.
  void remove_file(std::string_view name) const;
  void remove_folder(std::string_view name) const;
  // Renames name here to to_name in to. Never: fails with EEXIST when to_name exists;
  // Exchange: swaps two existing entries; Allowed: replaces a file there. Where the file system
  // refuses the flag of Never (NFS, many FUSE file systems), a file moves by a hard link and an
  // unlink, and a folder (or a file where no link can be made) after a look at the target; an
  // Exchange refused so fails with EINVAL or ENOSYS for its caller to handle.
  void rename(std::string_view name, const Folder& to, std::string_view to_name, Replace replace) const;

  // Opens a file for reading (O_NONBLOCK, so a FIFO never blocks); follow: a link is followed.
  int open_file_read(std::string_view name, bool follow) const;
  // Makes a new file exclusively with mode 0600, open for writing.
  int create_file_exclusive(std::string_view name) const;
  // A symbolic link name holding target.
  void make_link(std::string_view name, const std::string& target) const;
  std::string read_link(std::string_view name) const;
  void set_mode(std::string_view name, std::uint32_t mode) const;

  // Throws OsError (EACCES, EROFS) when this thread may not add or remove entries in this folder:
  // its write and search permission as the system judges them for the effective user, access
  // lists included. Where the system can't tell, nothing is thrown.
  void check_changeable() const;

  int fd() const { return fd_; }

 private:
  explicit Folder(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// A path's record without a held folder: the last part's own record (follow false) or what it
// leads to.
FileRecord path_record(const std::string& path, bool follow);
std::optional<FileRecord> try_path_record(const std::string& path, bool follow);

// The record of an open file.
FileRecord descriptor_record(int fd);

// Copies the whole content of in (from its start to its end, however long it turns out to be)
// to out, with the kernel's copy where it is allowed and read/write where it is refused.
void copy_contents(int in, int out);
// Gives out the permission bits and the modification and access times of the record.
void copy_metadata(int out, const FileRecord& from);

// Closes a descriptor (ignoring a failure) / closes it and reports a failure.
void close_quietly(int fd);
void close_checked(int fd);

// The path made absolute against the working folder, without resolving links ("." and ".."
// stay as written).
std::string absolute_path(const std::string& path);
// The path with every link resolved (the path must exist).
std::string real_path(const std::string& path);

// Creates the folder and every missing parent (mode 0777 less the umask); an existing folder
// is fine, anything else at a level fails with its error.
void make_folders(const std::string& path);

// Raises the limit of open descriptors to its hard maximum, once: deep trees hold one folder
// open per level.
void raise_open_file_limit();

// Opens a regular file by path (links followed) without ever blocking on a FIFO or device:
// anything but a regular file fails with EINVAL. write: opened for writing; create: made (mode
// 0666 less the umask) when missing.
int open_regular_file(const std::string& path, bool write, bool create);

// pread / pwrite until done (a read stops early at the end of the file). Throw OsError.
std::size_t read_at(int fd, std::uint8_t* data, std::size_t size, std::uint64_t offset);
void write_at(int fd, const std::uint8_t* data, std::size_t size, std::uint64_t offset);
void truncate_descriptor(int fd, std::uint64_t size);
void set_descriptor_mode(int fd, std::uint32_t mode);

// The process's umask, read without changing it.
std::uint32_t current_umask();

}  // namespace kova::platform
