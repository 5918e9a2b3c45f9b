#pragma once
// The disks: the mount points that hold real file systems, and the space on a disk.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kova::platform {

struct MountPoint {
  std::string path;     // where it is mounted, escapes decoded
  std::string fs_type;  // "ext4", "nfs4", "fuse.sshfs" ...
  std::string source;   // "/dev/sda1", "server:/export" ...
  bool network = false;
};

// The mount points of a mountinfo text (the format of /proc/self/mountinfo) that hold a block
// device or a network file system, each mount point once (the last mount over it counts), in the
// table's order. Pseudo file systems (proc, sysfs, tmpfs, cgroup ...) and bind mounts of a part of
// a file system (which may be single files) are left out. "\040" and the other octal escapes are
// decoded.
std::vector<MountPoint> parse_mount_table(std::string_view mountinfo);

// The same for this process, from /proc/self/mountinfo; nothing is looked at on the disks
// themselves (a dead network mount would hang a look). Empty when the table can't be read.
std::vector<MountPoint> mount_table();

// Whether a file system type is a network one.
bool is_network_fs_type(std::string_view fs_type);

struct DiskSpace {
  std::uint64_t free = 0;   // bytes available to the calling user
  std::uint64_t total = 0;  // bytes of the whole disk
};

// The space of the disk that holds path (any folder on it). Throws OsError.
DiskSpace disk_space(const std::string& path);

}  // namespace kova::platform
