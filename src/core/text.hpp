#pragma once
// Text as the program handles it: UTF-8 decoding one scalar at a time, the Unicode White_Space
// property, and trimming by it. Qt-free.
#include <cstddef>
#include <string>
#include <string_view>

namespace kova::text {

struct Scalar {
  char32_t value = 0xFFFD;
  std::size_t length = 1;  // bytes; an ill-formed sequence is one invalid unit of one byte
  bool valid = false;
};

// The scalar that starts at text[at] (at < text.size()). Overlong forms, surrogates and values
// above U+10FFFF are ill-formed: {U+FFFD, 1, false}.
Scalar decode_utf8(std::string_view text, std::size_t at);
// The scalar that ends at text[end - 1] (end > 0); ill-formed: {U+FFFD, 1, false}.
Scalar decode_utf8_before(std::string_view text, std::size_t end);
bool is_valid_utf8(std::string_view text);
void append_utf8(std::string& out, char32_t scalar);

// Unicode's White_Space property.
bool is_white_space(char32_t c);
// Without the White_Space characters at both ends.
std::string_view trim_white_space(std::string_view text);

}  // namespace kova::text
