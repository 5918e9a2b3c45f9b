#pragma once
// A fresh folder under the system's temporary folder, removed with everything in it.
#include <stdlib.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace kova::test {

// Makes a fresh folder "<prefix>-XXXXXX" under the system's temporary folder (TMPDIR, else /tmp)
// and answers its path; the caller removes it.
inline std::filesystem::path make_temp_folder(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) {
    const int error = errno;
    throw std::runtime_error("cannot make a temporary folder from " + pattern + ": " + std::strerror(error) +
                             " (os error " + std::to_string(error) + ")");
  }
  return pattern;
}

class TempFolder {
 public:
  explicit TempFolder(const std::string& prefix = "kova-test") : path_(make_temp_folder(prefix)) {}
  ~TempFolder() {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (fs::remove_all(path_, ec) != static_cast<std::uintmax_t>(-1)) return;
    // Read-only folders a test left (root empties them anyway; an ordinary user must open them
    // first): every folder of the tree writable by its owner, then once more.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      std::error_code entry_ec;
      if (it->is_directory(entry_ec) && !it->is_symlink(entry_ec))
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, entry_ec);
    }
    fs::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace kova::test
