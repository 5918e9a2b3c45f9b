#pragma once
// Mounts of a test's own: a private mount namespace for the test process (in a user namespace of
// its own when it isn't root), and FUSE file systems shown at a fresh folder in it: bindfs
// (another folder shown again) and fusefat (a small FAT image, a file system that folds letter
// case and has no hard links or permission bits). FUSE mounts in a user namespace are allowed
// since Linux 4.18; bindfs and fusefat, as root of the namespace, mount without fusermount3.
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/eventually.hpp"
#include "support/temp_folder.hpp"

namespace kova::test {

namespace fs = std::filesystem;

namespace detail {

inline std::string os_error_text(int error) {
  return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

inline bool write_proc_file(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written;
}

// The number of threads this process runs, from /proc/self/status ("?" when unknown).
inline std::string thread_count() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Threads:", 0) == 0) return line.substr(line.find_first_not_of(" \t", 8));
  return "?";
}

// Moves this process into a user namespace of its own whose only ids are its user and group,
// as root there: it may then make a mount namespace and mount what the kernel lets a user
// namespace mount (tmpfs, bind mounts, FUSE). Answers why not, or empty.
inline std::string enter_own_user_namespace() {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWUSER) != 0) {
    const int error = errno;
    if (error == EINVAL)
      return "the test process already runs " + thread_count() +
             " threads, and only a process of one thread may enter a user namespace";
    return "the kernel gives an ordinary user no user namespace here: " + os_error_text(error) +
           " (see the sysctls user.max_user_namespaces and kernel.unprivileged_userns_clone)";
  }
  if (!write_proc_file("/proc/self/setgroups", "deny") ||
      !write_proc_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
      !write_proc_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
    return "the ids of a new user namespace could not be set: " + os_error_text(errno);
  return "";
}

}  // namespace detail

