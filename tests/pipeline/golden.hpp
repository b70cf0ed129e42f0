// Golden files for the texts and request bodies that are the contract with
// the models: a test compares what it produced with testdata/golden/<name>;
// QUAVIX_UPDATE_GOLDEN=1 rewrites the file instead (review the diff!).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace pipeline_testing {

inline std::filesystem::path golden_path(const std::string& name) {
  return std::filesystem::path(TESTDATA_DIR) / "golden" / name;
}

inline void expect_golden(const std::string& name, const std::string& actual) {
  const std::filesystem::path path = golden_path(name);
  const char* update = std::getenv("QUAVIX_UPDATE_GOLDEN");
  if (update != nullptr && std::string(update) == "1") {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << actual;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << "missing golden file " << path << " (run with QUAVIX_UPDATE_GOLDEN=1)";
  std::ostringstream expected;
  expected << in.rdbuf();
  EXPECT_EQ(actual, expected.str()) << "differs from " << path;
}

}  // namespace pipeline_testing
