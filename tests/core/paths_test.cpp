/*
 * Checks where the program keeps its data: the project's own folder by default, or the directory
 * named by QUAVIX_DATA_DIR after tilde, relative path and symbolic links are resolved. The output
 * and analytics folders are derived from that root.
 */
#include "core/paths.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "support/scoped_env.hpp"

namespace core {
namespace {

using testing_support::ScopedEnv;

TEST(DataRoot, DefaultsToProjectData) {
  // The cast gives both list elements the type const char*, without which the list's type could
  // not be deduced. Null stands for an unset variable, and empty must behave the same.
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    SCOPED_TRACE(value ? "empty" : "unset");
    ScopedEnv env("QUAVIX_DATA_DIR", value);
    EXPECT_EQ(data_root(), project_root() / "data");
  }
  EXPECT_TRUE(fs::exists(project_root() / ".quavix-root"));
}

TEST(DataRoot, ExpandsTildeAndLaysOutOutputs) {
  ScopedEnv home("HOME", "/tmp/quavix-home-test");
  ScopedEnv env("QUAVIX_DATA_DIR", "~/studio data");
  EXPECT_EQ(data_root(), fs::path("/tmp/quavix-home-test/studio data"));
  auto [text, midi] = output_dirs();
  EXPECT_EQ(text, fs::path("/tmp/quavix-home-test/studio data/outputs/text"));
  EXPECT_EQ(midi, fs::path("/tmp/quavix-home-test/studio data/outputs/midi"));
  EXPECT_EQ(analytics_dir(), fs::path("/tmp/quavix-home-test/studio data/analytics"));
}

TEST(DataRoot, RelativeToWorkingDirectoryAndLinksResolved) {
  const fs::path base = fs::temp_directory_path() / ("quavix-paths-" + std::to_string(::getpid()));
  fs::create_directories(base / "real");
  fs::create_symlink(base / "real", base / "link");
  const fs::path old_cwd = fs::current_path();
  fs::current_path(base);
  {
    // Only "real" exists, so the link has to be resolved although the final "sub" is missing.
    ScopedEnv env("QUAVIX_DATA_DIR", "link/sub");
    EXPECT_EQ(data_root(), base / "real" / "sub");
  }
  // The working directory belongs to the whole process, so it is put back before the directory it
  // pointed to is deleted.
  fs::current_path(old_cwd);
  fs::remove_all(base);
}

TEST(OutputReadDirs, LegacyOnlyWhenItExists) {
  ScopedEnv env("QUAVIX_DATA_DIR", "/tmp/quavix-read-dirs");
  auto [text, midi] = output_read_dirs();
  auto [legacy_text, legacy_midi] = legacy_output_dirs();
  // The expectations below hold only on a machine without the legacy folder, so the test stops
  // here if there is one.
  ASSERT_FALSE(fs::exists(legacy_midi));
  EXPECT_EQ(text, std::vector<fs::path>{output_dirs().first});
  EXPECT_EQ(midi, std::vector<fs::path>{output_dirs().second});
}

TEST(PlatformFlags, LinuxIsNeitherMacNorWindows) {
  EXPECT_FALSE(IS_MACOS);
  EXPECT_FALSE(IS_WINDOWS);
}

}  // namespace
}  // namespace core
