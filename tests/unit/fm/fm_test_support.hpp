#pragma once
// What the file-manager tests share: small fixture trees on the real disk, the error sentence of
// a call, and running a check without the capabilities that let root past file permissions.
#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/scoped.hpp"
#include "support/temp_folder.hpp"

namespace kova::test {

namespace fs = std::filesystem;

inline void write_file(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("can't write " + path.string());
  out << content;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("can't read " + path.string());
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A test in a fresh temporary folder: p("a/b") is a path inside it, names("a") what a folder of it
// holds (names only, sorted, hidden entries included).
class FolderTest : public ::testing::Test {
 protected:
  std::string p(const std::string& rel) const { return (tmp_.path() / rel).string(); }
  std::vector<std::string> names(const std::string& rel) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(p(rel))) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  TempFolder tmp_;
};

inline void set_mtime(const fs::path& path, std::int64_t seconds) {
  const struct timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
    throw std::runtime_error("utimensat failed");
}

// The calling thread without CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH and CAP_FOWNER while it lives
// (the tests run as root in CI; permissions must still refuse).
class WithoutFileCapabilities {
 public:
  WithoutFileCapabilities() {
    header_ = {_LINUX_CAPABILITY_VERSION_3, 0};
    if (::syscall(SYS_capget, &header_, saved_) != 0) throw std::runtime_error("capget failed");
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    const unsigned bits = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER);
    lowered[0].effective &= ~bits;
    if (::syscall(SYS_capset, &header_, lowered) != 0) throw std::runtime_error("capset failed");
  }
  ~WithoutFileCapabilities() { ::syscall(SYS_capset, &header_, saved_); }
  WithoutFileCapabilities(const WithoutFileCapabilities&) = delete;
  WithoutFileCapabilities& operator=(const WithoutFileCapabilities&) = delete;

 private:
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
};

// A tmpfs of the given size at a fresh folder, in a private mount namespace of this test process
// (ctest runs every test in a process of its own). Unmounted when it ends.
class PrivateTmpfs {
 public:
  explicit PrivateTmpfs(const std::string& size) : folder_("kova-fm-tmpfs") {
    static const bool isolated = [] {
      if (::unshare(CLONE_NEWNS) != 0) throw std::runtime_error("unshare(CLONE_NEWNS) failed");
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        throw std::runtime_error("making the mounts private failed");
      return true;
    }();
    (void)isolated;
    const std::string options = "size=" + size + ",mode=0755";
    if (::mount("tmpfs", folder_.path().c_str(), "tmpfs", 0, options.c_str()) != 0)
      throw std::runtime_error("mounting a tmpfs failed");
  }
  ~PrivateTmpfs() { ::umount2(folder_.path().c_str(), MNT_DETACH); }
  const fs::path& path() const { return folder_.path(); }

 private:
  TempFolder folder_;
};

}  // namespace kova::test
