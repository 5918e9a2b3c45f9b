#include "downloads/download_names.hpp"

#include <array>
#include <system_error>

namespace kova::downloads {

namespace fs = std::filesystem;

namespace {

unsigned char byte_at(std::string_view text, std::size_t i) {
  return i < text.size() ? static_cast<unsigned char>(text[i]) : 0;
}

// The length in bytes of the control character at i (C0, DEL, C1, or a direction control, in
// UTF-8), or 0 when there is none.
std::size_t control_at(std::string_view text, std::size_t i) {
  const unsigned char c = byte_at(text, i);
  if (c < 0x20 || c == 0x7F) return 1;
  const unsigned char c1 = byte_at(text, i + 1);
  const unsigned char c2 = byte_at(text, i + 2);
  if (c == 0xC2 && c1 >= 0x80 && c1 <= 0x9F) return 2;                  // U+0080..U+009F
  if (c == 0xD8 && c1 == 0x9C) return 2;                                // U+061C arabic letter mark
  if (c == 0xE2 && c1 == 0x80 && (c2 == 0x8E || c2 == 0x8F)) return 3;  // U+200E, U+200F
  if (c == 0xE2 && c1 == 0x80 && c2 >= 0xAA && c2 <= 0xAE) return 3;    // U+202A..U+202E
  if (c == 0xE2 && c1 == 0x81 && c2 >= 0xA6 && c2 <= 0xA9) return 3;    // U+2066..U+2069
  return 0;
}

// Where the extension begins, or npos: the last dot that does not lead the name, with ".tar"
// taken along before a compression suffix.
std::size_t extension_at(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string_view::npos;
  static constexpr std::array<std::string_view, 6> kCompressed = {".gz", ".bz2", ".xz", ".zst", ".Z", ".lz"};
  const std::string_view suffix = name.substr(dot);
  for (std::string_view c : kCompressed) {
    if (suffix != c) continue;
    constexpr std::string_view kTar = ".tar";
    if (dot > kTar.size() && name.substr(dot - kTar.size(), kTar.size()) == kTar) return dot - kTar.size();
  }
  return dot;
}

struct Parts {
  std::string_view stem, extension;
};

// The name's stem and extension. An extension longer than half the longest name is not kept
// apart: shortening keeps the name's beginning instead.
Parts split(std::string_view name) {
  const std::size_t at = extension_at(name);
  if (at == std::string_view::npos || name.size() - at > kMaxNameBytes / 2) return {name, {}};
  return {name.substr(0, at), name.substr(at)};
}

// The stem, shortened at a character boundary where needed, then the tail, in kMaxNameBytes.
std::string fit(std::string_view stem, std::string_view tail) {
  const std::size_t room = kMaxNameBytes - tail.size();
  if (stem.size() > room) {
    std::size_t end = room;
    // Back to the first byte of a UTF-8 sequence (at most three steps; other bytes are cut anywhere).
    for (std::size_t back = 0; back < 3 && end > 0 && (byte_at(stem, end) & 0xC0) == 0x80; ++back) --end;
    if ((byte_at(stem, end) & 0xC0) == 0x80) end = room;
    stem = stem.substr(0, end);
  }
  std::string out(stem);
  out += tail;
  return out;
}

// The engine takes a name of nothing but dots and white space with ".." in it for the parent
// folder and fails the download.
bool reads_as_parent(std::string_view name) {
  return name.find_first_not_of(". ") == std::string_view::npos && name.find("..") != std::string_view::npos;
}

bool entry_exists(const fs::path& path) {
  std::error_code ec;
  // A dangling link is an entry too.
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

}  // namespace

std::string in_progress_name(std::string_view name) {
  std::string out(name);
  out += name.ends_with('.') ? "download" : ".download";
  return out;
}

std::string plain_file_name(std::string_view proposed) {
  const std::size_t slash = proposed.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? proposed : proposed.substr(slash + 1);
  std::string name;
  name.reserve(last.size());
  for (std::size_t i = 0; i < last.size();) {
    if (const std::size_t length = control_at(last, i)) {
      name += '_';
      i += length;
    } else {
      name += last[i++];
    }
  }
  if (name.size() > kMaxNameBytes) {
    const Parts parts = split(name);
    name = fit(parts.stem, parts.extension);
  }
  if (name.empty() || name == "." || reads_as_parent(name)) return std::string(kFallbackName);
  return name;
}

std::string free_file_name(const fs::path& folder, const std::string& name,
                           const std::function<bool(const std::string&)>& reserved) {
  const auto taken = [&](const std::string& candidate) {
    const std::string writing = in_progress_name(candidate);
    if (reserved && (reserved(candidate) || reserved(writing))) return true;
    return entry_exists(folder / candidate) || entry_exists(folder / writing);
  };
  if (!taken(name)) return name;
  const Parts parts = split(name);
  for (unsigned long n = 1;; ++n) {
    std::string candidate = fit(parts.stem, " (" + std::to_string(n) + ")" + std::string(parts.extension));
    if (!taken(candidate)) return candidate;
  }
}

}  // namespace kova::downloads
