/*
 * Pins down the text and environment helpers: trimming and lowercasing, strict parsing of unsigned
 * whole numbers, environment lookups that tell unset from empty, and the shape of generated UUIDs.
 */
#include "core/env.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/uuid.hpp"

namespace core {
namespace {

TEST(Text, TrimAndNormalize) {
  EXPECT_EQ(trim("  a b \t\n"), "a b");
  EXPECT_EQ(trim(" \t "), "");
  EXPECT_EQ(normalized("  OpenAI "), "openai");
}

TEST(Text, WholeNumbers) {
  struct Case {
    const char* text;
    std::optional<unsigned long long> expected;
  };
  // Leading zeros stay decimal, so "0080" gives 80, and the largest accepted value is the top of a
  // 64-bit unsigned integer.
  const Case cases[] = {
      {"0", 0ULL},
      {" 8765 ", 8765ULL},
      {"+12", 12ULL},
      {"0080", 80ULL},
      {"18446744073709551615", 18446744073709551615ULL},
      {"18446744073709551616", std::nullopt},  // one past the range
      {"-1", std::nullopt},                    // never wrapped round to a huge count
      {"", std::nullopt},
      {"+", std::nullopt},
      {"1e3", std::nullopt},
      {"12 34", std::nullopt},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(parse_whole_number(row.text), row.expected);
  }
}

TEST(Env, UnsetEmptyAndTrimmed) {
  ::unsetenv("QUAVIX_TEST_VAR");
  EXPECT_FALSE(get_env("QUAVIX_TEST_VAR").has_value());
  EXPECT_EQ(env_or("QUAVIX_TEST_VAR", "dflt"), "dflt");
  ::setenv("QUAVIX_TEST_VAR", "", 1);
  // The fallback stands in for an unset variable only; one set to empty text keeps its empty
  // value.
  EXPECT_EQ(env_or("QUAVIX_TEST_VAR", "dflt"), "");
  ::setenv("QUAVIX_TEST_VAR", "  1 ", 1);
  EXPECT_EQ(env_trimmed("QUAVIX_TEST_VAR"), "1");
  ::unsetenv("QUAVIX_TEST_VAR");
}

TEST(Uuid4, VersionVariantAndUniqueness) {
  const std::string a = uuid4();
  // The size must hold before indexing: hyphens sit at 8, 13, 18 and 23, so index 14 is the
  // version digit and 19 the variant digit.
  ASSERT_EQ(a.size(), 36u);
  EXPECT_EQ(a[14], '4');
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
  for (char c : a)
    EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  EXPECT_NE(a, uuid4());
}

}  // namespace
}  // namespace core
