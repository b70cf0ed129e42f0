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

TEST(Env, UnsetEmptyAndTrimmed) {
  ::unsetenv("QUAVIX_TEST_VAR");
  EXPECT_FALSE(get_env("QUAVIX_TEST_VAR").has_value());
  EXPECT_EQ(env_or("QUAVIX_TEST_VAR", "dflt"), "dflt");
  ::setenv("QUAVIX_TEST_VAR", "", 1);
  EXPECT_EQ(env_or("QUAVIX_TEST_VAR", "dflt"), "");
  ::setenv("QUAVIX_TEST_VAR", "  1 ", 1);
  EXPECT_EQ(env_trimmed("QUAVIX_TEST_VAR"), "1");
  ::unsetenv("QUAVIX_TEST_VAR");
}

TEST(Uuid4, VersionVariantAndUniqueness) {
  const std::string a = uuid4();
  ASSERT_EQ(a.size(), 36u);
  EXPECT_EQ(a[14], '4');
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
  for (char c : a)
    EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  EXPECT_NE(a, uuid4());
}

}  // namespace
}  // namespace core
