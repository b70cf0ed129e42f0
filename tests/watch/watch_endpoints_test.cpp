// The watch endpoints and event stream over real HTTP against the service
// binary, with the runtime's real timings.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "hotkeys/backend_under_test.hpp"
#include "watch/smf_fixture.hpp"

namespace {

using desktop_test::age_file;
using desktop_test::BackendUnderTest;
using desktop_test::read_file;
using desktop_test::write_file;
using testing_support::HttpConnection;
using watch_test::smf;
namespace fs = std::filesystem;

// A live event stream: frames are read one at a time as they come.
class Stream {
 public:
  // Sends the request and keeps the response head, leaving the body open for next(). The path is
  // written out with its /api/v1 prefix, which the paths given to backend_.request leave off.
  Stream(int port, const std::string& query) : connection_(port) {
    head_ = connection_.begin("GET", "/api/v1/watch/events" + query);
  }
  const testing_support::HttpResponse& head() const { return head_; }
  // Returns the next event, or nothing after `timeout` or at the end.
  std::optional<core::Json> next(std::chrono::milliseconds timeout) {
    // A timeout and the end of the stream both come back as nothing, so a caller that must tell
    // them apart has to know which one to expect.
    auto frame = connection_.read_sse_frame(timeout);
    if (!frame) return std::nullopt;
    // The raw text is kept because parsing drops the spacing, which some tests compare as well.
    last_text_ = *frame;
    return core::Json::parse(*frame);
  }
  const std::string& last_text() const { return last_text_; }
  void close() { connection_.close(); }

 private:
  HttpConnection connection_;
  testing_support::HttpResponse head_;
  std::string last_text_;
};

// Reads one `once` batch after `cursor`; returns its events.
std::vector<core::Json> once_batch(int port, long long cursor) {
  // A `once` stream ends by itself after its batch. With nothing after the cursor it stays open
  // instead, and the loop gives up after ten seconds with an empty list.
  Stream stream(port, "?once=true&cursor=" + std::to_string(cursor));
  std::vector<core::Json> events;
  while (auto event = stream.next(std::chrono::seconds(10)))
    events.push_back(*event);
  return events;
}

bool names(const core::Json& event, const std::string& type, const std::string& message) {
  // Reading the message with a default keeps an event that has none from throwing; it then simply
  // does not match.
  return event["type"] == type && event.value("message", "") == message;
}

// The inbox lies inside the backend's home, so backend_ must be declared before inbox_. Starting
// the backend again keeps that home, which lets the tests look at what survives a restart.
class WatchEndpoints : public ::testing::Test {
 protected:
  BackendUnderTest backend_;
  fs::path inbox_ = backend_.home() / "inbox";

  void SetUp() override {
    fs::create_directories(inbox_);
    backend_.start();
  }

