/*
 * Checks how jobs avoid each other's output files: which stem a job gets while others overlap it,
 * how writers of one path take turns, and how a staged file ends up under the first free name of a
 * series. A stem stays taken for as long as a job that overlapped its holder is alive, so the
 * order in which the tests create and reset jobs is what they test. The claim tests hand in
 * next_stem as the step from a taken stem to the next candidate; the link tests go through
 * store(), which stages the content first and links it afterwards.
 */
#include "core/output_names.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "support/scoped_env.hpp"

namespace core {
namespace {

using testing_support::TempDir;

// The edit counter: "song" -> "song_2" -> "song_3" ...
std::string next_stem(const std::string& stem) {
  // Splits at the last underscore, so "my_song_9" gives "my_song_10". What follows that underscore
  // must start with a number, as std::stol throws otherwise; a stem without any underscore starts
  // at "_2".
  const auto at = stem.rfind('_');
  if (at == std::string::npos) return stem + "_2";
  return stem.substr(0, at) + "_" + std::to_string(std::stol(stem.substr(at + 1)) + 1);
}

// Binary mode keeps the bytes as they are. A file that cannot be opened reads as an empty string,
// which the comparisons with non-empty content then report.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(OutputJob, JobsThatOverlapNeverShareAStem) {
  TempDir dir;
  // (a) two jobs running at once; (b) a job that overlapped one that has
  // finished meanwhile; (c) a job that starts after both ended may take the
  // stem again, so a repeated request replaces its earlier output.
  auto first = std::make_unique<OutputJob>();
  auto second = std::make_unique<OutputJob>();
  EXPECT_EQ(first->claim_stem(dir.path(), "song_1", next_stem), "song_1");
  EXPECT_EQ(second->claim_stem(dir.path(), "song_1", next_stem), "song_2");
  EXPECT_EQ(first->claim_stem(dir.path(), "song_1", next_stem), "song_1") << "a job's own stem is its own";
  // Must be created before first is reset: the overlap with first keeps song_1 taken for this job
  // although its holder is gone. The search then goes song_1, song_2 (held by second), song_3.
  auto third = std::make_unique<OutputJob>();
  first.reset();
  EXPECT_EQ(third->claim_stem(dir.path(), "song_1", next_stem), "song_3")
      << "song_1 ended while this job ran, song_2 is running";
  second.reset();
  third.reset();
  OutputJob later;
  EXPECT_EQ(later.claim_stem(dir.path(), "song_1", next_stem), "song_1");
}

TEST(OutputJob, StemsAreHeldPerFolderWithoutRegardToCase) {
  TempDir dir;
  fs::create_directory(dir / "other");
  OutputJob first;
  OutputJob second;
  EXPECT_EQ(first.claim_stem(dir.path(), "Song_1", next_stem), "Song_1");
  EXPECT_EQ(second.claim_stem(dir / "other", "Song_1", next_stem), "Song_1");
  // The same folder spelled another way and the stem in another case still meet first's claim. The
  // next stem is built from the spelling asked for, hence "song_2" and not "Song_2".
  EXPECT_EQ(second.claim_stem(dir / "." / "", "song_1", next_stem), "song_2");
}

TEST(OutputJob, AStemAskedForByNameIsSharedAndPassedOverByOthers) {
  TempDir dir;
  OutputJob named;
  OutputJob also_named;
  OutputJob counted;
  named.share_stem(dir.path(), "take_1");
  also_named.share_stem(dir.path(), "take_1");
  EXPECT_EQ(counted.claim_stem(dir.path(), "take_1", next_stem), "take_2");
}

TEST(OutputJob, WritersOfOnePathGoOneAfterAnother) {
  TempDir dir;
  const fs::path path = dir / "take.mid";
  int inside = 0;
  int most_inside = 0;
  std::mutex counting;
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([&] {
      OutputJob job;
      for (int round = 0; round < 50; ++round) {
        job.write_serialised(path, [&] {
          {
            // The mutex guards the two counters only and is released before the yield. Held
            // through the whole callback, it would itself keep the writers apart and the test
            // could not see an overlap.
            std::lock_guard lock(counting);
            most_inside = std::max(most_inside, ++inside);
          }
          std::this_thread::yield();
          std::lock_guard lock(counting);
          --inside;
        });
      }
    });
  }
  for (std::thread& writer : writers)
    writer.join();
  EXPECT_EQ(most_inside, 1);
}

