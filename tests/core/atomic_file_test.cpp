/*
 * Drives whole-file replacement on a real filesystem, with each test working inside its own
 * temporary directory. New content is first staged under a private name, either beside the target
 * or in a partial folder, and then takes its final name by a replacing rename or by a link that
 * refuses an existing name. The tests judge the outcome from outside, by file contents, permission
 * bits and full directory listings, so a leftover temporary fails them as surely as wrong text
 * does. The last tests cover the sweep that clears temporaries left behind by earlier writes.
 */
#include "core/atomic_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "support/scoped_env.hpp"

namespace core {
namespace {

using testing_support::TempDir;

// A file that cannot be opened gives an empty string and no error, so a missing file shows up as a
// text mismatch in the caller.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_text(const fs::path& path, const std::string& text) {
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file. Callers can therefore set its mode or modification time right afterwards without a late
  // write undoing the time.
  std::ofstream(path, std::ios::binary) << text;
}

// Lists hidden files, folders and links too, but does not descend into folders. Sorting is needed
// because directory iteration has no specified order and the tests compare whole vectors.
std::vector<std::string> names_in(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  // A non-void function cannot use ASSERT_EQ, so a failed stat is recorded and the zeroed struct
  // makes the result 0. stat follows links, so a link reports its target's mode.
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  // Drops the file type bits and keeps the permission, setuid, setgid and sticky bits.
  return info.st_mode & 07777;
}

TEST(WriteFileAtomically, ReplacesContentAndLeavesNothingElse) {
  TempDir dir;
  const fs::path target = dir / "prefs.json";
  // The old text is longer than the new one, so overwriting in place without truncating would
  // leave "new and longer".
  write_text(target, "old and longer");
  write_file_atomically(target, "new");
  EXPECT_EQ(read_text(target), "new");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"prefs.json"});
}

TEST(WriteFileAtomically, ChoosesPermissionBits) {
  TempDir dir;
  struct Row {
    const char* name;
    std::optional<mode_t> existing;
    AtomicWriteOptions options;
    mode_t expected;
  };
  // umask() reveals the current mask only by installing another, so the old one is put straight
  // back.
  const mode_t umask_now = [] {
    // Only this test's thread creates files while the mask is read.
    const mode_t old = ::umask(022);
    ::umask(old);
    return old;
  }();
  // In the first two rows the existing and requested modes differ, so the result shows which one
  // was used. The last row depends on the process: with a mask of 022 it expects 0666 & ~022 =
  // 0644.
  const std::vector<Row> rows = {
      {"existing mode kept", 0600, {.new_file_mode = 0644, .keep_existing_mode = true}, 0600},
      {"existing mode replaced", 0600, {.new_file_mode = 0640, .keep_existing_mode = false}, 0640},
      {"new file with a mode", std::nullopt, {.new_file_mode = 0644}, 0644},
      {"new file under the umask", std::nullopt, {.new_file_mode = std::nullopt}, 0666 & ~umask_now},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path target = dir / row.name;
    if (row.existing) {
      write_text(target, "x");
      // Creation modes are filtered by the umask but chmod is not, so this gives the starting mode
      // exactly.
      ASSERT_EQ(::chmod(target.c_str(), *row.existing), 0);
    }
    write_file_atomically(target, "content", row.options);
    EXPECT_EQ(mode_of(target), row.expected);
  }
}

TEST(WriteFileAtomically, WritesThroughASymbolicLink) {
  TempDir dir;
  fs::create_directory(dir / "real");
  write_text(dir / "real" / "file", "old");
  fs::create_symlink(dir / "real" / "file", dir / "link");
  write_file_atomically(dir / "link", "new");
  EXPECT_TRUE(fs::is_symlink(dir / "link"));
  EXPECT_EQ(read_text(dir / "real" / "file"), "new");
  // The listing is taken in the real file's folder, where a temporary staged next to the link's
  // target would show.
  EXPECT_EQ(names_in(dir / "real"), std::vector<std::string>{"file"});
}

