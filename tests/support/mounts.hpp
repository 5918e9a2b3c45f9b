#pragma once
// Mounts of a test's own: a private mount namespace for the test process, and a FUSE file system
// (bindfs) shown at a fresh folder in it.
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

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

// A FUSE file system: bindfs showing the folder `from` at a fresh folder, in this test process's
// private mount namespace. bindfs runs in the foreground as a child that dies with the test; the
// mount goes when this ends.
class BindfsMount {
 public:
  explicit BindfsMount(const fs::path& from) : folder_("kova-fm-fuse") {
    enter_private_mount_namespace();
    const dev_t before = device_of(folder_.path());
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      ::execl("/usr/bin/bindfs", "bindfs", "-f", from.c_str(), folder_.path().c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (!eventually([&] { return device_of(folder_.path()) != before || exited(); }, 30s) || exited())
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
  static dev_t device_of(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_dev : 0;
  }
  bool exited() {
    if (!done_ && ::waitpid(pid_, nullptr, WNOHANG) == pid_) done_ = true;
    return done_;
  }
  TempFolder folder_;
  pid_t pid_ = -1;
  bool done_ = false;
};

}  // namespace kova::test
