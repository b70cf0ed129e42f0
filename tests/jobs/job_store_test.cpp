/*
 * Drives the job store, its event cursors and the job runner in process, without a server or
 * threads of their own. Each test creates a job, moves it through its states and compares the
 * event list that those moves leave behind. A cursor reads that list by index and waits on the job
 * once it has caught up, so a store call can run the reader's callback before it returns. The
 * runner tests post work to hand-turned executors, where nothing runs until the test turns them,
 * which fixes the moment at which a cancel arrives.
 */
#include "jobs/job_store.hpp"

#include <gtest/gtest.h>

#include "core/cancel.hpp"
#include "jobs/job_runner.hpp"
#include "support/manual_executors.hpp"

namespace jobs {
namespace {

// Flattens the events to words, so one comparison checks both their order and their text. Results
// are left out: a "done" event reads just "done", and tests that care about its result look at the
// snapshot.
std::vector<std::string> kinds(const JobRecord& job) {
  std::vector<std::string> out;
  for (const auto& event : job.events()) {
    std::string kind = to_string(event.event_type);
    if (event.message) kind += ":" + *event.message;
    if (event.error) kind += ":" + *event.error;
    out.push_back(kind);
  }
  return out;
}

TEST(JobStore, LifecycleOfASucceedingJob) {
  JobStore store;
  auto job = store.create_job("openai_process", {{"instruction", "x"}});
  EXPECT_EQ(job->job_id.size(), 36u);
  EXPECT_EQ(store.get_job(job->job_id), job);
  EXPECT_EQ(store.get_job("missing"), nullptr);
  // Creation itself appends the "queued" event, so a new job already has events()[0], and job and
  // event carry the same time.
  EXPECT_EQ(job->created_at, job->updated_at());
  EXPECT_EQ(job->events()[0].timestamp, job->created_at);

  store.mark_running(*job);
  store.append_event(*job, EventType::log, "step");
  store.mark_succeeded(*job, {{"ok", true}});
  EXPECT_EQ(kinds(*job), (std::vector<std::string>{"status:queued", "status:running", "log:step", "done"}));
  const Json snapshot = job->snapshot();
  std::vector<std::string> keys;
  for (const auto& [key, value] : snapshot.items())
    keys.push_back(key);
  // The vectors compare in order, so this pins the sequence of the snapshot's members as well as
  // their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"job_id", "operation", "status", "created_at", "updated_at",
                                            "input", "result", "error", "error_kind"}));
  EXPECT_EQ(snapshot["status"], "succeeded");
  EXPECT_EQ(snapshot["result"]["ok"], true);
  EXPECT_TRUE(snapshot["error"].is_null());
  EXPECT_TRUE(snapshot["error_kind"].is_null());
}

TEST(JobStore, AFailureAndACancellationCarryTheirKindBesideTheText) {
  JobStore store;
  auto failed = store.create_job("openai_process", Json::object());
  store.mark_running(*failed);
  store.mark_failed(*failed, "OPENAI_RESPONSE_KEY not found in environment or .env",
                    core::FailureKind::missing_key);
  // The timestamp differs with each run, so it is spliced into the expected text; the rest is
  // compared byte for byte, including the place of error_kind right after error.
  EXPECT_EQ(
      failed->events().back().to_json().dump(),
      R"({"type":"error","timestamp":")" + failed->events().back().timestamp +
          R"(","error":"OPENAI_RESPONSE_KEY not found in environment or .env","error_kind":"missing_key"})");
  EXPECT_EQ(failed->snapshot()["error_kind"], "missing_key");

  auto canceled = store.create_job("openai_process", Json::object());
  ASSERT_TRUE(store.cancel_job(*canceled));
  EXPECT_EQ(canceled->events().back().to_json()["error_kind"], "canceled");
  // The snapshot's kind stands beside its error, which a cancellation leaves empty.
  EXPECT_TRUE(canceled->snapshot()["error_kind"].is_null());
}

