#pragma once
// The file manager's changes: copy and move a selection into a folder, remove a selection, give
// one entry a new name. The whole selection is checked before anything is touched, an overwrite's
// old targets too (each must be removable whole). Nothing the user had is deleted before its
// replacement is complete: a copy is made beside its target under a hidden temporary name and put
// in place last, a failed copy removes only what it made, and an old target that can't be
// removed after all is swapped back, so an overwrite happens whole or not at all. A rename never
// replaces another entry, also where the file system folds letter case.
// Qt-free; failures are CommandErrors carrying the page's sentence.
#include <string>
#include <vector>

#include "platform/files.hpp"

namespace kova::fm {

struct PlannedItem {
  std::string source;      // as the page gave it
  std::string source_dir;  // its parent ("" for the working folder)
  std::string name;        // its final name, also the target's name
  bool target_exists = false;
};

struct Plan {
  std::string dest;
  std::vector<PlannedItem> items;
};

// Checks the selection against dest: "The target folder isn't there.", "Not a whole disk.",
// "It's in that folder already.", "Not into itself.", "<name> is inside the <name> it would
// replace.", "Already there: <names>", or the system's text for a selected path that isn't there.
Plan plan_transfer(const std::vector<std::string>& paths, const std::string& dest, bool overwrite);

void copy_selection(const std::vector<std::string>& paths, const std::string& dest, bool overwrite);
void move_selection(const std::vector<std::string>& paths, const std::string& dest, bool overwrite);
void remove_selection(const std::vector<std::string>& paths);
void rename_entry(const std::string& path, const std::string& name);

// Removes a file, a link (only the link) or a folder tree; a missing path is an error. A tree
// removal never enters a link and never crosses into another mount. Throws OsError.
void remove_path(const std::string& path);
// Removes a folder tree; a folder that isn't there counts as removed. Throws OsError.
void remove_tree(const std::string& path);

// The entry name in folder, removed as remove_path does. Throws OsError.
void remove_entry(const platform::Folder& folder, const std::string& name);

// Throws the OsError that removing the entry name of parent would meet, where modes and mounts
// tell it in advance: parent, or a folder of the tree that holds entries, may not be changed by
// this user and is not the user's own to make changeable (another user's read-only folder); a
// folder can't be opened or listed; another mount lies inside. Walks as the removal does, never
// entering a link, and removes nothing.
void check_removable(const platform::Folder& parent, const std::string& name);

// Renames name in from to to_name in to (as Folder::rename). A folder of the user's own without
// write permission, which Linux won't give a new parent (its ".." entry changes), gets its
// owner's write permission for the rename, through its open handle (never through a link), and
// its mode back afterwards, whether the rename worked or not. Throws OsError.
void move_entry(const platform::Folder& from, const std::string& name, const platform::Folder& to,
                const std::string& to_name, platform::Replace replace);

// Copies the entry src_name of src (links followed, as what they lead to) to a new entry
// dst_name in dst, which must not exist. On failure what it made is removed. Throws OsError.
// Named pipes, sockets and devices are never opened: inside a folder they are left out, and a
// chosen one fails with EINVAL. With left_out, each one left out (a chosen one too, then nothing
// is made) is named there by its path from src_name.
void copy_entry(const platform::Folder& src, const std::string& src_name, const platform::Folder& dst,
                const std::string& dst_name, std::vector<std::string>* left_out = nullptr);

// A fresh hidden name for a temporary entry beside a target: ".kova-" + random + suffix.
std::string temporary_name(const std::string& suffix = ".part");

}  // namespace kova::fm
