#include "core/dotenv.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "core/uuid.hpp"

namespace core {
namespace {

namespace fs = std::filesystem;

class DotenvCache : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("dotenv-" + uuid4());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path write(const std::string& name, const std::string& text) {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return path;
  }

  // Gives the file a chosen modification time, so two writes can look alike
  // to a reader that looks at the time alone.
  static void set_time(const fs::path& path, time_t seconds) {
    const timespec times[2] = {{seconds, 5}, {seconds, 5}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  fs::path dir_;
};

TEST_F(DotenvCache, MissingFileAndLine) {
  EXPECT_EQ(dotenv_value(dir_ / "absent", "KEY"), "");
  EXPECT_EQ(dotenv_value(dir_, "KEY"), "");  // a directory is no dotenv file
  const fs::path path = write(".env", "KEY=one\n");
  EXPECT_EQ(dotenv_value(path, "OTHER"), "");
  EXPECT_EQ(dotenv_value(path, "KEY"), "one");
  fs::remove(path);
  EXPECT_EQ(dotenv_value(path, "KEY"), "");
}

TEST_F(DotenvCache, FirstLineWinsAndEveryKeyComesFromOneRead) {
  const fs::path path = write(".env", "# note\nexport A = 'x'\nB=\"y\"\nA=later\n");
  EXPECT_EQ(dotenv_value(path, "A"), "x");
  EXPECT_EQ(dotenv_value(path, "B"), "y");
}

TEST_F(DotenvCache, ReadsAgainOnlyWhenTheFileChanges) {
  constexpr time_t EARLIER = 1'700'000'000;
  constexpr time_t LATER = 1'700'000'100;
  const fs::path path = write(".env", "KEY=aaaa\n");
  set_time(path, EARLIER);
  EXPECT_EQ(dotenv_value(path, "KEY"), "aaaa");

  // Same inode, size and time: the cached values stand (the cache at work).
  write(".env", "KEY=bbbb\n");
  set_time(path, EARLIER);
  EXPECT_EQ(dotenv_value(path, "KEY"), "aaaa");

  struct Step {
    const char* name;
    const char* text;
    time_t seconds;
    const char* expected;
  };
  const Step steps[] = {
      {"a new size", "KEY=cc\n", EARLIER, "cc"},
      {"a new time", "KEY=dd\n", LATER, "dd"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    write(".env", step.text);
    set_time(path, step.seconds);
    EXPECT_EQ(dotenv_value(path, "KEY"), step.expected);
  }

  // Replaced by a rename with the same size and time: a new inode.
  const fs::path replacement = write(".env.new", "KEY=ee\n");
  set_time(replacement, LATER);
  fs::rename(replacement, path);
  EXPECT_EQ(dotenv_value(path, "KEY"), "ee");
}

TEST_F(DotenvCache, AnotherPathIsReadOnItsOwn) {
  const fs::path first = write("first.env", "KEY=1\n");
  const fs::path second = write("second.env", "KEY=2\n");
  EXPECT_EQ(dotenv_value(first, "KEY"), "1");
  EXPECT_EQ(dotenv_value(second, "KEY"), "2");
  EXPECT_EQ(dotenv_value(first, "KEY"), "1");
}

TEST_F(DotenvCache, AScopeKeepsTheVersionItFirstReadAndIsOwnedByItsThread) {
  const fs::path path = write(".env", "A=1\nB=1\n");
  const fs::path other = write("other.env", "A=other\n");
  {
    const DotenvReadScope scope;
    EXPECT_EQ(dotenv_value(path, "A"), "1");
    write(".env", "A=2\nB=22\n");  // a new size: a new version
    // One report sees one version of the file, whatever happens to it meanwhile.
    EXPECT_EQ(dotenv_value(path, "B"), "1");
    std::string seen_elsewhere;
    std::thread([&] { seen_elsewhere = dotenv_value(path, "B"); }).join();
    EXPECT_EQ(seen_elsewhere, "22");
    // Another file is read on its own, and the scope then holds that one.
    EXPECT_EQ(dotenv_value(other, "A"), "other");
    {
      const DotenvReadScope inner;
      EXPECT_EQ(dotenv_value(path, "A"), "2");
    }
  }
  EXPECT_EQ(dotenv_value(path, "B"), "22");
}

TEST_F(DotenvCache, AScopeRemembersAMissingFileAndTheNextLookupSeesItCreated) {
  const fs::path path = dir_ / ".env";
  {
    const DotenvReadScope scope;
    EXPECT_EQ(dotenv_value(path, "KEY"), "");
    write(".env", "KEY=created\n");
    // Still the version the scope found: none.
    EXPECT_EQ(dotenv_value(path, "KEY"), "");
    ASSERT_TRUE(scope.version_read());
    EXPECT_FALSE(scope.version_read()->current());
  }
  EXPECT_EQ(dotenv_value(path, "KEY"), "created");
}

TEST_F(DotenvCache, AVersionReadIsCurrentUntilTheFileChanges) {
  struct Case {
    const char* name;
    const char* before;  // nullptr: no file
    const char* after;   // nullptr: the file removed
  };
  const Case cases[] = {
      {"missing, then created", nullptr, "KEY=1\n"},
      {"rewritten with another size", "KEY=1\n", "KEY=22\n"},
      {"removed", "KEY=1\n", nullptr},
  };
  const fs::path path = dir_ / ".env";
  for (const Case& change : cases) {
    SCOPED_TRACE(change.name);
    fs::remove(path);
    if (change.before) write(".env", change.before);
    std::optional<DotenvVersion> version;
    {
      const DotenvReadScope scope;
      EXPECT_FALSE(scope.version_read());  // nothing looked yet
      dotenv_value(path, "KEY");
      version = scope.version_read();
    }
    ASSERT_TRUE(version);
    EXPECT_TRUE(version->current());
    if (change.after)
      write(".env", change.after);
    else
      fs::remove(path);
    EXPECT_FALSE(version->current());
  }
}

}  // namespace
}  // namespace core