TEST(JobStore, CancelOnlyFromQueuedOrRunning) {
  JobStore store;
  auto job = store.create_job("openai_edit_midi", Json::object());
  EXPECT_TRUE(store.cancel_job(*job));
  EXPECT_TRUE(job->cancel_requested());
  EXPECT_FALSE(store.cancel_job(*job));
  // The refused second cancel leaves no event, so a repeated request cannot give the job two
  // closing events.
  EXPECT_EQ(kinds(*job), (std::vector<std::string>{"status:queued", "error:canceled"}));
  // An edit job records its outcome after a cancellation.
  store.mark_succeeded(*job, Json::object());
  // The store lets a success replace the canceled status. Whether an outcome may follow a cancel
  // is therefore not decided in mark_succeeded; the runner takes a cancel_policy for that.
  EXPECT_EQ(job->snapshot()["status"], "succeeded");
  EXPECT_FALSE(store.cancel_job(*job));
}

TEST(JobEvent, JsonLeavesOutAbsentMembersAndKeepsOrder) {
  // The members are given by position: the third is the message, the fourth the result, the sixth
  // the progress. Those given as nullopt must not appear in the JSON, not even as null.
  JobEvent event{
      EventType::done, "2026-01-01T00:00:00+00:00", std::nullopt, Json{{"a", 1}}, std::nullopt, 0.5};
  EXPECT_EQ(event.to_json().dump(),
            R"({"type":"done","timestamp":"2026-01-01T00:00:00+00:00","result":{"a":1},"progress":0.5})");
  JobEvent log{EventType::log, "t", "caf\xC3\xA9 \xF0\x9F\x8E\xB9", std::nullopt, std::nullopt, std::nullopt};
  // A frame has a space after each colon and comma, unlike dump(), and is pure ASCII. The second
  // character, U+1F3B9, lies above U+FFFF and so becomes a surrogate pair: 0x1F3B9 - 0x10000 =
  // 0xF3B9, whose upper ten bits give d83c and lower ten dfb9.
  EXPECT_EQ(
      sse_frame(log),
      "data: {\"type\": \"log\", \"timestamp\": \"t\", \"message\": \"caf\\u00e9 \\ud83c\\udfb9\"}\n\n");
}

TEST(EventCursor, ReplaysThenFollowsAndEndsAtTheClosingEvent) {
  JobStore store;
  auto job = store.create_job("openai_process", Json::object());
  // A negative start counts as 0: the late cursor, begun at -5, must see the same events as the
  // first.
  EventCursor first(job, 0), late(job, -5);
  std::vector<std::string> seen_first, seen_late;
  bool first_ended = false;
  // One call of next delivers one index, so the callback asks again for the following one. It is a
  // std::function because the lambda has to name itself. An empty index means the stream has
  // ended, and the pump stops there.
  std::function<void()> pump_first = [&] {
    first.next([&](std::optional<std::size_t> index) {
      if (!index) {
        first_ended = true;
        return;
      }
      seen_first.push_back(to_string(job->events()[*index].event_type));
      pump_first();
    });
  };
  pump_first();
  EXPECT_EQ(seen_first, std::vector<std::string>{"status"});  // now waiting
  store.mark_running(*job);
  store.append_event(*job, EventType::log, "line");
  EXPECT_EQ(seen_first.size(), 3u);
  EXPECT_FALSE(first_ended);
  // Wakes the waiting cursor with the error event; the callback's next request then finds the
  // closing event behind it and gets the empty index, all before mark_failed returns.
  store.mark_failed(*job, "bad");
  EXPECT_TRUE(first_ended);
  EXPECT_EQ(seen_first, (std::vector<std::string>{"status", "status", "log", "error"}));

  // A late reader of a finished job gets the history and the end at once.
  std::function<void()> pump_late = [&] {
    late.next([&](std::optional<std::size_t> index) {
      if (!index) return;
      seen_late.push_back(to_string(job->events()[*index].event_type));
      pump_late();
    });
  };
  pump_late();
  EXPECT_EQ(seen_late, seen_first);
}

TEST(JobRecord, EachFrameIsSerialisedOnceAndShared) {
  JobStore store;
  auto job = store.create_job("openai_process", Json::object());
  // Held across the appends below, to be compared with what the job returns for the same index
  // afterwards.
  const auto first = job->frame(0);
  store.mark_running(*job);
  store.mark_succeeded(*job, Json{{"notes", Json::array({1, 2})}});
  ASSERT_EQ(job->events().size(), 3u);
  EXPECT_EQ(job->frame(0), first);  // later appends leave earlier frames alone
  for (std::size_t i = 0; i < job->events().size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(job->frame(i));
    EXPECT_EQ(*job->frame(i), sse_frame(job->events()[i]));
    // Compares addresses: asking twice must give the same buffer, not an equal copy, since readers
    // share it.
    EXPECT_EQ(job->frame(i).get(), job->frame(i).get());
  }
}

