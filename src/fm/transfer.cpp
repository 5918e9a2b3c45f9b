#include "fm/transfer.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <random>

#include "core/command_error.hpp"
#include "fm/paths.hpp"

namespace kova::fm {

using platform::EntryKind;
using platform::FileId;
using platform::FileRecord;
using platform::Folder;
using platform::OsError;
using platform::Replace;

namespace {

[[noreturn]] void fail_os(const OsError& e) { throw CommandError(e.what()); }

// The folder a relative parent means.
std::string folder_text(const std::string& dir) { return dir.empty() ? std::string(".") : dir; }

// The identities of a folder and every folder above it, following the real path up to "/".
std::vector<FileId> ancestry(const std::string& folder) {
  std::vector<FileId> out;
  std::string at = platform::real_path(folder_text(folder));
  for (;;) {
    if (const auto r = platform::try_path_record(at, true)) out.push_back(r->id);
    if (at == "/") break;
    const auto up = parent_path(at);
    if (!up || up->empty()) break;
    at = *up;
  }
  return out;
}

bool contains(const std::vector<FileId>& ids, const FileId& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Where a selected path lies: its folder and its name. A path that ends in ".." (or is ".") is
// first resolved to the folder it means. "Not a whole disk." for a root and for a mount point.
struct Entry {
  std::string dir;
  std::string name;
};

Entry locate(const std::string& path) {
  if (!parent_path(path)) throw CommandError("Not a whole disk.");
  Entry entry;
  if (const auto name = final_name(path)) {
    entry = {*parent_path(path), *name};
  } else {
    std::string real;
    try {
      real = platform::real_path(path);
    } catch (const OsError& e) {
      fail_os(e);
    }
    const auto real_name = final_name(real);
    if (!real_name) throw CommandError("Not a whole disk.");
    entry = {*parent_path(real), *real_name};
  }
  return entry;
}

FileRecord own_record(const Entry& e) {
  try {
    return platform::path_record(join(e.dir, e.name), false);
  } catch (const OsError& err) {
    fail_os(err);
  }
}

void refuse_mount_point(const FileRecord& r) {
  if (r.kind == EntryKind::Folder && r.mount_root) throw CommandError("Not a whole disk.");
}

// ---- removal ----

bool gone(int code) { return code == ENOENT; }

// What keeps a folder from being emptied is its own missing write (or search) permission, the
// read-only mark of a folder here: a folder the user owns gets both for its owner before it is
// emptied. It is reached through its open handle, so never through a link; a failure is left to
// the removal to report.
void allow_emptying(const Folder& folder, const FileRecord& r) {
  if (r.owner != ::geteuid() || (r.mode & 0300) == 0300) return;
  try {
    platform::set_descriptor_mode(folder.fd(), r.mode | 0300);
  } catch (const OsError&) {
  }
}

void remove_folder_tree(const Folder& parent, const std::string& name) {
  struct Frame {
    Folder folder;
    std::string name;  // its name in the folder below it on the stack (or in parent)
    std::vector<Folder::Listed> names;
    std::size_t next = 0;
    std::uint64_t mount = 0;
  };
  std::vector<Frame> stack;
  {
    Folder top = parent.child(name);
    const FileRecord r = top.record();
    allow_emptying(top, r);
    auto names = top.list();
    stack.push_back({std::move(top), name, std::move(names), 0, r.mount_id});
  }
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next == frame.names.size()) {
      const std::string done = frame.name;
      stack.pop_back();
      const Folder& holder = stack.empty() ? parent : stack.back().folder;
      try {
        holder.remove_folder(done);
      } catch (const OsError& e) {
        if (!gone(e.code())) throw;
      }
      continue;
    }
    const std::string entry = frame.names[frame.next].name;
    const auto hint = frame.names[frame.next++].kind;
    if (hint && *hint != EntryKind::Folder) {
      // What the listing calls a file, a link or a special file goes at once, as the entry itself.
      try {
        frame.folder.remove_file(entry);
        continue;
      } catch (const OsError& e) {
        if (gone(e.code())) continue;
        if (e.code() != EISDIR && e.code() != EPERM) throw;
        // a folder meanwhile: looked at below
      }
    }
    const auto r = frame.folder.try_entry(entry);
    if (!r) continue;
    if (r->kind != EntryKind::Folder) {
      try {
        frame.folder.remove_file(entry);
      } catch (const OsError& e) {
        if (!gone(e.code())) throw;
      }
      continue;
    }
    if (r->mount_root || (frame.mount && r->mount_id && r->mount_id != frame.mount)) {
      // Another mount: never entered. Removing the mount point fails (busy) and says so.
      frame.folder.remove_folder(entry);
      continue;
    }
    std::optional<Folder> child;
    try {
      child.emplace(frame.folder.child(entry));
    } catch (const OsError& e) {
      if (e.code() == ELOOP || e.code() == ENOTDIR) {
        // Swapped for a link or a file since it was looked at: that alone goes.
        frame.folder.remove_file(entry);
        continue;
      }
      if (gone(e.code())) continue;
      throw;
    }
    const FileRecord opened = child->record();
    if (opened.id != r->id) continue;
    allow_emptying(*child, opened);
    auto names = child->list();
    const std::uint64_t mount = frame.mount;
    stack.push_back({std::move(*child), entry, std::move(names), 0, mount});
  }
}

}  // namespace

