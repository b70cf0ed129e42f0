// The take journal: ids count every line, a line cut short is closed before
// the next take, broken lines are skipped by readers, and takes recorded at
// once never share an id.
#include "demo/take_journal.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "core/base64.hpp"
#include "core/errors.hpp"
#include "support/log_capture.hpp"
#include "support/store_fixture.hpp"

namespace demo {
namespace {

namespace fs = std::filesystem;
using core::Json;
using demo_testing::CLIP;
using demo_testing::read;
using testing_support::captured_log;

using DemoTakeJournal = demo_testing::DemoCacheStore;

TEST_F(DemoTakeJournal, JournalNumbersTakesAndSkipsBrokenLines) {
  auto curation = this->curation();
  const fs::path midi = dir_.write("out/a.mid", "MThd");
  // Three lines (one blank, one broken) already there, the last one cut short.
  dir_.write("src/demo_takes.jsonl", "{\"take_id\": 1}\n\n{\"take_id\": 3, \"entry\": {\"prompt_key\"");
  // The third line has no line end, so the new take must first close it or it would be glued to
  // the broken text and lost with it. Its id is 4 because three lines stand before it, even though
  // only one of them is a readable take.
  curation->journal().record_take(DemoFlow::process, "Make It Brighter",
                                  {{"intent", "edit"}, {"output_path", midi.string()}}, CLIP);
  std::vector<Json> takes;
  const std::string log = captured_log([&] { takes = curation->list_takes(); });
  EXPECT_NE(log.find("demo takes: skipping malformed journal line"), std::string::npos);
  // Takes 1 and 4 are left. The broken line causes the warning, while the blank one is passed over
  // without any.
  ASSERT_EQ(takes.size(), 2u);
  const Json& take = takes[1];
  EXPECT_EQ(take["take_id"], 4);
  EXPECT_EQ(take["flow"], "process");
  EXPECT_EQ(take["prompt"], "Make It Brighter");
  EXPECT_EQ(take["entry"]["prompt_key"], "make it brighter");
  EXPECT_EQ(take["entry"]["midi_output_b64"], core::base64_encode("MThd"));
  // One line, spaced form.
  const std::string text = read(journal_file());
  // The leading line break in the searched text proves that the take begins a line of its own.
  EXPECT_NE(text.find("\n{\"take_id\": 4, \"flow\": \"process\", \"prompt\": \"Make It Brighter\", "),
            std::string::npos);

  const CacheEntry blessed = curation->bless_take(4);
  EXPECT_EQ(blessed.prompt_key, "make it brighter");
  // open() builds a second cache on the same directory, so finding the entry there shows that
  // blessing saved it to disk and not just in memory.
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
  // The journal is shared by reference, but i is copied, as the loop goes on changing it while the
  // threads run.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&journal, i] {
      for (int k = 0; k < 5; ++k)
        journal.record_take(DemoFlow::collab, "turn " + std::to_string(i), {{"assistant_text", "hi"}});
    });
  // All threads must be joined before the journal is read, and a std::thread destroyed while still
  // joinable would end the program.
  for (std::thread& thread : threads)
    thread.join();
  std::set<long long> ids;
  for (const Json& take : curation->list_takes())
    ids.insert(take["take_id"].get<long long>());
  // Eight threads with five takes each give 40 ids. Being distinct and running from 1 to 40, they
  // leave no gap.
  EXPECT_EQ(ids.size(), 40u);
  EXPECT_EQ(*ids.begin(), 1);
  EXPECT_EQ(*ids.rbegin(), 40);
}

}  // namespace
}  // namespace demo
