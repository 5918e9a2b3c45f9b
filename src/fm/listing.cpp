/*
 * Turns folders, trees, mount tables and disk space into JSON or byte counts for the page.
 * walk_folder and path_size walk iteratively with an explicit stack of frames. Each frame holds an
 * open Folder, its listing and a cursor, and each child is opened relative to its parent Folder,
 * so one descriptor stays open per level. Names go through valid_utf8 before reaching JSON.
 * OsErrors become CommandErrors, except in path_size, which swallows them and returns what it has
 * counted.
 */
#include "fm/listing.hpp"

#include <limits>
#include <optional>

#include "core/command_error.hpp"
#include "fm/paths.hpp"
#include "platform/files.hpp"
#include "platform/mounts.hpp"

namespace kova::fm {

using platform::EntryKind;
using platform::FileRecord;
using platform::Folder;
using platform::OsError;

namespace {

// Sticks at the maximum instead of wrapping: max - 5 plus 10 gives max.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// One {dir, rel, size} object, built in place (a walk makes one per entry).
fw::Json walk_entry(bool dir, std::string rel, std::uint64_t size) {
  // Fields are emplaced straight into the object map rather than built from an initializer list.
  fw::Json entry(fw::Json::value_t::object);
  auto& fields = entry.get_ref<fw::Json::object_t&>();
  fields.emplace("dir", dir);
  fields.emplace("rel", std::move(rel));
  fields.emplace("size", size);
  return entry;
}

// A time before 1970 counts as 0.
double modified_of(const FileRecord& r) { return r.modified_ms < 0 ? 0.0 : static_cast<double>(r.modified_ms); }

}  // namespace

fw::Json list_folder(const std::string& path) {
  refuse_nul(path);
  try {
    const Folder folder = Folder::open(path);
    fw::Json entries = fw::Json::array();
    for (const std::string& name : folder.names()) {
      const auto r = folder.try_entry(name);
      if (!r) continue;  // gone since the listing, or unreadable: left out
      const bool dir = r->kind == EntryKind::Folder;
      // Only files report a size; folders, links and other kinds show 0.
      const std::uint64_t size = r->kind == EntryKind::File ? r->size : 0;
      entries.push_back({{"dir", dir}, {"modified", modified_of(*r)}, {"name", valid_utf8(name)}, {"size", size}});
    }
    return {{"entries", std::move(entries)}};
  } catch (const OsError& e) {
    throw CommandError(e.what());
  }
}

fw::Json walk_folder(const std::string& path) {
  refuse_nul(path);
  const auto top = platform::try_path_record(path, true);
  // A missing top, or one that is not a folder once links are followed, yields an empty list
  // rather than an error.
  if (!top || top->kind != EntryKind::Folder) return fw::Json::array();
  try {
    fw::Json out = fw::Json::array();
    auto& items = out.get_ref<fw::Json::array_t&>();
    // The frame keeps its Folder open so that children are opened relative to it.
    struct Frame {
      Folder folder;
      std::vector<Folder::Listed> entries;
      std::size_t next = 0;
      std::string prefix;
    };
    std::vector<Frame> stack;
    {
      Folder root = Folder::open(path);
      auto entries = root.list();
      stack.push_back({std::move(root), std::move(entries), 0, ""});
    }
    while (!stack.empty()) {
      // frame and entry refer into stack; the push_back at the end may reallocate, so neither is
      // used after it.
      Frame& frame = stack.back();
      if (frame.next == frame.entries.size()) {
        stack.pop_back();
        continue;
      }
      const Folder::Listed& entry = frame.entries[frame.next++];
      // The listing tells folders and links apart by itself; only files need a look (their size).
      std::optional<EntryKind> kind = entry.kind;
      std::uint64_t size = 0;
      // When the listing couldn't tell the kind, or the entry is a file, it is looked up; an entry
      // that is gone meanwhile is skipped.
      if (!kind || *kind == EntryKind::File) {
        const auto r = frame.folder.try_entry(entry.name);
        if (!r) continue;
        kind = r->kind;
        size = r->size;
      }
      if (*kind != EntryKind::Folder && *kind != EntryKind::File) continue;  // links, FIFOs ...
      // Example: prefix "a/b" and name "c" give "a/b/c"; top-level entries have no prefix.
      std::string rel = frame.prefix.empty() ? valid_utf8(entry.name) : frame.prefix + "/" + valid_utf8(entry.name);
      if (*kind == EntryKind::File) {
        items.push_back(walk_entry(false, std::move(rel), size));
        continue;
      }
      // rel is copied here because it is moved into the child's frame next.
      items.push_back(walk_entry(true, rel, 0));
      // A child that can't be opened or listed throws, which fails the whole walk.
      Folder child = frame.folder.child(entry.name);
      auto entries = child.list();
      stack.push_back({std::move(child), std::move(entries), 0, std::move(rel)});
    }
    return out;
  } catch (const OsError& e) {
    throw CommandError(e.what());
  }
}

std::uint64_t path_size(const std::string& path) {
  // Looked up without following a link, so a link at the top is neither file nor folder and counts
  // 0.
  const auto top = platform::try_path_record(path, false);
  if (!top) return 0;
  if (top->kind == EntryKind::File) return top->size;
  if (top->kind != EntryKind::Folder) return 0;
  std::uint64_t total = 0;
  try {
    struct Frame {
      Folder folder;
      std::vector<Folder::Listed> entries;
      std::size_t next = 0;
    };
    std::vector<Frame> stack;
    {
      Folder root = Folder::open(path, false);
      auto entries = root.list();
      stack.push_back({std::move(root), std::move(entries), 0});
    }
    while (!stack.empty()) {
      Frame& frame = stack.back();
      if (frame.next == frame.entries.size()) {
        stack.pop_back();
        continue;
      }
      const Folder::Listed& entry = frame.entries[frame.next++];
      std::optional<EntryKind> kind = entry.kind;
      if (!kind || *kind == EntryKind::File) {
        const auto r = frame.folder.try_entry(entry.name);
        if (!r) continue;
        kind = r->kind;
        if (*kind == EntryKind::File) total = saturating_add(total, r->size);
      }
      if (*kind != EntryKind::Folder) continue;
      // Unlike walk_folder, a failing child only drops its own subtree from the total.
      try {
        Folder child = frame.folder.child(entry.name);
        auto entries = child.list();
        stack.push_back({std::move(child), std::move(entries), 0});
      } catch (const OsError&) {
        // unreadable, or swapped for a link meanwhile: counts 0
      }
    }
  } catch (const OsError&) {
    // the top folder can't be listed: 0, or what was counted
  }
  return total;
}

std::vector<Place> list_places(const std::string& home) {
  std::vector<Place> out;
  // Order: home first when known, then "/", then every other mount in table order.
  if (!home.empty()) out.push_back({"home", "Home", home});
  out.push_back({"/", "/", "/"});
  for (const platform::MountPoint& m : platform::mount_table()) {
    if (m.path == "/") continue;
    const auto name = final_name(m.path);
    // The label is the mount's final name, or the whole path when it has none.
    out.push_back({m.path, valid_utf8(name ? *name : m.path), m.path});
  }
  // id and path are made valid UTF-8 here, after the labels were built.
  for (Place& p : out) {
    p.id = valid_utf8(p.id);
    p.path = valid_utf8(p.path);
  }
  return out;
}

fw::Json places_json(const std::vector<Place>& places) {
  fw::Json out = fw::Json::array();
  for (const Place& p : places) out.push_back({{"id", p.id}, {"label", p.label}, {"path", p.path}});
  return out;
}

fw::Json disk_usage(const std::string& path) {
  refuse_nul(path);
  try {
    const platform::DiskSpace space = platform::disk_space(path);
    return {{"free", space.free}, {"total", space.total}};
  } catch (const OsError& e) {
    throw CommandError(e.what());
  }
}

void make_folder(const std::string& path) {
  refuse_nul(path);
  // Any existing entry, with links followed, is refused before any folder is made.
  if (platform::try_path_record(path, true)) throw CommandError("It's there already.");
  try {
    platform::make_folders(path);
  } catch (const OsError& e) {
    throw CommandError(e.what());
  }
}

}  // namespace kova::fm