  // On a fresh service this writes events 1 to 3: the folder update, the status and the log line.
  // The path goes into the JSON unescaped, so it must hold no quote or backslash.
  void watch_inbox() {
    auto response =
        backend_.request("PUT", "/settings/watch",
                         R"({"watch_folder": ")" + inbox_.string() + R"(", "watching_requested": true})");
    // A failed ASSERT leaves this helper alone; the calling test goes on.
    ASSERT_EQ(response.status, 200) << response.body;
  }
};

TEST_F(WatchEndpoints, SessionWithSlowFileAndReconnects) {
  // Every settled file is reported, so the second one need not wait out the
  // five seconds between reports; the other timings are the real ones.
  backend_.start({{"QUAVIX_WATCH_ACCEPT_SPACING", "0"}});
  watch_inbox();
  core::Json status = backend_.json("GET", "/watch/status");
  // Comparing the dumped text pins the order of the members as well as their values.
  EXPECT_EQ(status.dump(), R"({"watch_folder":")" + inbox_.string() +
                               R"(","watching_requested":true,"watching_active":true,"output_format":"midi",)"
                               R"("status":"watching","last_error":null})");

  std::vector<core::Json> seen = once_batch(backend_.port(), 0);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_TRUE(names(seen[0], "watch_folder_updated", "Watch folder set to " + inbox_.string()));
  EXPECT_TRUE(names(seen[1], "status", "watching"));
  EXPECT_TRUE(names(seen[2], "log", "Started watching folder: " + inbox_.string()));

  // A file written slowly in pieces is neither reported nor moved before it
  // has settled: the pieces come far faster than the one-second settle age.
  Stream live(backend_.port(), "?cursor=" + std::to_string(seen.back()["seq"].get<long long>()));
  EXPECT_EQ(live.head().status, 200);
  EXPECT_EQ(live.head().header("content-type"), "text/event-stream; charset=utf-8");
  EXPECT_EQ(live.head().header("cache-control"), "no-cache");
  EXPECT_EQ(live.head().header("x-accel-buffering"), "no");
  const fs::path slow = inbox_ / "slow.mid";
  const std::string content = smf("written slowly");
  // Rounding up gives at most eight pieces: the 53 bytes of this file make seven pieces of 7 and a
  // last one of 4.
  const std::size_t piece = content.size() / 8 + 1;
  for (std::size_t at = 0; at < content.size(); at += piece) {
    // Opening and closing the file for each piece puts it on disk at once and renews the
    // modification time.
    std::ofstream(slow, std::ios::binary | std::ios::app) << content.substr(at, piece);
    // The wait for an event doubles as the writer's pause. Eight pauses of 150 ms add up to more
    // than the settle age of one second, while each one alone stays far below it.
    if (auto event = live.next(std::chrono::milliseconds(150))) {
      ADD_FAILURE() << "event while the file was being written: " << event->dump();
      // An unexpected event is kept all the same, so that it does not also show up as a gap in the
      // final check.
      seen.push_back(*event);
    }
  }
  const fs::path destination = backend_.midi_output() / "slow.mid";
  bool moved = false;
  while (!moved) {
    // The events before the move are collected on the way; the ten seconds apply to each wait and
    // not to the whole loop.
    auto event = live.next(std::chrono::seconds(10));
    ASSERT_TRUE(event) << "no artifact_processed for slow.mid";
    seen.push_back(*event);
    moved = names(*event, "artifact_processed", "Processed output artifact: slow.mid");
  }
  EXPECT_EQ(seen.back()["destination_path"], fs::canonical(destination).string());
  EXPECT_EQ(read_file(destination), content) << "moved before it was complete";
  EXPECT_FALSE(fs::exists(slow));
  // rfind with position 0 tests for a prefix. The raw frame must open with seq, type and timestamp
  // in this order, with a space after each colon and comma.
  EXPECT_EQ(live.last_text().rfind(R"({"seq": )" + std::to_string(seen.back()["seq"].get<long long>()) +
                                       R"(, "type": "artifact_processed", "timestamp": ")",
                                   0),
            0u)
      << live.last_text();
  // From here on the events reach no open stream, so the ones for take.midi can only come through
  // the cursor.
  live.close();

  // While nobody listens, a .midi file arrives; a reconnect with the last seq
  // as cursor gets exactly what was missed.
  const fs::path take = inbox_ / "take.midi";
  write_file(take, smf());
  // An age of ten seconds puts the file past the settle age from the start.
  age_file(take, 10.0);
  bool detected = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!detected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // The cursor is worked out once, before the loop body runs, so appending to seen inside it
    // does not change the request.
    for (const core::Json& event : once_batch(backend_.port(), seen.back()["seq"].get<long long>())) {
      seen.push_back(event);
      detected = detected || names(event, "midi_file_detected", "New MIDI file detected: take.midi");
    }
  }
  ASSERT_TRUE(detected);
  EXPECT_TRUE(fs::exists(take)) << ".midi files are reported, never moved";
  // Numbers that run from 1 without a break show that the live stream and the reconnects together
  // neither lost nor repeated an event.
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i]["seq"], static_cast<long long>(i + 1)) << "gap or repeat at " << i;
  }
}