void remove_entry(const Folder& folder, const std::string& name) {
  const FileRecord r = folder.entry(name, false);
  if (r.kind == EntryKind::Folder) {
    remove_folder_tree(folder, name);
  } else {
    folder.remove_file(name);
  }
}

void remove_path(const std::string& path) {
  const auto name = final_name(path);
  const auto dir = parent_path(path);
  if (!name || !dir) throw OsError(EINVAL);
  const Folder folder = Folder::open(folder_text(*dir));
  remove_entry(folder, *name);
}

void remove_tree(const std::string& path) {
  try {
    remove_path(path);
  } catch (const OsError& e) {
    if (!gone(e.code()) && e.code() != ENOTDIR) throw;
  }
}

void check_removable(const Folder& parent, const std::string& name) {
  parent.check_changeable();
  const FileRecord top = parent.entry(name, false);
  if (top.kind != EntryKind::Folder) return;
  if (top.mount_root) throw OsError(EBUSY);
  // The removal's own walk, one open folder per level, with nothing removed.
  struct Frame {
    Folder folder;
    std::vector<Folder::Listed> names;
    std::size_t next = 0;
  };
  std::vector<Frame> stack;
  const auto enter = [&](Folder folder) {
    const FileRecord r = folder.record();
    auto names = folder.list();
    // A folder of the user's own is made changeable by the removal; another's must be so.
    if (!names.empty() && r.owner != ::geteuid()) folder.check_changeable();
    stack.push_back({std::move(folder), std::move(names), 0});
  };
  enter(parent.child(name));
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next == frame.names.size()) {
      stack.pop_back();
      continue;
    }
    const Folder::Listed& listed = frame.names[frame.next++];
    if (listed.kind && *listed.kind != EntryKind::Folder) continue;
    const auto r = frame.folder.try_entry(listed.name);
    if (!r || r->kind != EntryKind::Folder) continue;
    if (r->mount_root || (top.mount_id && r->mount_id && r->mount_id != top.mount_id)) throw OsError(EBUSY);
    std::optional<Folder> child;
    try {
      child.emplace(frame.folder.child(listed.name));
    } catch (const OsError& e) {
      if (gone(e.code()) || e.code() == ELOOP || e.code() == ENOTDIR) continue;  // changed meanwhile
      throw;
    }
    enter(std::move(*child));
  }
}

void move_entry(const Folder& from, const std::string& name, const Folder& to, const std::string& to_name,
                Replace replace) {
  // Linux lets a folder change parent only with write permission on it (for its ".." entry).
  std::optional<Folder> lent;
  std::uint32_t mode = 0;
  if (from.record().id != to.record().id) {
    const auto r = from.try_entry(name);
    if (r && r->kind == EntryKind::Folder && r->owner == ::geteuid() && (r->mode & 0200) == 0) {
      try {
        Folder folder = from.child(name);
        const FileRecord opened = folder.record();
        if (opened.id == r->id) {
          platform::set_descriptor_mode(folder.fd(), opened.mode | 0200);
          mode = opened.mode;
          lent.emplace(std::move(folder));
        }
      } catch (const OsError&) {
        // left to the rename to report
      }
    }
  }
  const auto give_back = [&] {
    if (!lent) return;
    try {
      platform::set_descriptor_mode(lent->fd(), mode);
    } catch (const OsError&) {
    }
  };
  try {
    from.rename(name, to, to_name, replace);
  } catch (...) {
    give_back();
    throw;
  }
  give_back();
}