TEST(WriteFileAtomically, AnOutputReplacesALinkInsteadOfWritingThroughIt) {
  TempDir dir;
  write_text(dir / "precious", "keep");
  ::chmod((dir / "precious").c_str(), 0600);
  fs::create_directory(dir / "out");
  fs::create_symlink(dir / "precious", dir / "out" / "evil.mid");
  // With keep_existing_mode on, a write that looked up the mode through the link would pick up
  // 0600 from "precious".
  write_file_atomically(dir / "out" / "evil.mid", "new",
                        {.new_file_mode = std::nullopt, .keep_existing_mode = true, .follow_links = false});
  EXPECT_EQ(read_text(dir / "precious"), "keep");
  EXPECT_FALSE(fs::is_symlink(dir / "out" / "evil.mid"));
  EXPECT_EQ(read_text(dir / "out" / "evil.mid"), "new");
  // The link's target lent nothing: the new file has the usual bits.
  EXPECT_NE(mode_of(dir / "out" / "evil.mid"), 0600u);
  EXPECT_EQ(names_in(dir / "out"), std::vector<std::string>{"evil.mid"});
}

TEST(WriteFileAtomically, FailureNamesTheStepAndSubject) {
  TempDir dir;
  AtomicWriteOptions options;
  options.subject = "preferences";
  // The parent folder does not exist, so the write fails at its first step, before there is
  // anything to rename.
  const fs::path missing = dir / "no-such-dir" / "file";
  try {
    write_file_atomically(missing, "x", options);
    FAIL() << "no exception";
  } catch (const fs::filesystem_error& error) {
    EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
    EXPECT_NE(std::string(error.what()).find("cannot create temporary file"), std::string::npos)
        << error.what();
  }
  // A directory in the way of the rename: written, then refused.
  fs::create_directory(dir / "taken");
  write_text(dir / "taken" / "inside", "x");
  try {
    write_file_atomically(dir / "taken", "x", options);
    FAIL() << "no exception";
  } catch (const fs::filesystem_error& error) {
    EXPECT_NE(std::string(error.what()).find("cannot replace preferences"), std::string::npos)
        << error.what();
  }
  // The refused rename must also take its temporary away, leaving just the folder that was in the
  // way.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"taken"});
}

TEST(StagedFile, IsRemovedUnlessItGetsItsName) {
  TempDir dir;
  // Declared outside the block so the path can still be checked after the StagedFile is destroyed.
  fs::path staged_path;
  {
    StagedFile staged = StagedFile::write(dir.path(), "take", ".transcribing-", "bytes", 0644);
    staged_path = staged.path();
    EXPECT_EQ(staged_path.parent_path(), dir / std::string(PARTIAL_FOLDER_NAME));
    // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
    // name is the part that varies.
    EXPECT_EQ(staged_path.filename().string().rfind(".take.transcribing-", 0), 0u) << staged_path;
    EXPECT_EQ(read_text(staged_path), "bytes");
    EXPECT_EQ(mode_of(staged_path), 0644u);
  }
  EXPECT_FALSE(fs::exists(staged_path));
  // The partial folder goes together with the last file staged in it.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{});
}

