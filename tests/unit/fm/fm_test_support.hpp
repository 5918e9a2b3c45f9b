#pragma once
// What the file-manager tests share: small fixture trees on the real disk, the error sentence of
// a call, and running a check without the capabilities that let root past file permissions.
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/mounts.hpp"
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

// A tmpfs of the given size at a fresh folder, in a private mount namespace of this test process.
// Unmounted when it ends.
class PrivateTmpfs {
 public:
  explicit PrivateTmpfs(const std::string& size) : folder_("kova-fm-tmpfs") {
    enter_private_mount_namespace();
    const std::string options = "size=" + size + ",mode=0755";
    if (::mount("tmpfs", folder_.path().c_str(), "tmpfs", 0, options.c_str()) != 0)
      throw std::runtime_error("mounting a tmpfs failed: " + detail::os_error_text(errno));
  }
  ~PrivateTmpfs() { ::umount2(folder_.path().c_str(), MNT_DETACH); }
  const fs::path& path() const { return folder_.path(); }

 private:
  TempFolder folder_;
};

// Runs f() on a thread of its own on which the kernel answers renameat2 with any flag by
// rename_error, as NFS and FUSE file systems without rename2 do (EINVAL), or a kernel without the
// call (ENOSYS); when link_error is not 0, linkat fails with it too (a file system without hard
// links). A seccomp filter does it, and a thread's filter ends with the thread.
template <class F>
void with_rename_flags_refused(int rename_error, int link_error, F f) {
#if defined(__x86_64__)
  constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#else
#error "the seccomp seam knows x86_64 and aarch64"
#endif
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the flags are read as the low word");
  const auto errno_answer = [](int code) -> unsigned { return SECCOMP_RET_ERRNO | (code & SECCOMP_RET_DATA); };
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat2, 0, 4),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args) + 4 * sizeof(std::uint64_t)),  // flags
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, errno_answer(rename_error)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_linkat, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, link_error ? errno_answer(link_error) : SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog filter{static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
  std::exception_ptr failure;
  std::thread([&] {
    try {
      if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) throw std::runtime_error("PR_SET_NO_NEW_PRIVS failed");
      if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) != 0)
        throw std::runtime_error("installing the seccomp filter failed");
      f();
    } catch (...) {
      failure = std::current_exception();
    }
  }).join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace kova::test
