#include "core/dotenv.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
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

// A version found current stays so without looking at the file again only
// while nothing happened on its path: every way the path can come to lead to
// other contents is seen at the next check, however often the version was
// found current before.
TEST_F(DotenvCache, AVersionSeesEveryWayItsPathCanChange) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& file)> before;  // the file "a/b/.env" holds KEY=1 before it
    std::function<void(const fs::path& file)> change;
  };
  const auto rewrite = [](const fs::path& path, const char* text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  };
  const auto nothing = [](const fs::path&) {};
  const Case cases[] = {
      {"rewritten in place, same size", nothing, [&](const fs::path& f) { rewrite(f, "KEY=2\n"); }},
      {"touched", nothing, [&](const fs::path& f) { set_time(f, 1'000'000'000); }},
      {"replaced by a rename", nothing,
       [&](const fs::path& f) {
         rewrite(f.parent_path() / "next", "KEY=2\n");
         fs::rename(f.parent_path() / "next", f);
       }},
      {"written through another hard link",
       [&](const fs::path& f) { fs::create_hard_link(f, f.parent_path().parent_path() / "link"); },
       [&](const fs::path& f) { rewrite(f.parent_path().parent_path() / "link", "KEY=22\n"); }},
      {"its folder moved aside for another with the same text", nothing,
       [&](const fs::path& f) {
         fs::rename(f.parent_path(), f.parent_path().parent_path() / "old");
         fs::create_directories(f.parent_path());
         rewrite(f, "KEY=1\n");
       }},
      {"a folder further up moved aside for another", nothing,
       [&](const fs::path& f) {
         const fs::path a = f.parent_path().parent_path();
         fs::rename(a, a.parent_path() / "a-old");
         fs::create_directories(f.parent_path());
         rewrite(f, "KEY=1\n");
       }},
      {"made a link to another file", nothing,
       [&](const fs::path& f) {
         rewrite(f.parent_path() / "other", "KEY=333\n");
         fs::remove(f);
         fs::create_symlink(f.parent_path() / "other", f);
       }},
      {"a link whose target is rewritten",
       [&](const fs::path& f) {
         rewrite(f.parent_path() / "target", "KEY=1\n");
         fs::remove(f);
         fs::create_symlink(f.parent_path() / "target", f);
       },
       [&](const fs::path& f) { rewrite(f.parent_path() / "target", "KEY=4444\n"); }},
      {"a folder on the way that is a link, pointed elsewhere",
       [&](const fs::path& f) {
         const fs::path a = f.parent_path().parent_path();
         fs::rename(a, a.parent_path() / "a-real");
         fs::create_directory_symlink(a.parent_path() / "a-real", a);
         fs::create_directories(a.parent_path() / "a-other" / "b");
         rewrite(a.parent_path() / "a-other" / "b" / ".env", "KEY=55555\n");
       },
       [&](const fs::path& f) {
         const fs::path a = f.parent_path().parent_path();
         fs::remove(a);
         fs::create_directory_symlink(a.parent_path() / "a-other", a);
       }},
      {"removed, its folder too", nothing, [&](const fs::path& f) { fs::remove_all(f.parent_path()); }},
  };
  for (const Case& change : cases) {
    SCOPED_TRACE(change.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "a" / "b");
    const fs::path file = dir_ / "a" / "b" / ".env";
    write("a/b/.env", "KEY=1\n");
    set_time(file, 1'500'000'000);
    change.before(file);
    std::optional<DotenvVersion> version;
    {
      const DotenvReadScope scope;
      dotenv_value(file, "KEY");
      version = scope.version_read();
    }
    ASSERT_TRUE(version);
    for (int i = 0; i < 3; ++i)
      EXPECT_TRUE(version->current());
    change.change(file);
    EXPECT_FALSE(version->current());
    EXPECT_FALSE(version->current());
  }
  // And a file found missing is no longer so once its folders and it appear.
  fs::remove_all(dir_);
  fs::create_directories(dir_);
  const fs::path file = dir_ / "a" / "b" / ".env";
  std::optional<DotenvVersion> missing;
  {
    const DotenvReadScope scope;
    dotenv_value(file, "KEY");
    missing = scope.version_read();
  }
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->current());
  EXPECT_TRUE(missing->current());
  fs::create_directories(dir_ / "a");
  EXPECT_TRUE(missing->current());
  fs::create_directories(dir_ / "a" / "b");
  EXPECT_TRUE(missing->current());
  write("a/b/.env", "KEY=1\n");
  EXPECT_FALSE(missing->current());

  // Nor when a folder holding it takes the place of the empty one by a rename.
  fs::remove(file);
  {
    const DotenvReadScope scope;
    dotenv_value(file, "KEY");
    missing = scope.version_read();
  }
  EXPECT_TRUE(missing->current());
  EXPECT_TRUE(missing->current());
  fs::create_directories(dir_ / "a" / "next");
  write("a/next/.env", "KEY=1\n");
  EXPECT_TRUE(missing->current());
  fs::rename(dir_ / "a" / "next", dir_ / "a" / "b");
  EXPECT_FALSE(missing->current());
}

}  // namespace
}  // namespace core