// ---- copying ----

std::string temporary_name(const std::string& suffix) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = ".kova-";
  std::uint64_t v = random();
  for (int i = 0; i < 16; ++i, v >>= 4) out += kHex[v & 15];
  return out + suffix;
}

namespace {

// One regular file: made exclusively (0600) and given its mode and times last. A failure removes
// the partial file.
void copy_file(const Folder& src, const std::string& src_name, const Folder& dst, const std::string& dst_name) {
  const int in = src.open_file_read(src_name, true);
  int out = -1;
  try {
    const FileRecord r = platform::descriptor_record(in);
    if (r.kind != EntryKind::File) throw OsError(EINVAL);  // swapped since it was looked at
    out = dst.create_file_exclusive(dst_name);
    try {
      platform::copy_contents(in, out);
      platform::copy_metadata(out, r);
      const int o = out;
      out = -1;
      platform::close_checked(o);
    } catch (...) {
      platform::close_quietly(out);
      try {
        dst.remove_file(dst_name);
      } catch (const OsError&) {
      }
      throw;
    }
  } catch (...) {
    platform::close_quietly(in);
    throw;
  }
  platform::close_quietly(in);
}

void copy_folder_tree(const Folder& src, const std::string& src_name, const Folder& dst, const std::string& dst_name,
                      std::vector<std::string>* left_out) {
  struct Frame {
    Folder from;
    Folder to;
    FileRecord record;
    std::vector<std::string> names;
    std::size_t next = 0;
    std::string path;  // from src_name down
  };
  std::vector<Frame> stack;
  std::vector<FileId> visited;  // the source folders being copied, and the copy's own top
  {
    Folder from = src.child_following(src_name);
    const FileRecord r = from.record();
    dst.make_folder(dst_name, 0700);
    Folder to = dst.child(dst_name);
    visited.push_back(to.record().id);
    visited.push_back(r.id);
    auto names = from.names();
    stack.push_back({std::move(from), std::move(to), r, std::move(names), 0, src_name});
  }
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next == frame.names.size()) {
      platform::copy_metadata(frame.to.fd(), frame.record);
      visited.erase(std::find(visited.begin() + 1, visited.end(), frame.record.id));
      stack.pop_back();
      continue;
    }
    const std::string name = frame.names[frame.next++];
    const FileRecord own = frame.from.entry(name, false);
    // Links are copied as what they lead to.
    const FileRecord r = own.kind == EntryKind::Link ? frame.from.entry(name, true) : own;
    if (r.kind == EntryKind::File) {
      copy_file(frame.from, name, frame.to, name);
    } else if (r.kind == EntryKind::Folder) {
      Folder from = own.kind == EntryKind::Link ? frame.from.child_following(name) : frame.from.child(name);
      const FileRecord fr = from.record();
      frame.to.make_folder(name, 0700);
      if (contains(visited, fr.id)) {
        // A link back into what is being copied: an empty folder, not a copy without end.
        platform::copy_metadata(frame.to.child(name).fd(), fr);
        continue;
      }
      Folder to = frame.to.child(name);
      auto names = from.names();
      visited.push_back(fr.id);
      stack.push_back({std::move(from), std::move(to), fr, std::move(names), 0, frame.path + "/" + name});
    } else if (left_out) {
      // FIFOs, sockets and devices are never opened: left out.
      left_out->push_back(frame.path + "/" + name);
    }
  }
}

}  // namespace

