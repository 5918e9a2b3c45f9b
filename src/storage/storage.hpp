#pragma once
// The storage folder: the copies the portal page fetches from the portal, backup files in
// backups/ and working copies of repositories in repos/. Its layout, the routines that find its
// folders, and the listing of what it holds. Qt-free. Everything is read afresh at each call: the
// user may change the folder at any time.
//
//   $HOME/storage/                 storage_dir
//     backups/<name>               one file per backup (<name>.part while it downloads, written by
//                                  the engine as <name>.part.download until complete)
//     repos/<name>/                one working copy per repository
//     repos/.kova-incoming/        the staging area of repository fetches
//     repos/.kova-old/<name>/      the previous copy of a replaced repository
#include <sys/stat.h>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/json.hpp"

namespace kova::storage {

// $HOME joined with "storage" (the relative path "./storage" when HOME is unset or empty), and
// the folders inside it. They never fail and create nothing.
std::filesystem::path storage_dir();
std::filesystem::path backups_dir();
std::filesystem::path repos_dir();
std::filesystem::path incoming_dir();

// One visible entry of a folder with its own record (links not followed).
struct DirEntry {
  std::string name;
  std::filesystem::path path;
  struct stat record {};
};
// The entries of the folder whose record could be read and whose name does not begin with ".",
// in the order the file system gives them; empty when the folder can't be listed.
std::vector<DirEntry> read_dir_entries(const std::filesystem::path& folder);

// Seconds since 1970-01-01 UTC as "YYYY-MM-DDTHH:MM:SSZ" (the proleptic Gregorian calendar;
// times before 1970 are shown as 1970-01-01T00:00:00Z).
std::string format_utc(std::int64_t seconds);

// The commit a working copy's HEAD names (its .git folder: HEAD, a loose ref, packed-refs), or
// none. Nothing beneath the working copy is reached through a link, a symbolic ref is followed
// only into refs/ (no "..", no NUL), only regular files are read (never a FIFO or a device),
// and no read is without bound.
std::optional<std::string> working_copy_commit(const std::filesystem::path& working_copy);

// {backups: [{modified, name, size}], repos: [{commit, modified, name}], root}. Never fails: a
// missing or unreadable folder gives empty lists.
fw::Json storage_list();

// Makes the storage folder with its missing parents; throws CommandError "Can't create <path>:
// <error>" when that fails. Answers its path.
std::filesystem::path make_storage_dir();

}  // namespace kova::storage
