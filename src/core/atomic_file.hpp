#pragma once
// Replacing a file so that a reader, or a crash, never meets half of it: the new content is
// written whole to a temporary file in the same folder, synced, renamed over the old name, and
// the folder is synced. Qt-free.
//
// The pieces below do the same inside one open folder, for callers that need a step between
// writing the new file and placing it (setting the old one aside under a backup name).
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace kova {

// Replaces (or creates) path with bytes; the new file has the given mode (0600 unless asked).
// On failure the old file is left as it was, the temporary file is removed, and CommandError
// carries the system's error text.
void replace_file_atomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0600);

// fsync of a folder, so a rename in it lasts; a folder that can't be synced is left as it is.
void sync_folder(const std::filesystem::path& folder);

// Work on the entries of one open folder by name (an "at" folder): the folder may be reached
// through a link, the names in it never are.
class OpenFolder {
 public:
  // Opens the folder; throws std::system_error with the OS error.
  explicit OpenFolder(const std::filesystem::path& folder);
  ~OpenFolder();
  OpenFolder(const OpenFolder&) = delete;
  OpenFolder& operator=(const OpenFolder&) = delete;

  int fd() const { return fd_; }
  // fsync of the folder, so that renames in it last; a failure is ignored.
  void sync() const;

 private:
  int fd_ = -1;
};

// A complete new file waiting under a temporary name in a folder until it is placed. It is
// created exclusively with mode 0600 (a secret is never readable by others, not even for a
// moment), filled, given its mode and synced; until it is placed, destroying it removes it.
class StagedFile {
 public:
  // Throws std::system_error with the OS error; nothing is left behind then.
  StagedFile(const OpenFolder& folder, std::string_view bytes, mode_t mode);
  ~StagedFile();
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  // Renames the file to name in its folder. Without may_replace, an existing entry of that name
  // makes it fail with EEXIST. Answers 0 or the OS error; on success the file is no longer
  // removed when this object ends.
  int place(const std::string& name, bool may_replace);

 private:
  int folder_fd_;
  std::string temp_name_;
  bool placed_ = false;
};

// Renames from to to in the folder without ever replacing an entry named to: answers 0, EEXIST
// when to exists, or another OS error. Where the file system has no such rename, a hard link and
// an unlink do the same for files.
int rename_no_replace(const OpenFolder& folder, const std::string& from, const std::string& to);

}  // namespace kova