// What a folder's clear step sees (and would delete): its regular files.
std::vector<std::string> regular_files_in(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory))
    if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(StagedFile, AnOutputBeingWrittenIsOutOfSightOfItsFolder) {
  TempDir dir;
  write_text(dir / "finished.mid", "done");
  // Both files share a stem and a tag, so only the varying end of the name keeps them apart.
  StagedFile first = StagedFile::write(dir.path(), "take", ".transcribing-", "one");
  StagedFile second = StagedFile::write(dir.path(), "take", ".transcribing-", "two");
  // Only finished files are in the folder itself; the staged ones share the
  // hidden partial folder, private to this user.
  EXPECT_EQ(regular_files_in(dir.path()), std::vector<std::string>{"finished.mid"});
  EXPECT_EQ(names_in(dir.path()),
            (std::vector<std::string>{std::string(PARTIAL_FOLDER_NAME), "finished.mid"}));
  EXPECT_EQ(mode_of(dir / std::string(PARTIAL_FOLDER_NAME)), 0700u);
  // A clear step that removes every regular file meanwhile costs no write.
  fs::remove(dir / "finished.mid");
  EXPECT_TRUE(first.link_exclusive(dir / "take_1.mid"));
  // The folder stays while the second file is staged in it, and goes with it.
  EXPECT_TRUE(fs::is_directory(dir / std::string(PARTIAL_FOLDER_NAME)));
  second.replace(dir / "take_2.mid");
  // Both StagedFile objects are still alive here, so the partial folder is removed when the last
  // file gets its name, not when the destructors run.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"take_1.mid", "take_2.mid"}));
  EXPECT_EQ(read_text(dir / "take_2.mid"), "two");

  // Settings stay beside themselves when asked.
  StagedFile beside =
      StagedFile::write(dir.path(), "prefs", ".tmp-", "{}", std::nullopt, "preferences", Staging::beside);
  EXPECT_EQ(beside.path().parent_path(), dir.path());
}

TEST(WriteFileAtomically, StagesWhereItsOptionsSay) {
  struct Row {
    const char* name;
    Staging staging;
  };
  for (const Row& row : {Row{"beside", Staging::beside}, Row{"partial folder", Staging::partial_folder}}) {
    SCOPED_TRACE(row.name);
    // A fresh directory for each row keeps one staging mode's leftovers out of the other's
    // listing.
    TempDir dir;
    AtomicWriteOptions options;
    options.staging = row.staging;
    write_file_atomically(dir / "out.mid", "new", options);
    EXPECT_EQ(read_text(dir / "out.mid"), "new");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"out.mid"});
  }
}

TEST(WriteFileAtomically, APartialFolderThatIsNotOursIsRefused) {
  struct Row {
    const char* name;
    std::function<void(const fs::path& folder, const fs::path& elsewhere)> make;
  };
  const std::vector<Row> rows = {
      {"a link to another folder",
       [](const fs::path& folder, const fs::path& elsewhere) {
         fs::create_directory_symlink(elsewhere, folder);
       }},
      {"a regular file", [](const fs::path& folder, const fs::path&) { write_text(folder, "x"); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    fs::create_directory(dir / "out");
    fs::create_directory(dir / "elsewhere");
    // The partial folder's name is taken before the write, so staging meets something it did not
    // create.
    row.make(dir / "out" / std::string(PARTIAL_FOLDER_NAME), dir / "elsewhere");
    try {
      AtomicWriteOptions options;
      options.subject = "MIDI output";
      options.staging = Staging::partial_folder;
      write_file_atomically(dir / "out" / "take.mid", "x", options);
      // Unlike FAIL, ADD_FAILURE does not return, so the checks below and the remaining rows still
      // run.
      ADD_FAILURE() << "written";
    } catch (const fs::filesystem_error& error) {
      EXPECT_NE(std::string(error.what()).find("cannot create temporary file"), std::string::npos)
          << error.what();
    }
    EXPECT_FALSE(fs::exists(dir / "out" / "take.mid"));
    // An empty listing shows that nothing was staged through the link.
    EXPECT_EQ(names_in(dir / "elsewhere"), std::vector<std::string>{});
  }
}

TEST(StagedFile, ExclusiveLinkNeverTakesAnExistingName) {
  TempDir dir;
  write_text(dir / "take_1.mid", "someone else's");
  StagedFile staged = StagedFile::write(dir.path(), "take", ".transcribing-", "mine");
  // A refusal returns false and keeps the staged file, so the caller can try the next name with
  // the same object, as happens below with take_2.mid.
  EXPECT_FALSE(staged.link_exclusive(dir / "take_1.mid"));
  EXPECT_EQ(read_text(dir / "take_1.mid"), "someone else's");
  EXPECT_TRUE(fs::exists(staged.path()));
  EXPECT_TRUE(staged.link_exclusive(dir / "take_2.mid"));
  EXPECT_EQ(read_text(dir / "take_2.mid"), "mine");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"take_1.mid", "take_2.mid"}));
}

