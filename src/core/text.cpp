/*
 * Decodes UTF-8 one scalar at a time, forwards from a position or backwards from an end, and
 * builds on that to check a whole string, encode a scalar and trim Unicode white space. Trimming
 * walks in with decode_utf8 from the front and decode_utf8_before from the back, stopping at the
 * first ill-formed or non-space scalar, so it never removes bytes that don't decode.
 */
#include "core/text.hpp"

namespace kova::text {

Scalar decode_utf8(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return {lead, 1, true};
  // The lead byte gives the length: 0xC0–0xDF two bytes, 0xE0–0xEF three, 0xF0 and above four; a
  // continuation byte (0x80–0xBF) as lead gives 0, ill-formed.
  const std::size_t size = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (size == 0 || lead > 0xF4 || at + size > text.size()) return {};
  // Keeps only the lead's payload bits: for size 3, 0x7F >> 3 = 0x0F, its low four bits.
  char32_t value = lead & (0x7F >> size);
  for (std::size_t i = 1; i < size; ++i) {
    const auto next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xC0) != 0x80) return {};
    value = (value << 6) | (next & 0x3F);
  }
  // Rejects overlong forms: C0 80 decodes to 0, below 0x80, the smallest two-byte value.
  static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < kSmallest[size] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return {};
  return {value, size, true};
}

Scalar decode_utf8_before(std::string_view text, std::size_t end) {
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  const Scalar s = decode_utf8(text, start);
  // The scalar must end exactly at end, or the bytes before end belong to no whole sequence that
  // finishes there.
  if (!s.valid || start + s.length != end) return {};
  return s;
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const Scalar s = decode_utf8(text, at);
    if (!s.valid) return false;
    at += s.length;
  }
  return true;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end) {
    const Scalar s = decode_utf8(text, begin);
    if (!s.valid || !is_white_space(s.value)) break;
    begin += s.length;
  }
  while (end > begin) {
    const Scalar s = decode_utf8_before(text, end);
    if (!s.valid || !is_white_space(s.value)) break;
    end -= s.length;
  }
  return text.substr(begin, end - begin);
}

}  // namespace kova::text
