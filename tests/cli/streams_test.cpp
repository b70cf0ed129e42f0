/*
 * Checks that read_input takes standard input for - and a file otherwise, and that a TemporaryFile
 * starts empty and is deleted when its scope ends.
 */
#include "cli/streams.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace cli {
namespace {

TEST(Streams, ReadsAFileOrStandardInput) {
  // The explicit length of 10 keeps the embedded NUL; without it the string would stop after from.
  std::istringstream in(std::string("from\0stdin", 10));
  EXPECT_EQ(read_input("-", in), std::string("from\0stdin", 10));
  EXPECT_EQ(read_input("/no/such/file", in), std::nullopt);
  const TemporaryFile file(".mid");
  file.write("MThd");
  std::istringstream unused;
  EXPECT_EQ(read_input(file.path().string(), unused), "MThd");
}

TEST(Streams, TemporaryFileKeepsItsSuffixAndGoesAway) {
  std::filesystem::path kept;
  {
    const TemporaryFile file(".mscz");
    kept = file.path();
    EXPECT_EQ(kept.extension(), ".mscz");
    EXPECT_TRUE(std::filesystem::exists(kept));
    EXPECT_EQ(file.read(), "");
    file.write("abc");
    EXPECT_EQ(file.read(), "abc");
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

}  // namespace
}  // namespace cli