TEST(RemoveStaleTemporaries, RemovesOnlyOldFilesOfOurOwnPattern) {
  TempDir dir;
  // Temporaries are named as a dot, the target's name, ".tmp-" and six characters. The target's
  // own leading dot is why the names below start with two.
  const fs::path target = dir / ".prefs";
  write_text(target, "{}");
  // One hour is far beyond the 60-second limit passed to the sweep, while files just written are
  // well within it.
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(1);
  struct Row {
    std::string name;
    bool old;
    bool removed;
  };
  const std::vector<Row> rows = {
      {"..prefs.tmp-Ab3xY9", true, true},
      {"..prefs.tmp-Zz0000", false, false},          // a save may be writing it now
      {"..prefs.tmp-Ab3xY", true, false},            // not six characters
      {"..prefs.tmp-Ab3xY99", true, false},          // more than six
      {"..prefs.tmp-Ab-xY9", true, false},           // not a character mkstemp uses
      {".other.tmp-Ab3xY9", true, false},            // another file's temporary
      {"..prefs.transcribing-Ab3xY9", true, false},  // another kind of private file
  };
  for (const Row& row : rows) {
    write_text(dir / row.name, "partial");
    if (row.old) fs::last_write_time(dir / row.name, old_time);
  }
  // A directory and a link with a matching name are not ours to remove.
  fs::create_directory(dir / "..prefs.tmp-Dir000");
  // Ageing the folder means its recent creation cannot be what spares it.
  fs::last_write_time(dir / "..prefs.tmp-Dir000", old_time);
  fs::create_symlink(dir / ".prefs", dir / "..prefs.tmp-Lnk000");

  // The return value counts removed files; only the first row is both old and an exact match for
  // the pattern.
  EXPECT_EQ(remove_stale_temporaries(target, std::chrono::seconds(60)), 1);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(fs::exists(dir / row.name), !row.removed);
  }
  EXPECT_TRUE(fs::is_directory(dir / "..prefs.tmp-Dir000"));
  EXPECT_TRUE(fs::is_symlink(dir / "..prefs.tmp-Lnk000"));
  // A folder that does not exist counts as nothing to remove and raises no error.
  EXPECT_EQ(remove_stale_temporaries(dir / "missing-dir" / "file", std::chrono::seconds(60)), 0);
}

TEST(RemoveStaleTemporaries, AlsoClearsThePartialFolder) {
  TempDir dir;
  const fs::path target = dir / "take.mid";
  const fs::path folder = dir / std::string(PARTIAL_FOLDER_NAME);
  fs::create_directory(folder);
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(1);
  write_text(dir / ".take.mid.tmp-Old001", "beside");
  write_text(folder / ".take.mid.tmp-Old002", "hidden");
  // The times are set after the writes, since writing would make the files recent again.
  fs::last_write_time(dir / ".take.mid.tmp-Old001", old_time);
  fs::last_write_time(folder / ".take.mid.tmp-Old002", old_time);
  // One file beside the target and one in the partial folder make 2; the emptied folder is removed
  // as well but not counted.
  EXPECT_EQ(remove_stale_temporaries(target, std::chrono::seconds(60)), 2);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{});

  // A file being written now keeps its folder.
  fs::create_directory(folder);
  write_text(folder / ".take.mid.tmp-New001", "writing");
  EXPECT_EQ(remove_stale_temporaries(target, std::chrono::seconds(60)), 0);
  EXPECT_EQ(names_in(folder), std::vector<std::string>{".take.mid.tmp-New001"});
}

}  // namespace
}  // namespace core
