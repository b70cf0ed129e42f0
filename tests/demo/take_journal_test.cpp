// The take journal: ids count every line, a line cut short is closed before
// the next take, broken lines are skipped by readers, and takes recorded at
// once never share an id. A take reads only the journal's tail, so its memory
// does not grow with the journal; a take over the line bound and a journal
// that is no regular file are refused with a warning.
#include "demo/take_journal.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <thread>

#include "core/base64.hpp"
#include "core/errors.hpp"
#include "support/log_capture.hpp"
#include "support/peak_memory.hpp"
#include "support/store_fixture.hpp"

namespace demo {
namespace {

namespace fs = std::filesystem;
using core::Json;
using demo_testing::CLIP;
using demo_testing::read;
using testing_support::captured_log;

using DemoTakeJournal = demo_testing::DemoCacheStore;

// A take line as the journal holds it, without its line feed.
std::string take_text(long long take_id) {
  return fmt::format(R"({{"take_id": {}, "flow": "collab", "prompt": "turn", )"
                     R"("recorded_at": "2026-12-01T12:00:00.000000+00:00", "entry": {{}}}})",
                     take_id);
}

// The start of the line a collab take with this id is written as.
std::string take_start(long long take_id) {
  return fmt::format(R"({{"take_id": {}, "flow": "collab", "prompt": "turn", )", take_id);
}

// Records one collab take.
void record_turn(TakeJournal& journal) {
  journal.record_take("turn", collab::CollabTurnResult{.assistant_text = "hi"});
}

// Returns the bytes of the file from `offset` on.
std::string bytes_from(const fs::path& path, std::uintmax_t offset) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(DemoTakeJournal, JournalNumbersTakesAndSkipsBrokenLines) {
  auto curation = this->curation();
  const fs::path midi = dir_.write("out/a.mid", "MThd");
  // Three lines (one blank, one broken) already there, the last one cut short.
  dir_.write("src/demo_takes.jsonl", "{\"take_id\": 1}\n\n{\"take_id\": 3, \"entry\": {\"prompt_key\"");
  curation->journal().record_take(
      "Make It Brighter",
      pipeline::ProcessResult{.intent = pipeline::Intent::edit, .output_path = midi.string()}, CLIP);
  std::vector<Json> takes;
  const std::string log = captured_log([&] { takes = curation->list_takes(); });
  EXPECT_NE(log.find("demo takes: skipping malformed journal line"), std::string::npos);
  ASSERT_EQ(takes.size(), 2u);
  const Json& take = takes[1];
  EXPECT_EQ(take["take_id"], 4);
  EXPECT_EQ(take["flow"], "process");
  EXPECT_EQ(take["prompt"], "Make It Brighter");
  EXPECT_EQ(take["entry"]["prompt_key"], "make it brighter");
  EXPECT_EQ(take["entry"]["midi_output_b64"], core::base64_encode("MThd"));
  // One line, spaced form.
  const std::string text = read(journal_file());
  EXPECT_NE(text.find("\n{\"take_id\": 4, \"flow\": \"process\", \"prompt\": \"Make It Brighter\", "),
            std::string::npos);

  const CacheEntry blessed = curation->bless_take(4);
  EXPECT_EQ(blessed.prompt_key, "make it brighter");
  EXPECT_EQ(open()->get("make it brighter")->midi_output_b64, core::base64_encode("MThd"));
  try {
    curation->bless_take(9);
    ADD_FAILURE() << "no take 9";
  } catch (const core::DomainError& error) {
    EXPECT_EQ(error.kind(), core::ErrorKind::not_found);
    EXPECT_EQ(std::string(error.what()), "take 9 not found in " + journal_file().string());
  }
}

TEST_F(DemoTakeJournal, TakesRecordedAtOnceGetDistinctIds) {
  auto curation = this->curation();
  TakeJournal& journal = curation->journal();
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&journal, i] {
      for (int k = 0; k < 5; ++k)
        journal.record_take("turn " + std::to_string(i), collab::CollabTurnResult{.assistant_text = "hi"});
    });
  for (std::thread& thread : threads)
    thread.join();
  std::set<long long> ids;
  for (const Json& take : curation->list_takes())
    ids.insert(take["take_id"].get<long long>());
  EXPECT_EQ(ids.size(), 40u);
  EXPECT_EQ(*ids.begin(), 1);
  EXPECT_EQ(*ids.rbegin(), 40);
}

