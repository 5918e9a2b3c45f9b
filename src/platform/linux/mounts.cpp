/*
 * Finds the mounts worth showing in /proc/self/mountinfo and measures a file system's space.
 * mount_table reads the whole file into parse_mount_table, which splits each line into fields,
 * decodes the kernel's octal escapes and keeps network file systems and mounts backed by a /dev/
 * device. A later line for the same mount point replaces an earlier one.
 */
#include "platform/mounts.hpp"

#include <sys/statvfs.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "platform/files.hpp"

namespace kova::platform {

namespace {

// The kernel writes some characters of a path as a backslash and three octal digits: \040 gives
// 0*64 + 4*8 + 0 = 32, a space. A backslash without three such digits after it is kept as it is.
std::string decode_octal_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size()) {
      const char a = text[i + 1], b = text[i + 2], c = text[i + 3];
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        out += static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0'));
        i += 3;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// Splits on spaces alone; a run of spaces counts as one separator, so no word is empty.
std::vector<std::string_view> split_blanks(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && line[at] == ' ') ++at;
    if (at >= line.size()) break;
    std::size_t end = line.find(' ', at);
    if (end == std::string_view::npos) end = line.size();
    out.push_back(line.substr(at, end - at));
    at = end;
  }
  return out;
}

}  // namespace

bool is_network_fs_type(std::string_view t) {
  static constexpr std::array<std::string_view, 20> kNetwork = {
      "nfs",        "nfs4",        "cifs",      "smb3",           "smbfs",       "ncpfs",      "afs",
      "ceph",       "glusterfs",   "9p",        "lustre",         "gfs2",        "ocfs2",      "davfs",
      "fuse.sshfs", "fuse.rclone", "fuse.s3fs", "fuse.glusterfs", "fuse.davfs2", "fuse.cephfs"};
  for (std::string_view n : kNetwork)
    if (t == n) return true;
  return false;
}

std::vector<MountPoint> parse_mount_table(std::string_view mountinfo) {
  std::vector<MountPoint> out;
  std::size_t at = 0;
  while (at < mountinfo.size()) {
    std::size_t end = mountinfo.find('\n', at);
    if (end == std::string_view::npos) end = mountinfo.size();
    const std::string_view line = mountinfo.substr(at, end - at);
    at = end + 1;
    // id parent major:minor root mount-point options [optional fields...] - type source super-options
    const auto fields = split_blanks(line);
    // The optional fields vary in number, so the separator is searched for after the six fixed
    // fields; 0 means none was found and the line is skipped.
    std::size_t dash = 0;
    for (std::size_t i = 6; i < fields.size(); ++i) {
      if (fields[i] == "-") {
        dash = i;
        break;
      }
    }
    if (dash == 0 || dash + 1 >= fields.size()) continue;
    const std::string root = decode_octal_escapes(fields[3]);
    const std::string type = decode_octal_escapes(fields[dash + 1]);
    const std::string source = dash + 2 < fields.size() ? decode_octal_escapes(fields[dash + 2]) : std::string();
    const bool network = is_network_fs_type(type);
    const bool block = source.rfind("/dev/", 0) == 0;
    if (!network && !block) continue;
    // A bind mount of a part of a file system may be a single file; subvolumes of btrfs are whole.
    if (!network && root != "/" && type != "btrfs") continue;
    MountPoint m{decode_octal_escapes(fields[4]), type, source, network};
    // Only the last line for a mount point stays, moved to the end of the list.
    for (auto it = out.begin(); it != out.end(); ++it) {
      if (it->path == m.path) {
        out.erase(it);
        break;
      }
    }
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<MountPoint> mount_table() {
  std::ifstream in("/proc/self/mountinfo");
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  return parse_mount_table(text.str());
}

DiskSpace disk_space(const std::string& path) {
  // A NUL would cut the path short at c_str, so it is refused as EINVAL.
  if (path.find('\0') != std::string::npos) throw OsError(EINVAL);
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) throw OsError(errno);
  // Free space counts only blocks available to unprivileged users; both counts are in
  // fragment-size units, e.g. 1000 blocks of 4096 bytes give 4096000.
  return {static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize, static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize};
}

}  // namespace kova::platform
