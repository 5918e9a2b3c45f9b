#include "downloads/download_names.hpp"

#include <array>
#include <system_error>

namespace kova::downloads {

namespace fs = std::filesystem;

namespace {

bool is_c0_or_del(unsigned char c) { return c < 0x20 || c == 0x7F; }

// Where the extension begins, or npos: the last dot that does not lead the name, with ".tar"
// taken along before a compression suffix.
std::size_t extension_at(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::string::npos;
  static constexpr std::array<std::string_view, 6> kCompressed = {".gz", ".bz2", ".xz", ".zst", ".Z", ".lz"};
  const std::string_view suffix = std::string_view(name).substr(dot);
  for (std::string_view c : kCompressed) {
    if (suffix != c) continue;
    constexpr std::string_view kTar = ".tar";
    if (dot > kTar.size() && std::string_view(name).substr(dot - kTar.size(), kTar.size()) == kTar)
      return dot - kTar.size();
  }
  return dot;
}

bool entry_exists(const fs::path& path) {
  std::error_code ec;
  // A dangling link is an entry too.
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

}  // namespace

std::string plain_file_name(std::string_view proposed) {
  const std::size_t slash = proposed.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? proposed : proposed.substr(slash + 1);
  std::string name;
  name.reserve(last.size());
  for (std::size_t i = 0; i < last.size(); ++i) {
    const auto c = static_cast<unsigned char>(last[i]);
    // C1 controls are U+0080..U+009F: the bytes C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < last.size() && static_cast<unsigned char>(last[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(last[i + 1]) <= 0x9F) {
      name += '_';
      ++i;
    } else {
      name += is_c0_or_del(c) ? '_' : static_cast<char>(c);
    }
  }
  if (name.empty() || name == "." || name == "..") return std::string(kFallbackName);
  return name;
}

std::string free_file_name(const fs::path& folder, const std::string& name,
                           const std::function<bool(const std::string&)>& reserved) {
  const auto taken = [&](const std::string& candidate) {
    return (reserved && reserved(candidate)) || entry_exists(folder / candidate);
  };
  if (!taken(name)) return name;
  const std::size_t at = extension_at(name);
  const std::string stem = at == std::string::npos ? name : name.substr(0, at);
  const std::string extension = at == std::string::npos ? "" : name.substr(at);
  for (unsigned long n = 1;; ++n) {
    std::string candidate = stem + " (" + std::to_string(n) + ")" + extension;
    if (!taken(candidate)) return candidate;
  }
}

}  // namespace kova::downloads
