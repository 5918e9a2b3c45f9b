#include "framework/json_text.hpp"

namespace fw {

namespace {

// The code unit of a "\uXXXX" escape at `at` (which points at the backslash); none when there is
// no such escape there.
std::optional<unsigned> unicode_escape(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
  unsigned unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const char c = text[i];
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    unit = unit * 16 + digit;
  }
  return unit;
}

bool is_high(unsigned unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low(unsigned unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

std::optional<std::string> replace_lone_surrogates(std::string_view text) {
  std::string out;
  bool replaced = false;
  std::size_t copied = 0;  // text before this is in out
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] != '\\') continue;
    const std::optional<unsigned> unit = unicode_escape(text, at);
    if (!unit) {
      ++at;  // any other escape is two characters ("\\" among them)
      continue;
    }
    if (is_high(*unit)) {
      const std::optional<unsigned> next = unicode_escape(text, at + 6);
      if (next && is_low(*next)) {
        at += 11;  // a whole pair
        continue;
      }
    } else if (!is_low(*unit)) {
      at += 5;
      continue;
    }
    out.append(text.substr(copied, at - copied));
    out.append("\\ufffd");
    copied = at + 6;
    replaced = true;
    at += 5;
  }
  if (!replaced) return std::nullopt;
  out.append(text.substr(copied));
  return out;
}

}  // namespace fw