// A series like the transcription names whose name function counts the names
// tried (one per link attempt).
struct CountingSeries {
  // Captured by value as a shared pointer, so copies of the name function still count into this
  // one number. Declared before series, whose initialiser captures it.
  std::shared_ptr<int> tried = std::make_shared<int>(0);
  NameSeries series{.key = "take",
                    .name =
                        [tried = tried](long n) {
                          ++*tried;
                          return n == 1 ? std::string("take.mid") : "take_" + std::to_string(n) + ".mid";
                        },
                    .counter_of = [](std::string_view name) -> std::optional<long> {
                      if (name == "take.mid") return 1;
                      if (!name.starts_with("take_") || !name.ends_with(".mid")) return std::nullopt;
                      // The 9 is the length of "take_" and ".mid" together: "take_12.mid" has 11
                      // characters, so 2 are read from position 5, giving 12.
                      return std::stol(std::string(name.substr(5, name.size() - 9)));
                    }};
};

fs::path store(const fs::path& dir, const NameSeries& series, const std::string& content) {
  StagedFile staged = StagedFile::write(dir, "take", ".test-", content);
  return link_to_free_name(staged, dir, series);
}

TEST(LinkToFreeName, TakesTheFirstFreeNameAndRemembersWhereItWas) {
  TempDir dir;
  CountingSeries counting;
  const std::vector<std::string> present = {"take.mid", "take_2.mid", "take_4.mid"};
  for (const std::string& name : present)
    std::ofstream(dir / name) << "old";
  EXPECT_EQ(store(dir.path(), counting.series, "a"), dir / "take_3.mid");
  EXPECT_EQ(store(dir.path(), counting.series, "b"), dir / "take_5.mid");
  EXPECT_EQ(read_text(dir / "take_4.mid"), "old");

  // Many earlier outputs: after one read of the folder, each store tries at
  // most the first name and its own.
  for (int n = 6; n <= 2000; ++n)
    std::ofstream(dir / ("take_" + std::to_string(n) + ".mid")) << "old";
  EXPECT_EQ(store(dir.path(), counting.series, "c"), dir / "take_2001.mid");
  for (int n = 2002; n <= 2010; ++n) {
    *counting.tried = 0;
    EXPECT_EQ(store(dir.path(), counting.series, "d"), dir / ("take_" + std::to_string(n) + ".mid"));
    // A search that began at the first name each time would make about two thousand calls here.
    EXPECT_LE(*counting.tried, 2);
  }

  // A name someone else took since is passed over; an emptied folder starts
  // the series again.
  std::ofstream(dir / "take_2011.mid") << "theirs";
  EXPECT_EQ(store(dir.path(), counting.series, "e"), dir / "take_2012.mid");
  EXPECT_EQ(read_text(dir / "take_2011.mid"), "theirs");
  for (const auto& entry : fs::directory_iterator(dir.path()))
    fs::remove(entry.path());
  EXPECT_EQ(store(dir.path(), counting.series, "f"), dir / "take.mid");
  EXPECT_EQ(store(dir.path(), counting.series, "g"), dir / "take_2.mid");
}

TEST(LinkToFreeName, ConcurrentWritersNeverShareAName) {
  TempDir dir;
  CountingSeries counting;
  for (int n = 1; n <= 100; ++n)
    std::ofstream(dir / (n == 1 ? std::string("take.mid") : "take_" + std::to_string(n) + ".mid")) << "old";
  std::vector<fs::path> written(24);
  std::vector<std::thread> writers;
  for (std::size_t i = 0; i < written.size(); ++i)
    writers.emplace_back(
        [&, i] { written[i] = store(dir.path(), counting.series, "new " + std::to_string(i)); });
  for (std::thread& writer : writers)
    writer.join();
  // A set drops duplicates, so its size falls below 24 if two writers were given one name. The
  // contents are compared next, to show that no writer replaced another's file.
  EXPECT_EQ(std::set<fs::path>(written.begin(), written.end()).size(), written.size());
  for (std::size_t i = 0; i < written.size(); ++i)
    EXPECT_EQ(read_text(written[i]), "new " + std::to_string(i));
}

}  // namespace
}  // namespace core