// Moves this test process into a mount namespace of its own, once (ctest runs every test in a
// process of its own), so that what it mounts is seen by nobody else. Root (of the machine, or of
// the user namespace scripts/test.sh runs the tests in) has one at once. Another user's process
// first enters a user namespace of its own in which it is root with its own ids (and no other:
// support/privileges.hpp tells the tests that need a second one); that takes a process of one
// thread, so a test enters before it starts threads. Throws the reason when it can't be had.
inline void enter_private_mount_namespace() {
  static const std::string failure = []() -> std::string {
    if (::unshare(CLONE_NEWNS) != 0) {
      const int error = errno;
      if (error != EPERM) return "unshare(CLONE_NEWNS) failed: " + detail::os_error_text(error);
      const std::string why = detail::enter_own_user_namespace();
      if (!why.empty()) return "no mount namespace of the test's own: not root, and " + why;
      if (::unshare(CLONE_NEWNS) != 0)
        return "no mount namespace of the test's own, even in a user namespace of its own: " +
               detail::os_error_text(errno) + " (a security module restricting unprivileged user namespaces?)";
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return "making the mounts private failed: " + detail::os_error_text(errno);
    return "";
  }();
  if (!failure.empty()) throw std::runtime_error(failure);
}

// Why this test process can't have a mount namespace of its own to mount in, or empty (then it
// has entered it).
inline std::string mount_namespace_missing() {
  try {
    enter_private_mount_namespace();
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

// What a FUSE mount needs and lacks here (/dev/fuse; the bindfs program of the test packages; a
// mount namespace of the test's own, entered on the way), or empty: the FUSE tests fail when
// anything is missing.
inline std::string fuse_missing() {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return "no usable /dev/fuse (the fuse3 package; the fuse module)";
  if (::access("/usr/bin/bindfs", X_OK) != 0) return "no /usr/bin/bindfs (Debian's bindfs)";
  return mount_namespace_missing();
}

// The same for a FAT mount: the fusefat program and mkfs.fat of the test packages besides.
inline std::string fat_missing() {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return "no usable /dev/fuse (the fuse3 package; the fuse module)";
  if (::access("/usr/bin/fusefat", X_OK) != 0) return "no /usr/bin/fusefat (Debian's fusefat)";
  if (::access("/usr/sbin/mkfs.fat", X_OK) != 0) return "no /usr/sbin/mkfs.fat (Debian's dosfstools)";
  return mount_namespace_missing();
}

namespace detail {

inline dev_t device_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_dev : 0;
}

// Starts a program in a child whose output goes to log (and that dies with this process when
// dies_with_parent): its process id.
inline pid_t spawn_logged(const char* program, const std::vector<const char*>& args, const fs::path& log,
                          bool dies_with_parent) {
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (dies_with_parent) ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    std::vector<char*> argv;
    for (const char* a : args) argv.push_back(const_cast<char*>(a));
    argv.push_back(nullptr);
    ::execv(program, argv.data());
    ::_exit(127);
  }
  return pid;
}

// Runs a program in a child whose output goes to log, and waits for it: its exit status.
inline int run_logged(const char* program, const std::vector<const char*>& args, const fs::path& log) {
  const pid_t pid = spawn_logged(program, args, log, false);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

// The first lines a program wrote to its log, for a failure's message.
inline std::string log_text(const fs::path& log) {
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text.substr(0, 2000);
}

}  // namespace detail

// A FUSE file system: bindfs showing the folder `from` at a fresh folder, in this test process's
// private mount namespace. bindfs runs in the foreground as a child that dies with the test; the
// mount goes when this ends.
class BindfsMount {
 public:
  explicit BindfsMount(const fs::path& from) : holder_("kova-fm-fuse"), mount_point_(holder_.path() / "mnt") {
    enter_private_mount_namespace();
    const fs::path log = holder_.path() / "log";
    fs::create_directory(mount_point_);
    const dev_t before = detail::device_of(mount_point_);
    pid_ = detail::spawn_logged("/usr/bin/bindfs", {"bindfs", "-f", from.c_str(), mount_point_.c_str()}, log, true);
    if (!eventually([&] { return detail::device_of(mount_point_) != before || exited(); }, 30s) || exited())
      throw std::runtime_error("bindfs did not mount " + mount_point_.string() + ": " + detail::log_text(log));
  }
  ~BindfsMount() {
    ::umount2(mount_point_.c_str(), MNT_DETACH);
    if (!done_) {
      ::kill(pid_, SIGCONT);
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  BindfsMount(const BindfsMount&) = delete;
  BindfsMount& operator=(const BindfsMount&) = delete;
  const fs::path& path() const { return mount_point_; }
  // A hung file system: bindfs stopped, every call that reaches it waits (until it goes on).
  void stop_answering() const { ::kill(pid_, SIGSTOP); }
  void answer_again() const { ::kill(pid_, SIGCONT); }

 private:
  bool exited() {
    if (!done_ && ::waitpid(pid_, nullptr, WNOHANG) == pid_) done_ = true;
    return done_;
  }
  TempFolder holder_;
  fs::path mount_point_;
  pid_t pid_ = -1;
  bool done_ = false;
};

// A FAT file system: a fresh image of size_kib KiB made by mkfs.fat and mounted read-write by
// fusefat at a fresh folder, in this test process's private mount namespace. Names there fold
// letter case (a.txt and A.TXT are one entry), and fusefat numbers each spelling of a name as an
// inode of its own. fusefat runs in the foreground as a child that dies with the test; the mount
// goes when this ends.
class FatMount {
 public:
  explicit FatMount(unsigned size_kib = 8192) : holder_("kova-fm-fat") {
    enter_private_mount_namespace();
    const fs::path image = holder_.path() / "fat.img";
    const fs::path log = holder_.path() / "log";
    fs::create_directory(mount_point());
    const std::string blocks = std::to_string(size_kib);
    if (detail::run_logged("/usr/sbin/mkfs.fat", {"mkfs.fat", "-C", image.c_str(), blocks.c_str()}, log) != 0)
      throw std::runtime_error("mkfs.fat failed: " + detail::log_text(log));
    const dev_t before = detail::device_of(mount_point());
    // fusefat tells every step on its output: into the log.
    pid_ = detail::spawn_logged("/usr/bin/fusefat",
                                {"fusefat", "-f", "-s", "-o", "rw+", image.c_str(), mount_point().c_str()}, log, true);
    if (!eventually([&] { return detail::device_of(mount_point()) != before || exited(); }, 30s) || exited())
      throw std::runtime_error("fusefat did not mount " + mount_point().string() + ": " + detail::log_text(log));
  }
  ~FatMount() {
    ::umount2(mount_point().c_str(), MNT_DETACH);
    if (!done_) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  FatMount(const FatMount&) = delete;
  FatMount& operator=(const FatMount&) = delete;
  fs::path path() const { return mount_point(); }

 private:
  fs::path mount_point() const { return holder_.path() / "mnt"; }
  bool exited() {
    if (!done_ && ::waitpid(pid_, nullptr, WNOHANG) == pid_) done_ = true;
    return done_;
  }
  TempFolder holder_;
  pid_t pid_ = -1;
  bool done_ = false;
};

}  // namespace kova::test
