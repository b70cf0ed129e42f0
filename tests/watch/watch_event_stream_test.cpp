// The watch event stream in-process: what it sends, and that it waits on the
// runtime's event hub and continues on the loop it was given, here a queue
// the test runs by hand.
#include <gtest/gtest.h>

#include "hotkeys/desktop_test_support.hpp"
#include "support/manual_executors.hpp"
#include "watch/watch_routes.hpp"

namespace watch {
namespace {

using desktop_test::ScopedEnv;
using desktop_test::TempDir;

// The runtime appends events on the test's own thread, and the stream's continuations queue in
// loop_ until run_loop() is called, so each test decides when a frame may go out. frames_ records
// each delivery, with nothing standing for the end of the stream.
class WatchEventStreamTest : public ::testing::Test {
 protected:
  TempDir home_;
  ScopedEnv home_env_{"HOME", home_.path().string()};
  ScopedEnv export_env_{"QUAVIX_ABLETON_OUTPUT_DIR", std::nullopt};
  std::shared_ptr<WatchFolderRuntime> runtime_;
  testing_support::ManualExecutors loop_;
  std::vector<std::optional<std::string>> frames_;

  void SetUp() override {
    fs::create_directories(home_ / "inbox");
    auto store = std::make_shared<prefs::HotkeySettingsStore>(
        prefs::StoreOptions{home_ / ".orvane_app_prefs", home_ / ".corvel_prefs", "other"});
    // The folder is put into the store before the runtime exists, so no folder update event is
    // written and the first start gives events 1 and 2.
    store->update_watch_preferences((home_ / "inbox").string(), std::nullopt);
    WatchOptions options;
    options.midi_output_dir = [out = home_ / "out"] { return out; };
    runtime_ = std::make_shared<WatchFolderRuntime>(store, options);
  }
  void TearDown() override { runtime_->shutdown(); }

  std::shared_ptr<http::EventStream> open(long long cursor, bool once) {
    return watch_event_stream_response(runtime_, loop_.loop_poster(), cursor, once).stream;
  }
  http::EventStream::Deliver collect() {
    return [this](http::EventStream::Frame frame) {
      frames_.push_back(frame ? std::optional<std::string>(*frame) : std::nullopt);
    };
  }
  std::string frame_of(long long seq) const {
    // Sequence numbers have no gaps, so the first event after seq - 1 is seq itself. The event
    // must still be in the runtime's list.
    return "data: " + core::spaced_json(runtime_->get_events_after(seq - 1)[0]) + "\n\n";
  }
};

TEST_F(WatchEventStreamTest, CaughtUpStreamWaitsOnTheHubAndResumesOnTheLoop) {
  auto stream = open(runtime_->latest_seq(), false);
  stream->next(collect());
  EXPECT_TRUE(frames_.empty());
  EXPECT_EQ(runtime_->event_hub().subscriber_count(), 1u) << "waiting on the hub";
  EXPECT_EQ(loop_.run_loop(), 0) << "nothing scheduled while waiting";

  runtime_->start_watching();  // events 1 and 2, appended on this thread
  EXPECT_TRUE(frames_.empty()) << "frames go out on the loop only";
  // Two events were appended but one task is queued: the subscription is used up by the first
  // wake.
  EXPECT_EQ(loop_.run_loop(), 1);
  ASSERT_EQ(frames_.size(), 1u);
  EXPECT_EQ(frames_[0], frame_of(1));
  EXPECT_TRUE(frames_[0]->starts_with(R"(data: {"seq": 1, "type": "status", "timestamp": ")")) << *frames_[0];

  // No run_loop() is needed here, since a frame already read is delivered within next().
  stream->next(collect());  // the second event was read with the first
  ASSERT_EQ(frames_.size(), 2u);
  EXPECT_EQ(frames_[1], frame_of(2));

  stream->next(collect());
  EXPECT_EQ(runtime_->event_hub().subscriber_count(), 1u);
  stream->cancel();
  EXPECT_EQ(runtime_->event_hub().subscriber_count(), 0u) << "cancel unsubscribes";
  runtime_->stop_watching();
  EXPECT_EQ(loop_.run_loop(), 0);
  EXPECT_EQ(frames_.size(), 2u) << "nothing after cancel";
}

TEST_F(WatchEventStreamTest, OnceEndsAfterTheFirstBatch) {
  struct Row {
    const char* name;
    long long cursor;
    std::vector<long long> sent;
  };
  runtime_->start_watching();  // events 1 and 2
  for (const Row& row : std::vector<Row>{{"pending at once", 0, {1, 2}}, {"pending later", 2, {3, 4}}}) {
    SCOPED_TRACE(row.name);
    frames_.clear();
    auto stream = open(row.cursor, true);
    stream->next(collect());
    // No frame yet means that nothing was pending. Both stop events are appended before the loop
    // runs, so the batch finds 3 and 4 together.
    if (frames_.empty()) {
      runtime_->stop_watching();  // events 3 and 4
      loop_.run_loop();
    }
    // One frame has already come, so two more calls give the second event and then the end: three
    // frames for two events.
    for (size_t i = 1; i <= row.sent.size(); ++i)
      stream->next(collect());
    ASSERT_EQ(frames_.size(), row.sent.size() + 1);
    for (size_t i = 0; i < row.sent.size(); ++i)
      EXPECT_EQ(frames_[i], frame_of(row.sent[i]));
    EXPECT_EQ(frames_.back(), std::nullopt) << "the end of the stream";
  }
}

TEST_F(WatchEventStreamTest, StreamDroppedWhileWaitingLeavesNoSubscription) {
  // The stream is a temporary and is destroyed at the end of this statement, while its next() is
  // still waiting.
  open(runtime_->latest_seq(), false)->next(collect());
  EXPECT_EQ(runtime_->event_hub().subscriber_count(), 0u);
  runtime_->start_watching();
  EXPECT_EQ(loop_.run_loop(), 0);
  EXPECT_TRUE(frames_.empty());
}

}  // namespace
}  // namespace watch
