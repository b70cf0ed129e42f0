/*
 * Checks the UTF-8 helpers on well-formed text and on broken bytes: shortening by bytes or by
 * characters, decoding forwards and stepping backwards, character classes and lower case. Tables
 * of rows drive the shortening tests, with the row's name in the trace of a failure.
 */
#include "core/unicode.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using core::decode_utf8_at;

TEST(Unicode, BoundedTextIsCutAtACharacterAndKeepsWhatFollowsANul) {
  struct Row {
    const char* name;
    std::string text;
    std::size_t max_bytes;
    std::string expected;
  };
  // The NUL row passes its length, 6, because a string built from the bare literal would end at
  // the NUL. The literal with \xFF is split in two, as the b would otherwise be read as another
  // hex digit.
  const Row rows[] = {
      {"short text unchanged", "plain", 16, "plain"},
      {"NUL replaced, the rest kept", std::string("\0after", 6), 16, "\uFFFDafter"},
      {"bad byte replaced",
       "a\xFF"
       "b",
       16, "a\uFFFDb"},
      {"cut before a character that would not fit", "ab\u00e9cd", 3, "ab\u2026 [4 more bytes]"},
      {"cut in plain text", std::string(10, 'x'), 4, "xxxx\u2026 [6 more bytes]"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(core::bounded_text(row.text, row.max_bytes), row.expected);
  }
}

TEST(Unicode, CountsAndCutsByCharactersNeverInsideOne) {
  struct Row {
    const char* name;
    std::string text;
    std::size_t count;
    std::size_t length;
    std::string prefix;
  };
  const Row rows[] = {
      {"empty", "", 3, 0, ""},
      {"shorter than the cut", "ab", 3, 2, "ab"},
      {"plain cut", "abcdef", 3, 6, "abc"},
      {"every length of sequence", "a\u00e9\u2019\U0001F3B9z", 4, 5, "a\u00e9\u2019\U0001F3B9"},
      {"cut before a four-byte character", "ab\U0001F3B9", 2, 3, "ab"},
      {"nothing wanted", "\u00e9", 0, 1, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(core::utf8_length(row.text), row.length);
    EXPECT_EQ(core::utf8_prefix(row.text, row.count), row.prefix);
  }
}

// The four characters take 1, 2, 3 and 4 bytes, so they start at 0, 1, 3 and 6 and the text ends
// at 10.
TEST(Unicode, DecodesEveryLengthAndReadsMalformedBytesOneAtATime) {
  const std::string text = "a\u00e9\u2019\U0001F3B9";
  EXPECT_EQ(decode_utf8_at(text, 0).value, U'a');
  EXPECT_EQ(decode_utf8_at(text, 1).value, U'\u00e9');
  EXPECT_EQ(decode_utf8_at(text, 3).value, U'\u2019');
  EXPECT_EQ(decode_utf8_at(text, 6).value, U'\U0001F3B9');
  EXPECT_EQ(decode_utf8_at(text, 6).length, 4u);
  EXPECT_EQ(core::utf8_previous_start(text, 10), 6u);
  EXPECT_EQ(core::utf8_previous_start(text, 6), 3u);

  // A cut sequence, a stray continuation byte, an over-long form and an
  // encoded surrogate: each one byte of U+FFFD.
  for (const std::string bad : {"\xe2\x80", "\x80", "\xc0\xaf", "\xed\xa0\x80", "\xf5\x80\x80\x80"}) {
    const core::CodePoint point = decode_utf8_at(bad, 0);
    EXPECT_EQ(point.value, U'\uFFFD') << testing::PrintToString(bad);
    EXPECT_EQ(point.length, 1u);
  }
  // Stepping back agrees with decoding: the stray byte is a character of its own and is not joined
  // to the x.
  EXPECT_EQ(core::utf8_previous_start("x\x80", 2), 1u);
}

TEST(Unicode, ClassesAndLowerCase) {
  for (const char32_t space : {U' ', U'\t', U'\u00a0', U'\u2009', U'\u202f', U'\u3000', U'\u2028'})
    EXPECT_TRUE(core::is_unicode_space(space)) << static_cast<unsigned>(space);
  for (const char32_t word : {U'a', U'_', U'7', U'\u00e9', U'\u0436', U'\u03a3', U'\u0301', U'\u4e50'})
    EXPECT_TRUE(core::is_word_character(word)) << static_cast<unsigned>(word);
  for (const char32_t other : {U'-', U'\u2019', U'\u2014', U'\u2026', U'\u00a0', U'\u00bf', U'\U0001F3B9'})
    EXPECT_FALSE(core::is_word_character(other)) << static_cast<unsigned>(other);

  EXPECT_EQ(core::lower_unicode("Make It \u00c4RGER \u0416 \u03a3\u0391"),
            "make it \u00e4rger \u0436 \u03c3\u03b1");
  EXPECT_EQ(core::lower_unicode("A\xff\xc3Z"), "a\xff\xc3z");  // malformed bytes pass through
}

}  // namespace
