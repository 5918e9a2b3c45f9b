#pragma once
// A fresh folder under the system's temporary folder, removed with everything in it.
#include <stdlib.h>

#include <cerrno>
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
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace kova::test
