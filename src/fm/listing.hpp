#pragma once
// The file manager's looks at the disks: the entries of a folder, every entry below one, the
// size of a tree, the places to start from, the space of a disk, and making a folder. Qt-free;
// every failure is a CommandError carrying the sentence the page gets.
#include <string>
#include <vector>

#include "framework/json.hpp"

namespace kova::fm {

// {"entries": [{dir, modified, name, size}, ...]} in the file system's order.
fw::Json list_folder(const std::string& path);
// [{dir, rel, size}, ...]: depth first, every folder before what it holds; links left out.
fw::Json walk_folder(const std::string& path);
// The bytes of a file, or of every file below a folder (links count 0); 0 when unreadable.
std::uint64_t path_size(const std::string& path);

struct Place {
  std::string id;
  std::string label;
  std::string path;
};
// The home folder (when there is one), "/" and the real mount points, each once. Looks at no
// disk: it reads only the system's table of mounts.
std::vector<Place> list_places(const std::string& home);
fw::Json places_json(const std::vector<Place>& places);

// {"free", "total"} of the disk that holds path.
fw::Json disk_usage(const std::string& path);

// Makes the folder and its missing parents; "It's there already." when the path exists.
void make_folder(const std::string& path);

}  // namespace kova::fm