void copy_entry(const Folder& src, const std::string& src_name, const Folder& dst, const std::string& dst_name,
                std::vector<std::string>* left_out) {
  const FileRecord r = src.entry(src_name, true);
  if (r.kind == EntryKind::File) {
    copy_file(src, src_name, dst, dst_name);
  } else if (r.kind == EntryKind::Folder) {
    try {
      copy_folder_tree(src, src_name, dst, dst_name, left_out);
    } catch (...) {
      try {
        remove_entry(dst, dst_name);
      } catch (const OsError&) {
      }
      throw;
    }
  } else if (left_out) {
    left_out->push_back(src_name);
  } else {
    throw OsError(EINVAL);
  }
}

namespace {

// Where the old target waits for its removal once the new entry is in its place: exchanged, at
// the temporary entry's name; else under a name of its own, aside.
struct Swapped {
  std::string old;
  bool exchanged = false;
};

// Puts the finished temporary entry in place of name, and answers where the old target now
// waits, if there was one. With overwrite an existing target is swapped out in one step; without,
// an entry that appeared meanwhile is never replaced. On failure the target is as it was and the
// temporary entry is still there.
std::optional<Swapped> swap_in(const Folder& dst, const std::string& temp, const std::string& name, bool overwrite) {
  try {
    dst.rename(temp, dst, name, Replace::Never);
    return std::nullopt;
  } catch (const OsError& e) {
    if (e.code() == EEXIST && !overwrite) throw CommandError("Already there: " + valid_utf8(name));
    if (e.code() != EEXIST) throw;
  }
  try {
    dst.rename(temp, dst, name, Replace::Exchange);
    return Swapped{temp, true};
  } catch (const OsError& e) {
    if (e.code() != EINVAL && e.code() != ENOSYS && e.code() != EOPNOTSUPP) throw;
  }
  // No exchange on this file system: the old entry steps aside under a name of its own first.
  const std::string aside = temporary_name(".old");
  dst.rename(name, dst, aside, Replace::Never);
  try {
    dst.rename(temp, dst, name, Replace::Never);
  } catch (...) {
    try {
      dst.rename(aside, dst, name, Replace::Never);
    } catch (const OsError&) {
    }
    throw;
  }
  return Swapped{aside, false};
}

// Takes the swap back: the new entry at temp again, the old target at name.
void undo_swap(const Folder& dst, const std::string& temp, const std::string& name, const Swapped& swapped) {
  try {
    if (swapped.exchanged) {
      dst.rename(temp, dst, name, Replace::Exchange);
    } else {
      dst.rename(name, dst, temp, Replace::Never);
      dst.rename(swapped.old, dst, name, Replace::Never);
    }
  } catch (const OsError&) {
  }
}

// Puts the finished temporary entry in place of name and removes the target it replaces. Either
// all of it happens, or the answer is the failure and the temporary entry still holds the new
// one: a target that can't be removed is swapped back first (what its removal had taken before
// it failed stays gone; check_removable, beforehand, keeps that to what no mode foretells).
void put_in_place(const Folder& dst, const std::string& temp, const std::string& name, bool overwrite) {
  const std::optional<Swapped> swapped = swap_in(dst, temp, name, overwrite);
  if (!swapped) return;
  try {
    remove_entry(dst, swapped->old);
  } catch (const OsError& e) {
    if (gone(e.code()) && !dst.try_entry(swapped->old)) return;
    undo_swap(dst, temp, name, *swapped);
    throw;
  }
}

void discard(const Folder& dst, const std::string& temp) {
  try {
    remove_entry(dst, temp);
  } catch (const OsError&) {
  }
}

void copy_into(const Folder& src, const std::string& name, const Folder& dst, bool overwrite) {
  const std::string temp = temporary_name();
  copy_entry(src, name, dst, temp);
  try {
    put_in_place(dst, temp, name, overwrite);
  } catch (...) {
    discard(dst, temp);
    throw;
  }
}

// Two records on different mounts, where a rename between them fails (EXDEV).
bool other_mounts(const FileRecord& a, const FileRecord& b) {
  return a.mount_id && b.mount_id ? a.mount_id != b.mount_id : a.id.device != b.id.device;
}

// What would stop an overwrite half-way (an old target that can't be removed whole), or a move
// to another disk after its copy (a source that can't be removed), is refused before anything is
// touched.
void check_removals(const Plan& plan, bool overwrite, bool moving) {
  const Folder dst = Folder::open(plan.dest);
  const FileRecord dest_record = dst.record();
  for (const PlannedItem& item : plan.items) {
    if (overwrite && item.target_exists && dst.try_entry(item.name)) check_removable(dst, item.name);
    if (!moving) continue;
    const Folder src = Folder::open(folder_text(item.source_dir));
    const auto source = src.try_entry(item.name);
    if (source && other_mounts(*source, dest_record)) check_removable(src, item.name);
  }
}

std::string join_names(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

}  // namespace

Plan plan_transfer(const std::vector<std::string>& paths, const std::string& dest, bool overwrite) {
  refuse_nul(paths);
  refuse_nul(dest);
  const auto dest_record = platform::try_path_record(dest, true);
  if (!dest_record || dest_record->kind != EntryKind::Folder) throw CommandError("The target folder isn't there.");
  Plan plan{dest, {}};
  std::vector<std::string> clashes;
  try {
    const std::vector<FileId> dest_line = ancestry(dest);
    for (const std::string& path : paths) {
      const auto name = final_name(path);
      if (!name) throw CommandError("Not a whole disk.");
      const Entry entry{*parent_path(path), *name};
      const FileRecord source = own_record(entry);
      refuse_mount_point(source);
      const auto dir_record = platform::path_record(folder_text(entry.dir), true);
      if (dir_record.id == dest_record->id) throw CommandError("It's in that folder already.");
      if (contains(dest_line, source.id)) throw CommandError("Not into itself.");
      const auto target = platform::try_path_record(join(dest, *name), false);
      if (target && target->kind == EntryKind::Folder && contains(ancestry(entry.dir), target->id)) {
        const std::string n = valid_utf8(*name);
        throw CommandError(n + " is inside the " + n + " it would replace.");
      }
      if (target) clashes.push_back(valid_utf8(*name));
      plan.items.push_back({path, entry.dir, *name, target.has_value()});
    }
  } catch (const OsError& e) {
    fail_os(e);
  }
  if (!overwrite && !clashes.empty()) throw CommandError("Already there: " + join_names(clashes));
  return plan;
}

void copy_selection(const std::vector<std::string>& paths, const std::string& dest, bool overwrite) {
  const Plan plan = plan_transfer(paths, dest, overwrite);
  if (plan.items.empty()) return;
  try {
    check_removals(plan, overwrite, false);
    const Folder dst = Folder::open(dest);
    for (const PlannedItem& item : plan.items) {
      const Folder src = Folder::open(folder_text(item.source_dir));
      copy_into(src, item.name, dst, overwrite);
    }
  } catch (const OsError& e) {
    fail_os(e);
  }
}

void move_selection(const std::vector<std::string>& paths, const std::string& dest, bool overwrite) {
  const Plan plan = plan_transfer(paths, dest, overwrite);
  if (plan.items.empty()) return;
  try {
    check_removals(plan, overwrite, true);
    const Folder dst = Folder::open(dest);
    for (const PlannedItem& item : plan.items) {
      const Folder src = Folder::open(folder_text(item.source_dir));
      try {
        move_entry(src, item.name, dst, item.name, Replace::Never);
        continue;
      } catch (const OsError& e) {
        if (e.code() == EEXIST && !overwrite) throw CommandError("Already there: " + valid_utf8(item.name));
        if (e.code() != EEXIST && e.code() != EXDEV) throw;
      }
      // The target exists (and may be replaced), or the source is on another disk: the source
      // goes beside the target under a temporary name first (by a rename on one disk, by a copy
      // across disks), then takes the target's place.
      const std::string temp = temporary_name();
      bool copied = false;
      try {
        move_entry(src, item.name, dst, temp, Replace::Never);
      } catch (const OsError& e) {
        if (e.code() != EXDEV) throw;
        std::vector<std::string> left_out;
        copy_entry(src, item.name, dst, temp, &left_out);
        if (!left_out.empty()) {
          // The source goes once its copy is whole: what can't be copied stops the move here.
          discard(dst, temp);
          throw CommandError("Not moved: " + valid_utf8(left_out.front()) +
                             " is a named pipe, socket or device, which can't be copied to another disk.");
        }
        copied = true;
      }
      try {
        put_in_place(dst, temp, item.name, overwrite);
      } catch (...) {
        if (copied) {
          discard(dst, temp);
        } else {
          try {
            move_entry(dst, temp, src, item.name, Replace::Never);  // the source goes back where it was
          } catch (const OsError&) {
          }
        }
        throw;
      }
      if (copied) remove_entry(src, item.name);
    }
  } catch (const OsError& e) {
    fail_os(e);
  }
}

}  // namespace kova::fm

