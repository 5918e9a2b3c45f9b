// The one UTF-8 decoder and White_Space table of the program.
#include <gtest/gtest.h>

#include <string>

#include "core/text.hpp"

namespace kova::text {
namespace {

// Every case is a single sequence decoded from offset 0. A broken one yields U+FFFD with length 1,
// so a caller that advances by length starts again at the very next byte. Because each case holds
// only that one sequence, is_valid_utf8 on the whole string must agree with the scalar's verdict.
TEST(Text, DecodingTakesWellFormedScalarsAndOneByteOfAnythingElse) {
  struct Case {
    std::string bytes;
    char32_t value;
    std::size_t length;
    bool valid;
  };
  const Case cases[] = {
      {"a", U'a', 1, true},
      {"\xC3\xA9", U'\u00E9', 2, true},
      {"\xE2\x80\xA8", U'\u2028', 3, true},
      {"\xF0\x9F\x98\x80", U'\U0001F600', 4, true},
      {"\xC0\xAF", 0xFFFD, 1, false},          // overlong "/"
      {"\xE0\x80\xAF", 0xFFFD, 1, false},      // overlong, three bytes
      {"\xED\xA0\x80", 0xFFFD, 1, false},      // a surrogate
      {"\xF4\x90\x80\x80", 0xFFFD, 1, false},  // above U+10FFFF
      {"\xE2\x82", 0xFFFD, 1, false},          // cut off
      {"\x80", 0xFFFD, 1, false},              // a lone continuation byte
      {"\xC3(", 0xFFFD, 1, false},             // a lead byte without its continuation
  };
  for (const Case& c : cases) {
    const Scalar s = decode_utf8(c.bytes, 0);
    EXPECT_EQ(s.value, c.value) << c.bytes;
    EXPECT_EQ(s.length, c.length) << c.bytes;
    EXPECT_EQ(s.valid, c.valid) << c.bytes;
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
  }
  // decode_utf8_before reads the scalar that ends at the given offset. For "x" plus a four-byte
  // scalar (size 5), it steps back over three continuation bytes to the lead at index 1. In
  // "a\x80" the continuation byte has no lead, so the result is invalid.
  const std::string two = "x\xF0\x9F\x98\x80";
  EXPECT_EQ(decode_utf8_before(two, two.size()).value, U'\U0001F600');
  EXPECT_FALSE(decode_utf8_before("a\x80", 2).valid);

  // One scalar of each encoded length (1, 2, 3 and 4 bytes) is appended to out in turn.
  std::string out;
  for (char32_t c : {U'a', U'\u00E9', U'\u3000', U'\U0001F600'}) append_utf8(out, c);
  EXPECT_EQ(out, "a\xC3\xA9\xE3\x80\x80\xF0\x9F\x98\x80");
}

// Trimming follows the White_Space set rather than ASCII blanks: U+3000, U+2028 and U+0085 are
// removed, U+200B is kept, and a byte that fails to decode stops the trim at that end.
TEST(Text, TrimmingTakesWhiteSpaceOffBothEndsOnly) {
  EXPECT_EQ(trim_white_space("\u3000\u2028 a b \t\u0085"), "a b");
  EXPECT_EQ(trim_white_space(" \u200b "), "\u200b") << "a zero-width space is no white space";
  EXPECT_EQ(trim_white_space("\u00A0\u1680\u205F"), "");
  EXPECT_EQ(trim_white_space(" \xFF "), "\xFF") << "a broken byte stays, and stops the trim";
  // U+000B counts as White_Space, while U+180E does not.
  EXPECT_TRUE(is_white_space(U'\u000B'));
  EXPECT_FALSE(is_white_space(U'\u180E'));
}

}  // namespace
}  // namespace kova::text