TEST(EventCursor, CancelledReaderIsNeverWokenAgain) {
  JobStore store;
  auto job = store.create_job("openai_process", Json::object());
  int deliveries = 0;
  {
    // The new job has one event, at index 0, so a cursor at 1 has nothing to deliver and registers
    // as waiting.
    EventCursor cursor(job, 1);  // caught up: waits
    cursor.next([&](std::optional<std::size_t>) { ++deliveries; });
    cursor.cancel();
  }
  // Would wake the cursor had it not been canceled; by now the cursor itself is gone too.
  store.mark_running(*job);
  EXPECT_EQ(deliveries, 0);
}

using testing_support::ManualExecutors;

TEST(JobRunner, CanceledBeforeItBeganNeverStarts) {
  struct Row {
    const char* name;
    bool loop_turned;  // the loop has handed the job to the job lane, which has no free thread yet
  };
  for (const Row row : {Row{"before the loop's turn", false}, Row{"while it waits for a job thread", true}}) {
    SCOPED_TRACE(row.name);
    ManualExecutors manual;
    JobStore store;
    JobRunner runner(store, manual.executors());
    auto job = store.create_job("openai_process", Json::object());
    bool ran = false;
    // Scheduling only posts the job; the body cannot run before the executors are turned below.
    runner.schedule_background_job(job, [&](JobContext&) {
      ran = true;
      return Json::object();
    });
    if (row.loop_turned) manual.run_loop();
    // In both rows the job still counts as queued here: being handed to the job lane is not yet
    // running.
    EXPECT_EQ(job->status(), JobStatus::queued);
    store.cancel_job(*job);
    manual.drain();
    EXPECT_FALSE(ran);
    EXPECT_EQ(kinds(*job), (std::vector<std::string>{"status:queued", "error:canceled"}));
  }
}

TEST(JobRunner, ProgressLinesReachTheLoopInOrderBeforeTheOutcome) {
  ManualExecutors manual;
  JobStore store;
  JobRunner runner(store, manual.executors());
  auto job = store.create_job("openai_process", Json::object());
  // The lines are appended from the job's side and must not be overtaken by the outcome, which is
  // known as soon as the body returns.
  runner.schedule_background_job(job, [](JobContext& context) {
    context.append_log("one");
    context.append_log("two");
    return Json{{"ok", true}};
  });
  manual.drain();
  EXPECT_EQ(kinds(*job),
            (std::vector<std::string>{"status:queued", "status:running", "log:one", "log:two", "done"}));
  EXPECT_EQ(job->snapshot()["result"], (Json{{"ok", true}}));
}

TEST(JobRunner, WorkSeesItsCancelFlagAsItsThreadsScopeAndAFailureAfterACancelReadsCanceled) {
  ManualExecutors manual;
  JobStore store;
  JobRunner runner(store, manual.executors());
  auto job = store.create_job("openai_edit_midi", Json::object());
  std::vector<bool> seen;
  runner.schedule_background_job(job,
                                 [&](JobContext&) -> Json {
                                   // Takes no job or context: the flag is found through the scope
                                   // that the runner sets for the thread running the work.
                                   seen.push_back(core::cancel_requested());
                                   store.cancel_job(*job);  // as the loop would, while the work runs
                                   seen.push_back(core::cancel_requested());
                                   throw std::runtime_error("transfer to http://x canceled");
                                 },
                                 {.cancel_policy = CancelPolicy::record_outcome});
  manual.drain();
  // The same call turns from false to true within one run, so the scope refers to the live flag
  // and is no copy taken at the start.
  EXPECT_EQ(seen, (std::vector<bool>{false, true}));
  EXPECT_FALSE(core::cancel_requested());  // the scope ended with the work
  // Cancelled before the loop took the "running" post: the failure still
  // follows, as the edit job's policy records it, and reads "canceled".
  EXPECT_EQ(kinds(*job), (std::vector<std::string>{"status:queued", "error:canceled", "error:canceled"}));
}

}  // namespace
}  // namespace jobs