TEST_F(WatchEndpoints, StreamStartingPoints) {
  watch_inbox();  // events 1 to 3
  // Without a cursor only later events arrive: the first one is number 4.
  Stream later(backend_.port(), "");
  ASSERT_EQ(backend_.request("POST", "/watch/stop").status, 200);
  auto event = later.next(std::chrono::seconds(5));
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["seq"], 4);
  EXPECT_EQ((*event)["message"], "stopped");

  // A negative cursor counts as 0; `once` ends after one batch.
  std::vector<core::Json> all = once_batch(backend_.port(), -7);
  // Three events from the start and two from the stop, the status and the log line.
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all.front()["seq"], 1);
  EXPECT_EQ(all.back()["message"], "Stopped watching folder.");

  // `once` with nothing pending stays open for the first events.
  Stream waiting(backend_.port(), "?once=1&cursor=5");
  ASSERT_EQ(backend_.request("POST", "/watch/start", "{}").status, 200);
  std::vector<long long> seqs;
  while (auto next = waiting.next(std::chrono::seconds(5)))
    seqs.push_back((*next)["seq"]);
  // The start writes two events; the batch holds the first one and, when the
  // second was already there, that one too.
  ASSERT_FALSE(seqs.empty());
  EXPECT_EQ(seqs.front(), 6);
  EXPECT_LE(seqs.size(), 2u);
  if (seqs.size() == 2) {
    EXPECT_EQ(seqs[1], 7);
  }
}

// Both streams should deliver events 4 and 5 as identical text. A .midi file is reported but not
// moved, so it gives just these two events.
TEST_F(WatchEndpoints, EventsOfTheWatchThreadReachEveryLiveStream) {
  watch_inbox();  // events 1 to 3
  Stream from_now(backend_.port(), "");
  Stream from_cursor(backend_.port(), "?cursor=3");
  const fs::path take = inbox_ / "take.midi";
  write_file(take, smf());
  age_file(take, 10.0);
  std::vector<std::string> texts[2];
  Stream* streams[2] = {&from_now, &from_cursor};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i == 0 ? "without a cursor" : "with a cursor");
    for (long long seq = 4; seq <= 5; ++seq) {
      auto event = streams[i]->next(std::chrono::seconds(20));
      ASSERT_TRUE(event) << "no event " << seq;
      EXPECT_EQ((*event)["seq"], seq);
      texts[i].push_back(streams[i]->last_text());
    }
  }
  EXPECT_EQ(texts[0], texts[1]);
  EXPECT_TRUE(names(core::Json::parse(texts[0][0]), "log", "Detected new file: take.midi")) << texts[0][0];
  EXPECT_TRUE(
      names(core::Json::parse(texts[0][1]), "midi_file_detected", "New MIDI file detected: take.midi"))
      << texts[0][1];
}

TEST_F(WatchEndpoints, ErrorAnswers) {
  // The export directory exists, so its refusal cannot be put down to a missing folder.
  fs::create_directories(backend_.midi_output());
  struct Row {
    const char* name;
    std::string method, path, body;
    int status;
    // Empty where just the status is checked; otherwise the whole detail is compared as compact
    // JSON.
    std::string detail;
  };
  const std::string missing = (backend_.home() / "missing").string();
  // The folder is sent with two spaces on either side and comes back in the message without them.
  const std::vector<Row> rows = {
      {"missing folder", "PUT", "/settings/watch", R"({"watch_folder": "  )" + missing + R"(  "})", 400,
       R"({"code":"invalid_watch_settings","message":"Watch folder does not exist: )" + missing + R"("})"},
      {"output directory", "PUT", "/settings/watch",
       R"({"watch_folder": ")" + backend_.midi_output().string() + R"("})", 400,
       R"({"code":"invalid_watch_settings","message":"Watch folder cannot use the Ableton/MIDI export )"
       R"(directory. Choose a separate input folder."})"},
      {"bad format on settings", "PUT", "/settings/watch", R"({"output_format": "wav"})", 400,
       R"({"code":"invalid_watch_settings","message":"Unsupported output format: wav"})"},
      {"bad format on start", "POST", "/watch/start", R"({"output_format": "wav"})", 400,
       R"({"code":"invalid_watch_start","message":"Unsupported output format: wav"})"},
      {"unknown conflict", "POST", "/watch/conflicts/abc/resolve", R"({"proceed": true})", 404,
       R"({"code":"conflict_not_found","message":"Unknown conflict: abc"})"},
      {"conflict without proceed", "POST", "/watch/conflicts/abc/resolve", "{}", 422, ""},
      {"start without body", "POST", "/watch/start", "", 422, ""},
      {"flag of the wrong type", "PUT", "/settings/watch", R"({"watching_requested": [true]})", 422, ""},
      {"cursor not an integer", "GET", "/watch/events?cursor=abc", "", 422,
       R"([{"type":"int_parsing","loc":["query","cursor"],"msg":"Input should be a valid integer, unable to )"
       R"(parse string as an integer","input":"abc"}])"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto response = backend_.request(row.method, row.path, row.body);
    EXPECT_EQ(response.status, row.status) << response.body;
    if (!row.detail.empty()) {
      EXPECT_EQ(response.json()["detail"].dump(), row.detail);
    }
  }
  // None of the refused requests may have started a run.
  EXPECT_EQ(backend_.json("GET", "/settings/watch")["status"], "stopped");
}