namespace kova::fm {

void remove_selection(const std::vector<std::string>& paths) {
  refuse_nul(paths);
  // Every path is checked before anything goes.
  std::vector<Entry> entries;
  for (const std::string& path : paths) {
    const Entry entry = locate(path);
    refuse_mount_point(own_record(entry));
    entries.push_back(entry);
  }
  for (const Entry& entry : entries) {
    try {
      const Folder folder = Folder::open(folder_text(entry.dir));
      remove_entry(folder, entry.name);
    } catch (const OsError& e) {
      fail_os(e);
    }
  }
}

namespace {

// The name with ASCII letters in lower case: every file system that folds letter case folds these.
std::string folded(std::string_view name) {
  std::string out(name);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Whether name, an existing entry of folder with the record target, is the entry source_name
// (of the record source) itself, under another spelling where the file system folds letter case.
// Each spelling is matched to the listed entry it reaches: the one listed under it; else the one
// entry of its file (a file with another entry here too, a hard link, is matched to none); else,
// where each spelling gets an inode number of its own (FUSE file systems without numbers of
// their own, fusefat), the one listed name it folds to. Only when both reach the same entry is the
// rename a change of spelling; anything else (another file, another entry of the same file, an
// entry none is matched to) is another entry.
bool same_entry(const Folder& folder, const std::string& source_name, const FileRecord& source, const std::string& name,
                const FileRecord& target) {
  if (name == source_name) return true;
  const std::vector<std::string> listed = folder.names();
  if (std::find(listed.begin(), listed.end(), name) != listed.end()) return false;
  std::vector<std::optional<FileId>> ids;
  for (const std::string& entry : listed) {
    const auto r = folder.try_entry(entry);
    ids.push_back(r ? std::optional<FileId>(r->id) : std::nullopt);
  }
  const auto reached = [&](const std::string& spelling, const FileId& id) -> std::optional<std::size_t> {
    const auto at = std::find(listed.begin(), listed.end(), spelling);
    if (at != listed.end()) return static_cast<std::size_t>(at - listed.begin());
    std::vector<std::size_t> by_id, by_name;
    for (std::size_t i = 0; i < listed.size(); ++i) {
      if (ids[i] == id) by_id.push_back(i);
      if (folded(listed[i]) == folded(spelling)) by_name.push_back(i);
    }
    const std::vector<std::size_t>& found = by_id.empty() ? by_name : by_id;
    return found.size() == 1 ? std::optional<std::size_t>(found.front()) : std::nullopt;
  };
  const auto from = reached(source_name, source.id);
  const auto to = reached(name, target.id);
  return from && to && *from == *to;
}

}  // namespace

void rename_entry(const std::string& path, const std::string& name) {
  refuse_nul(path);
  const Entry entry = locate(path);
  if (!check_file_name(name)) throw CommandError("Not a file name.");
  try {
    const FileRecord source = own_record(entry);
    refuse_mount_point(source);
    const Folder folder = Folder::open(folder_text(entry.dir));
    const auto target = folder.try_entry(name);
    Replace replace = Replace::Never;
    if (target) {
      if (!same_entry(folder, entry.name, source, name, *target)) throw CommandError(name + " is there already.");
      replace = Replace::Allowed;
    }
    try {
      folder.rename(entry.name, folder, name, replace);
    } catch (const OsError& e) {
      if (e.code() == EEXIST) throw CommandError(name + " is there already.");
      throw;
    }
  } catch (const OsError& e) {
    fail_os(e);
  }
}

}  // namespace kova::fm