TEST_F(DemoTakeJournal, ATakeReadsOnlyTheTailOfAHugeJournal) {
  // 256 MB of zero bytes in one line, as a hole that takes no disk space.
  constexpr std::uintmax_t HUGE_LINE_BYTES = 256u * 1024 * 1024;
  struct Case {
    const char* name;
    std::string after_huge_line;
    long long take_id;
    bool closes_last_line;
  } cases[] = {
      {"a huge line before the last take", "\n" + take_text(3) + "\n", 4, false},
      // No take near the end: the lines are counted through.
      {"a huge last line cut short", "", 3, true},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    dir_.write("src/demo_takes.jsonl", take_text(1) + "\n");
    fs::resize_file(journal_file(), fs::file_size(journal_file()) + HUGE_LINE_BYTES);
    std::ofstream(journal_file(), std::ios::binary | std::ios::app) << row.after_huge_line;
    const std::uintmax_t size_before = fs::file_size(journal_file());
    TakeJournal journal(dir_.path() / "src");
    std::string log;
    const auto growth =
        demo_testing::peak_growth_kib([&] { log = captured_log([&] { record_turn(journal); }); });
    EXPECT_NE(log.find(fmt::format("demo takes: recorded take {} (flow=collab)", row.take_id)),
              std::string::npos)
        << log;
    const std::string appended = bytes_from(journal_file(), size_before);
    const std::string line = appended.substr(row.closes_last_line ? 1 : 0);
    EXPECT_EQ(appended.front() == '\n', row.closes_last_line);
    EXPECT_EQ(line.rfind(take_start(row.take_id), 0), 0u) << line.substr(0, 200);
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    if (growth) {
      EXPECT_LT(*growth, 16 * 1024) << "KiB resident at the height of one take";
    }
  }
}

TEST_F(DemoTakeJournal, NumbersFollowTheLastTakePastBrokenAndBlankLines) {
  struct Case {
    const char* name;
    std::string journal;
    long long take_id;
  } cases[] = {
      {"an empty journal", "", 1},
      {"a broken line before the last take",
       take_text(1) + "\n{\"take_id\": 2, \"flo\n" + take_text(3) + "\n", 4},
      {"blank and broken lines after the last take", take_text(1) + "\n\n{\"take_id\"\n", 4},
      {"a last line cut short", take_text(1) + "\n" + take_text(2).substr(0, 30), 3},
      {"no take at all", "not json\n[1, 2]\n{\"take_id\": \"3\"}\n", 4},
      {"ids no take of this journal has", "{\"take_id\": 0}\n{\"take_id\": -5}\n{\"take_id\": 1.5}\n", 4},
      // A journal trimmed by hand keeps its numbering: no id comes twice.
      {"earlier lines removed by hand", take_text(7) + "\n", 8},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    dir_.write("src/demo_takes.jsonl", row.journal);
    TakeJournal journal(dir_.path() / "src");
    record_turn(journal);
    const std::string text = read(journal_file());
    const bool cut = !row.journal.empty() && row.journal.back() != '\n';
    const std::string kept = row.journal + (cut ? "\n" : "");
    ASSERT_EQ(text.substr(0, kept.size()), kept);
    const std::string line = text.substr(kept.size());
    EXPECT_EQ(line.rfind(take_start(row.take_id), 0), 0u) << line;
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
  }
}

TEST_F(DemoTakeJournal, ATakeOverTheLineBoundIsRefusedAndTheJournalKept) {
  dir_.write("src/demo_takes.jsonl", take_text(1) + "\n");
  TakeJournal journal(dir_.path() / "src");
  const std::string log = captured_log([&] {
    journal.record_take("turn",
                        collab::CollabTurnResult{.assistant_text = std::string(MAX_TAKE_LINE_BYTES, 'a')});
  });
  EXPECT_NE(log.find("[backend] WARNING: demo takes: failed to record take: a take of "), std::string::npos)
      << log;
  EXPECT_NE(
      log.find(" bytes is longer than the 16777216 bytes a line of " + journal_file().string() + " may hold"),
      std::string::npos)
      << log;
  EXPECT_TRUE(read(journal_file()) == take_text(1) + "\n") << "the journal changed";
  record_turn(journal);
  EXPECT_EQ(bytes_from(journal_file(), take_text(1).size() + 1).rfind(take_start(2), 0), 0u);
}

TEST_F(DemoTakeJournal, AJournalThatIsAFifoIsRefused) {
  fs::create_directories(journal_file().parent_path());
  ASSERT_EQ(::mkfifo(journal_file().c_str(), 0644), 0);
  TakeJournal journal(dir_.path() / "src");
  const std::string log = captured_log([&] { record_turn(journal); });
  EXPECT_NE(log.find("[backend] WARNING: demo takes: failed to record take: " + journal_file().string() +
                     " is not a regular file"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("recorded take"), std::string::npos) << log;
}

TEST_F(DemoTakeJournal, TwentyTakesAtOnceThroughTwoJournalsOnOneFile) {
  // Two journal objects stand for two services sharing the application folder.
  TakeJournal first(dir_.path() / "src");
  TakeJournal second(dir_.path() / "src");
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i)
    threads.emplace_back([&journal = i % 2 == 0 ? first : second] {
      for (int k = 0; k < 3; ++k)
        record_turn(journal);
    });
  for (std::thread& thread : threads)
    thread.join();
  std::ifstream in(journal_file(), std::ios::binary);
  std::set<long long> ids;
  int lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    const auto take = core::parse_json(line);
    ASSERT_TRUE(take && take->is_object()) << "line " << lines + 1 << ": " << line.substr(0, 200);
    ids.insert((*take)["take_id"].get<long long>());
  }
  EXPECT_EQ(lines, 60);
  EXPECT_EQ(ids.size(), 60u);
  EXPECT_EQ(*ids.begin(), 1);
  EXPECT_EQ(*ids.rbegin(), 60);
}

}  // namespace
}  // namespace demo
