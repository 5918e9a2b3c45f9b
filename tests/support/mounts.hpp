#pragma once
// Mounts of a test's own: a private mount namespace for the test process, and FUSE file systems
// shown at a fresh folder in it: bindfs (another folder shown again) and fusefat (a small FAT
// image, a file system that folds letter case and has no hard links or permission bits).
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

// Moves this test process into a mount namespace of its own, once (ctest runs every test in a
// process of its own), so that what it mounts is seen by nobody else.
inline void enter_private_mount_namespace() {
  static const bool isolated = [] {
    if (::unshare(CLONE_NEWNS) != 0) throw std::runtime_error("unshare(CLONE_NEWNS) failed");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      throw std::runtime_error("making the mounts private failed");
    return true;
  }();
  (void)isolated;
}

// What a FUSE mount needs and lacks here (root, to mount in the private namespace; /dev/fuse; the
// bindfs program of the test packages), or empty: the FUSE tests fail when anything is missing.
inline std::string fuse_missing() {
  if (::geteuid() != 0) return "not root: mounting in a private namespace needs root";
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return "no usable /dev/fuse";
  if (::access("/usr/bin/bindfs", X_OK) != 0) return "no /usr/bin/bindfs (Debian's bindfs)";
  return "";
}

// The same for a FAT mount: the fusefat program and mkfs.fat of the test packages besides.
inline std::string fat_missing() {
  if (::geteuid() != 0) return "not root: mounting in a private namespace needs root";
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return "no usable /dev/fuse";
  if (::access("/usr/bin/fusefat", X_OK) != 0) return "no /usr/bin/fusefat (Debian's fusefat)";
  if (::access("/usr/sbin/mkfs.fat", X_OK) != 0) return "no /usr/sbin/mkfs.fat (Debian's dosfstools)";
  return "";
}

namespace detail {

inline dev_t device_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_dev : 0;
}

// Runs a program in a child whose output goes to log, and waits for it: its exit status.
inline int run_logged(const char* program, const std::vector<const char*>& args, const fs::path& log) {
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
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
  explicit BindfsMount(const fs::path& from) : folder_("kova-fm-fuse") {
    enter_private_mount_namespace();
    const dev_t before = detail::device_of(folder_.path());
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      ::execl("/usr/bin/bindfs", "bindfs", "-f", from.c_str(), folder_.path().c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (!eventually([&] { return detail::device_of(folder_.path()) != before || exited(); }, 30s) || exited())
      throw std::runtime_error("bindfs did not mount " + folder_.path().string());
  }
  ~BindfsMount() {
    ::umount2(folder_.path().c_str(), MNT_DETACH);
    if (!done_) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  BindfsMount(const BindfsMount&) = delete;
  BindfsMount& operator=(const BindfsMount&) = delete;
  const fs::path& path() const { return folder_.path(); }

 private:
  bool exited() {
    if (!done_ && ::waitpid(pid_, nullptr, WNOHANG) == pid_) done_ = true;
    return done_;
  }
  TempFolder folder_;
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
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      // fusefat tells every step on its output: into the log.
      const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
      }
      ::execl("/usr/bin/fusefat", "fusefat", "-f", "-s", "-o", "rw+", image.c_str(), mount_point().c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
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