TEST_F(WatchEndpoints, RefusedFormatChangesNoSetting) {
  // The request pairs a valid folder and the wish to watch with a bad format. Comparing the whole
  // settings text before and after shows that the valid parts were not applied on their own.
  const std::string before = backend_.json("GET", "/settings/watch").dump();
  auto response = backend_.request("PUT", "/settings/watch",
                                   R"({"watch_folder": ")" + inbox_.string() +
                                       R"(", "watching_requested": true, "output_format": "wav"})");
  EXPECT_EQ(response.status, 400) << response.body;
  EXPECT_EQ(response.json()["detail"].dump(),
            R"({"code":"invalid_watch_settings","message":"Unsupported output format: wav"})");
  EXPECT_EQ(backend_.json("GET", "/settings/watch").dump(), before);
}

TEST_F(WatchEndpoints, WatchingResumesAfterRestartUntilStopped) {
  watch_inbox();
  // Starting again without a new request shows that the folder and the wish to watch were saved
  // and are taken up at startup.
  backend_.start();
  core::Json status = backend_.json("GET", "/watch/status");
  EXPECT_EQ(status["status"], "watching");
  EXPECT_EQ(status["watch_folder"], inbox_.string());

  status = backend_.json("POST", "/watch/stop");
  EXPECT_EQ(status["watching_requested"], false);
  // The status already reads as stopped in the answer; this line in the process output shows that
  // the stop was carried through before the restart.
  EXPECT_TRUE(backend_.process().wait_for_line("stopped watch runtime"));
  backend_.start();
  EXPECT_EQ(backend_.json("GET", "/watch/status")["status"], "stopped");

  // A saved folder that vanished: the default folder is watched instead.
  watch_inbox();
  // The folder goes while its path is still the saved one, so the next start finds a setting it
  // cannot use.
  fs::remove_all(inbox_);
  backend_.start();
  status = backend_.json("GET", "/watch/status");
  EXPECT_EQ(status["status"], "watching");
  EXPECT_EQ(status["watch_folder"], (backend_.home() / "Documents").string());
}

TEST_F(WatchEndpoints, TokenChecks) {
  backend_.start({{"QUAVIX_API_TOKEN", "secret"}});
  struct Row {
    std::string method, path, body;
  };
  // The status row carries the right token as a query parameter and is refused even so. The
  // conflict row gets 401 and not 404, so the token is checked before the conflict is looked up.
  for (const Row& row : std::vector<Row>{{"GET", "/settings/watch", ""},
                                         {"PUT", "/settings/watch", "{}"},
                                         {"POST", "/watch/start", "{}"},
                                         {"POST", "/watch/stop", ""},
                                         {"GET", "/watch/status?token=secret", ""},
                                         {"GET", "/watch/events?once=true", ""},
                                         {"POST", "/watch/conflicts/x/resolve", R"({"proceed": false})"}}) {
    SCOPED_TRACE(row.method + " " + row.path);
    auto refused = backend_.request(row.method, row.path, row.body);
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.body, R"({"detail":"Missing or invalid API token"})");
  }
  // The stream alone also takes the token as a query parameter.
  Stream stream(backend_.port(), "?token=secret&cursor=0&once=true");
  // The head alone is read, so the check does not depend on an event being there.
  EXPECT_EQ(stream.head().status, 200);
}

}  // namespace
