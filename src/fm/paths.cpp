/*
 * String helpers over the paths and names a page sends; nothing here reads the file system.
 * final_name and parent_path both pass the path through trimmed first, so "/a/b/" and "/a/b/." are
 * read as "/a/b". percent_decode hands its bytes to valid_utf8, so every decoded header comes back
 * as valid UTF-8.
 */
#include "fm/paths.hpp"

#include <cerrno>
#include <cstdint>

#include "core/command_error.hpp"
#include "core/text.hpp"
#include "platform/os_error.hpp"

namespace kova::fm {

namespace {

// The path without trailing "/" and "." parts; a leading "." of a relative path stays when it is
// all there is.
std::string_view trimmed(std::string_view path) {
  // Each round strips one trailing "/" (never a lone "/"), or the "." of a trailing "/.", leaving
  // its "/" for the next round: "/a/./" becomes "/a/.", then "/a/", then "/a".
  for (;;) {
    if (path.size() > 1 && path.back() == '/') {
      path.remove_suffix(1);
      continue;
    }
    if (path.size() >= 2 && path.substr(path.size() - 2) == "/.") {
      path.remove_suffix(1);
      continue;
    }
    return path;
  }
}

}  // namespace

std::optional<std::string> final_name(std::string_view path) {
  path = trimmed(path);
  if (path.empty() || path == "/" || path == ".") return std::nullopt;
  const std::size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return std::nullopt;
  return std::string(last);
}

std::optional<std::string> parent_path(std::string_view path) {
  path = trimmed(path);
  if (path.empty() || path == "/") return std::nullopt;
  const std::size_t slash = path.rfind('/');
  // A bare name such as "a" gets "" (the working folder) as its parent; "/a" leaves an empty
  // prefix below and gets "/", while "/a//b" gets "/a".
  if (slash == std::string_view::npos) return std::string();
  std::string_view parent = path.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  if (parent.empty()) return std::string("/");
  return std::string(parent);
}

std::string join(std::string_view folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  std::string out(folder);
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

std::optional<std::string> check_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.size() >= 256) return std::nullopt;
  if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos) return std::nullopt;
  return std::string(name);
}

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape needs both digits inside the text: "%4" at the end, or "%zz", keeps its "%" as a
    // plain byte. "%41" gives 4 x 16 + 1 = 65, and i += 2 together with the loop's ++i skips both
    // digits.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    bytes += text[i];
  }
  return valid_utf8(bytes);
}

std::string valid_utf8(std::string_view text) {
  // Well-formed text is returned as it is; only ill-formed text is walked one scalar at a time,
  // with U+FFFD in place of each bad sequence.
  if (text::is_valid_utf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t at = 0; at < text.size();) {
    const text::Scalar s = text::decode_utf8(text, at);
    if (s.valid) {
      out.append(text.substr(at, s.length));
    } else {
      text::append_utf8(out, 0xFFFD);
    }
    at += s.length;
  }
  return out;
}

void refuse_nul(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) throw CommandError(platform::os_error_text(EINVAL));
}

void refuse_nul(const std::vector<std::string>& paths) {
  for (const std::string& p : paths) refuse_nul(p);
}

std::optional<std::uint64_t> parse_offset(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // value * 10 + digit fits only while value <= (UINT64_MAX - digit) / 10:
    // "18446744073709551615" is accepted, but "18446744073709551616" fails at its last digit,
    // since 1844674407370955161 > 1844674407370955160.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace kova::fm
