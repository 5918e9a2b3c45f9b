/*
 * Turns raw clipboard bytes into UTF-8 text pages can take, and extracts local paths from a
 * text/uri-list. Both routes end in lenient_utf8, which copies valid sequences byte for byte and
 * puts one U+FFFD for each invalid unit the decoder reports; uri_list_paths first filters, trims
 * and percent-decodes each line.
 */
#include "tools/clipboard.hpp"

#include "core/text.hpp"

namespace kova::tools {

namespace {

// An encoded surrogate (ED A0..BF 80..BF): one unit for the decoder, so it becomes one U+FFFD.
bool encoded_surrogate(std::string_view s, std::size_t at) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  return at + 2 < s.size() && byte(at) == 0xED && byte(at + 1) >= 0xA0 && byte(at + 1) <= 0xBF &&
         (byte(at + 2) & 0xC0) == 0x80;
}

std::string lenient_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t at = 0;
  while (at < s.size()) {
    if (encoded_surrogate(s, at)) {
      text::append_utf8(out, 0xFFFD);
      at += 3;
      continue;
    }
    const text::Scalar scalar = text::decode_utf8(s, at);
    if (scalar.valid)
      out.append(s.substr(at, scalar.length));
    else
      text::append_utf8(out, 0xFFFD);
    at += scalar.length;
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// ASCII-only folding: bytes outside A–Z compare exactly, so non-ASCII host names must match byte
// for byte.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::string clipboard_text(std::string_view bytes) {
  const std::size_t nul = bytes.find('\0');
  return lenient_utf8(nul == std::string_view::npos ? bytes : bytes.substr(0, nul));
}

std::vector<std::string> uri_list_paths(std::string_view list, std::string_view own_host) {
  std::vector<std::string> paths;
  while (!list.empty()) {
    const std::size_t end = list.find('\n');
    std::string_view line = list.substr(0, end);
    // The last line needs no trailing newline; once the tail is empty the loop ends.
    list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty() || line.front() == '#') continue;
    // The scheme compares without case, so "FILE:" is accepted; "file:/tmp/x", with no authority,
    // goes straight to the path check.
    if (line.size() < 5 || !equal_ignoring_case(line.substr(0, 5), "file:")) continue;
    std::string_view rest = line.substr(5);
    if (rest.substr(0, 2) == "//") {
      rest.remove_prefix(2);
      const std::size_t slash = rest.find('/');
      if (slash == std::string_view::npos) continue;
      const std::string_view host = rest.substr(0, slash);
      if (!host.empty() && !equal_ignoring_case(host, "localhost") && !(own_host.size() && host == own_host)) continue;
      rest = rest.substr(slash);
    }
    if (rest.empty() || rest.front() != '/') continue;
    const std::size_t query = rest.find_first_of("?#");
    if (query != std::string_view::npos) rest = rest.substr(0, query);
    std::string path;
    bool bad = false;
    for (std::size_t i = 0; i < rest.size(); ++i) {
      if (rest[i] == '%') {
        const int hi = i + 2 < rest.size() ? hex_value(rest[i + 1]) : -1;
        const int lo = i + 2 < rest.size() ? hex_value(rest[i + 2]) : -1;
        if (hi < 0 || lo < 0) {
          bad = true;
          break;
        }
        path.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
      } else {
        path.push_back(rest[i]);
      }
    }
    // A path holding a decoded NUL (from "%00") is dropped, not cut.
    if (bad || path.find('\0') != std::string::npos) continue;
    paths.push_back(lenient_utf8(path));
  }
  return paths;
}

}  // namespace kova::tools
