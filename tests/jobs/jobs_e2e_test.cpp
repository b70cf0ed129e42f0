// Jobs over real HTTP: the test-only server creates scripted jobs; the
// product's job endpoints and event stream are exercised as a client would.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>

#include "core/env.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/shared_server.hpp"

namespace {

using core::Json;
using testing_support::http_request;
using testing_support::HttpConnection;

// The same token the shared server is started with. The event stream also takes it as the query
// parameter "token", which several tests use instead of this header.
const std::map<std::string, std::string> AUTH = {{"Authorization", "Bearer tok"}};

// The tests share one server process, so its jobs and its log output carry over from one to the
// next. Each test creates its own jobs, and log checks look for a job id or a text particular to
// that test.
class JobsTest : public testing_support::SharedServerTest {
 protected:
  static void SetUpTestSuite() { start_shared_server(FIXTURE_SERVER, {{"QUAVIX_API_TOKEN", "tok"}}); }

  // Posts a script for the job to act out: lines to log, delays, a result or a failure. A failed
  // status is reported with EXPECT because gtest's ASSERT macros cannot be used in a function that
  // returns a value.
  static std::string create(const Json& script) {
    auto response = http_request(port(), "POST", "/api/v1/test/jobs", AUTH, script.dump());
    EXPECT_EQ(response.status, 200) << response.body;
    return response.json()["job_id"].get<std::string>();
  }

  // Reads a whole stream; returns its events.
  static std::vector<Json> follow(HttpConnection& connection, const std::string& job_id) {
    auto head = connection.begin("GET", "/api/v1/jobs/" + job_id + "/events?token=tok");
    EXPECT_EQ(head.status, 200);
    std::vector<Json> events;
    // The loop ends when the connection yields no further frame, so a caller gets its events only
    // once the stream is over.
    while (auto frame = connection.read_sse_frame())
      events.push_back(*core::parse_json(*frame));
    return events;
  }

  // Sends a request for the job's stream in `version` and returns all that
  // arrives until the server closes the connection.
  static std::string read_whole_stream(const std::string& job_id, const std::string& version) {
    HttpConnection connection(port());
    // Written by hand to choose the protocol version and to get the reply with its framing intact,
    // which read_sse_frame would strip.
    connection.send_raw("GET /api/v1/jobs/" + job_id + "/events?token=tok " + version + "\r\n\r\n");
    std::string reply;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Two limits keep a stream that stays open from hanging the test: 10 seconds for one read and
    // 20 for the whole. What had arrived by then is returned, and the caller's checks judge it.
    while (std::chrono::steady_clock::now() < deadline) {
      auto part = connection.read_some(std::chrono::seconds(10));
      if (!part || part->empty()) break;
      reply += *part;
    }
    return reply;
  }

  // The reply holds the events from index `from` on and "total", the length of the whole list.
  // Tests wait for a job to reach a known point by watching the total.
  static Json poll(const std::string& job_id, long long from = 0) {
    return http_request(port(), "GET", "/api/v1/jobs/" + job_id + "/events-since/" + std::to_string(from),
                        AUTH)
        .json();
  }
};

// Absent members are left out of the event JSON, hence the contains checks. The result is not part
// of the words, so tests compare it separately.
std::vector<std::string> summary(const std::vector<Json>& events) {
  std::vector<std::string> out;
  for (const auto& event : events) {
    std::string text = event["type"].get<std::string>();
    if (event.contains("message")) text += ":" + event["message"].get<std::string>();
    if (event.contains("error")) text += ":" + event["error"].get<std::string>();
    out.push_back(text);
  }
  return out;
}

TEST_F(JobsTest, SeveralReadersFollowOneJobLiveToItsEnd) {
  const std::string job_id =
      create({{"lines", {"one", "two", "three"}}, {"delay_ms", 60}, {"result", {{"n", 1}}}});
  // Sized before the threads start: each thread keeps a reference to its own element, which
  // growing the vector would invalidate.
  std::vector<std::vector<Json>> seen(3);
  std::vector<std::thread> readers;
  for (auto& events : seen) {
    readers.emplace_back([&events, job_id] {
      HttpConnection connection(port());
      events = follow(connection, job_id);
      // The server closes the connection after the stream's end instead of keeping it for another
      // request.
      EXPECT_TRUE(connection.wait_closed(std::chrono::seconds(2)));
    });
  }
  for (auto& reader : readers)
    reader.join();
  for (const auto& events : seen) {
    // The expected list is the same for each reader whenever it joined, because a stream begins
    // with the history from the first event and then follows.
    EXPECT_EQ(summary(events), (std::vector<std::string>{"status:queued", "status:running", "log:one",
                                                         "log:two", "log:three", "done"}));
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["result"], (Json{{"n", 1}}));
  }
  auto snapshot = http_request(port(), "GET", "/api/v1/jobs/" + job_id, AUTH).json();
  EXPECT_EQ(snapshot["status"], "succeeded");
  EXPECT_EQ(snapshot["operation"], "openai_process");
  EXPECT_EQ(snapshot["input"]["lines"].size(), 3u);
  // Waits for the line, as the server's log reaches the test by another way than the response and
  // may come later.
  EXPECT_TRUE(process().wait_for_line("job lookup hit job_id=" + job_id + " status=succeeded"));
}

TEST_F(JobsTest, StreamHeadersAndExactFrames) {
  const std::string job_id =
      create({{"lines", {"caf\xC3\xA9 \xE2\x99\xAA"}}, {"result", {{"path", "/x.mid"}}}});
  HttpConnection connection(port());
  auto head = connection.begin("GET", "/api/v1/jobs/" + job_id + "/events", AUTH);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-type"), "text/event-stream; charset=utf-8");
  EXPECT_EQ(head.header("cache-control"), "no-cache");
  EXPECT_EQ(head.header("x-accel-buffering"), "no");
  EXPECT_EQ(head.header("connection"), "keep-alive");
  std::vector<std::string> frames;
  while (auto frame = connection.read_sse_frame())
    frames.push_back(*frame);
  // Queued, running, the one line and done.
  ASSERT_EQ(frames.size(), 4u);
  // Compared as text, not parsed, so that the spacing after colons and commas and the order of the
  // members are pinned too.
  EXPECT_EQ(frames[0].rfind(R"({"type": "status", "timestamp": ")", 0), 0u) << frames[0];
  EXPECT_NE(frames[2].find(R"("message": "caf\u00e9 \u266a"})"), std::string::npos) << frames[2];
  // The escapes in the raw frame stand for the same text: parsed, they give back the UTF-8 bytes
  // that the script sent.
  EXPECT_EQ((*core::parse_json(frames[2]))["message"], "caf\xC3\xA9 \xE2\x99\xAA");
  EXPECT_NE(frames[3].find(R"("result": {"path": "/x.mid"}})"), std::string::npos) << frames[3];
}

// HTTP/1.0 has no chunks: the stream is the frames alone, ended by closing the connection.
TEST_F(JobsTest, Http10StreamIsCloseDelimited) {
  const std::string job_id = create({{"lines", {"one"}}, {"delay_ms", 30}, {"result", {{"n", 1}}}});
  const std::string reply = read_whole_stream(job_id, "HTTP/1.0");
  const auto head_end = reply.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos) << reply;
  // Header names are case-insensitive, so the head is lowered before the searches.
  const std::string head = core::lower(reply.substr(0, head_end));
  const std::string body = reply.substr(head_end + 4);
  EXPECT_EQ(head.rfind("http/1.0 200", 0), 0u) << head;
  EXPECT_EQ(head.find("transfer-encoding"), std::string::npos) << head;
  // With neither a length nor chunks announced, closing the connection is the one sign of the
  // body's end, so the next check requires the close to be announced.
  EXPECT_EQ(head.find("content-length"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nconnection: close"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\ncontent-type: text/event-stream; charset=utf-8"), std::string::npos) << head;
  std::vector<Json> events;
  std::size_t at = 0;
  // Requires the body to be frames from its first byte to its last; a chunk size between two
  // frames would fail the "data: " comparison. For "data: {}\n\n" at 0, end is 8, the payload is
  // the 8 - 0 - 6 = 2 bytes after the prefix, and the next frame starts at 10.
  while (at < body.size()) {
    ASSERT_EQ(body.compare(at, 6, "data: "), 0) << body.substr(at);
    const auto end = body.find("\n\n", at);
    ASSERT_NE(end, std::string::npos) << body.substr(at);
    auto event = core::parse_json(body.substr(at + 6, end - at - 6));
    ASSERT_TRUE(event) << body.substr(at);
    events.push_back(*event);
    at = end + 2;
  }
  EXPECT_EQ(summary(events),
            (std::vector<std::string>{"status:queued", "status:running", "log:one", "done"}));
}

// Readers of one job share each frame's bytes, whatever their framing: the
// HTTP/1.1 readers get every frame as a chunk of exactly its size and the
// body's end once, after the closing frame; the HTTP/1.0 readers the frames
// alone. Both kinds follow the job live, then both read its history.
TEST_F(JobsTest, ChunkedAndHttp10ReadersOfOneJobEachGetTheirFraming) {
  // The start delay gives the four live readers time to connect before the lines begin, and the
  // delay between lines spreads the frames over time.
  const std::string job_id =
      create({{"lines", {"one", "two"}}, {"delay_ms", 30}, {"start_delay_ms", 300}, {"result", {{"n", 1}}}});
  struct Reader {
    std::string version;
    std::string reply;
  };
  // The two versions alternate, so that readers with different framing are attached to the job at
  // the same moment.
  std::vector<Reader> live{{"HTTP/1.1", ""}, {"HTTP/1.0", ""}, {"HTTP/1.1", ""}, {"HTTP/1.0", ""}};
  std::vector<std::thread> threads;
  for (auto& reader : live)
    threads.emplace_back([&reader, &job_id] { reader.reply = read_whole_stream(job_id, reader.version); });
  for (auto& thread : threads)
    thread.join();
  // Live readers come first, then one late reader of each version, whose streams consist of
  // history alone; the index in the trace tells them apart.
  std::vector<Reader> readers = live;
  for (const char* version : {"HTTP/1.1", "HTTP/1.0"})
    readers.push_back({version, read_whole_stream(job_id, version)});

  const std::vector<std::string> expected = {"status:queued", "status:running", "log:one", "log:two", "done"};
  std::vector<std::string> first_frames;
  for (std::size_t i = 0; i < readers.size(); ++i) {
    const Reader& reader = readers[i];
    SCOPED_TRACE(std::to_string(i) + " " + reader.version);
    const auto head_end = reader.reply.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << reader.reply;
    std::string body = reader.reply.substr(head_end + 4);
    if (reader.version == "HTTP/1.1") {
      // Each chunk: its size in hex, CRLF, that many bytes, CRLF; then "0" and the end.
      std::string frames;
      std::size_t at = 0;
      for (;;) {
        // Walks the chunks by their sizes. For "5\r\nhello\r\n" at 0, line_end is 1, the data
        // starts at 3, and the next chunk at 1 + 2 + 5 + 2 = 10.
        const auto line_end = body.find("\r\n", at);
        ASSERT_NE(line_end, std::string::npos) << body.substr(at);
        const std::size_t size = std::stoul(body.substr(at, line_end - at), nullptr, 16);
        if (size == 0) {
          // From line_end on there may be just the CRLF of the "0" line and the empty line that
          // ends the body. A second end, or a frame after it, would make this longer.
          EXPECT_EQ(body.substr(line_end), "\r\n\r\n") << "only the body's end after the last chunk";
          break;
        }
        // Checked before the bytes are touched, so a chunk cut short stops the test here with the
        // remaining text shown.
        ASSERT_LE(line_end + 2 + size + 2, body.size()) << body.substr(at);
        EXPECT_EQ(body.compare(line_end + 2 + size, 2, "\r\n"), 0) << body.substr(at);
        frames += body.substr(line_end + 2, size);
        at = line_end + 2 + size + 2;
      }
      // With the chunk framing taken off, both versions go through the same frame check below.
      body = frames;
    }
    std::vector<std::string> frames;
    std::vector<Json> events;
    for (std::size_t at = 0; at < body.size();) {
      ASSERT_EQ(body.compare(at, 6, "data: "), 0) << body.substr(at);
      const auto end = body.find("\n\n", at);
      ASSERT_NE(end, std::string::npos) << body.substr(at);
      // Keeps the closing blank line, so the comparison between readers covers each frame's full
      // bytes.
      frames.push_back(body.substr(at, end + 2 - at));
      auto event = core::parse_json(body.substr(at + 6, end - at - 6));
      ASSERT_TRUE(event) << frames.back();
      events.push_back(*event);
      at = end + 2;
    }
    EXPECT_EQ(summary(events), expected);
    // The first reader's frames become the reference. They contain timestamps, so equality shows
    // that the others got the very same events and not similar ones made for them.
    if (first_frames.empty()) first_frames = frames;
    EXPECT_EQ(frames, first_frames) << "every reader gets the same frames";
  }
}

// The closing frame and the end of the chunked body leave in one send,
// whether the reader follows the job live or reads its finished history.
TEST(JobsSends, TheStreamsEndGoesInTheSendOfItsClosingFrame) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a preloaded library would come before the sanitizer's runtime";
#endif
  // The process id keeps test processes that run at the same time from sharing a log.
  const std::string log_path = ::testing::TempDir() + "/send-log-" + std::to_string(::getpid());
  // A log left by an earlier run with the same process id would add its sends to the count.
  std::remove(log_path.c_str());
  // Needs a server of its own: a preload takes effect only when a process starts, so the shared
  // one cannot be used.
  auto server = testing_support::start_server(
      FIXTURE_SERVER,
      {{"QUAVIX_API_TOKEN", "tok"}, {"LD_PRELOAD", SEND_LOG_LIBRARY}, {"QUAVIX_SEND_LOG", log_path}});
  const auto created =
      http_request(server.port, "POST", "/api/v1/test/jobs", AUTH,
                   Json{{"lines", {"one"}}, {"delay_ms", 30}, {"result", {{"n", 1}}}}.dump());
  const std::string job_id = created.json()["job_id"].get<std::string>();
  // The order matters: the live loop ends only after the closing frame, so the second reader is
  // sure to find a finished job.
  for (const char* reader : {"live", "late"}) {
    SCOPED_TRACE(reader);
    HttpConnection connection(server.port);
    connection.begin("GET", "/api/v1/jobs/" + job_id + "/events?token=tok");
    std::size_t frames = 0;
    while (connection.read_sse_frame())
      ++frames;
    EXPECT_EQ(frames, 4u);
  }
  // The records of every send: the size line, then the bytes. A send is
  // recorded after it returns, so the record of the last one may still be on
  // its way when the reader has its bytes.
  std::string log;
  std::vector<std::string> closing_sends;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Reads the log again until both closing sends are in it or the time is up; the first pass does
  // not sleep.
  for (bool first = true;; first = false) {
    if (!first) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream file(log_path, std::ios::binary);
    log.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    // Each pass parses the file from its start, so matches of the pass before would be counted
    // twice.
    closing_sends.clear();
    for (std::size_t at = 0; at < log.size();) {
      const auto line_end = log.find('\n', at);
      if (line_end == std::string::npos) break;
      // The bytes sent contain newlines themselves, so the size, not the next line break, tells
      // where a record ends.
      const std::size_t size = std::stoul(log.substr(at, line_end - at));
      // A record still being written ends this pass; the next one reads it whole.
      if (line_end + 1 + size > log.size()) break;
      const std::string sent = log.substr(line_end + 1, size);
      // The space after the colon is the stream's way of writing JSON, so this finds the sends
      // that carry a closing frame.
      if (sent.find(R"("type": "done")") != std::string::npos) closing_sends.push_back(sent);
      at = line_end + 1 + size;
    }
    if (closing_sends.size() >= 2 || std::chrono::steady_clock::now() > deadline) break;
  }
  ASSERT_EQ(closing_sends.size(), 2u) << log;
  // The expected ending, piece by piece: the JSON's last brace, the frame's blank line, the CRLF
  // that closes its chunk, then the zero chunk and the empty line that end the body.
  for (const std::string& sent : closing_sends)
    EXPECT_TRUE(sent.ends_with("}\n\n\r\n0\r\n\r\n")) << sent;
  std::remove(log_path.c_str());
}

TEST_F(JobsTest, LateReaderOfAFailedJobGetsTheHistoryAndTheEnd) {
  const std::string job_id =
      create({{"lines", {"working"}}, {"fail", "Rate limit reached: try again in 20s"}});
  // Wait for the failure by polling.
  for (int i = 0; i < 200 && poll(job_id)["total"] != 4; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  HttpConnection connection(port());
  auto events = follow(connection, job_id);
  EXPECT_EQ(summary(events), (std::vector<std::string>{"status:queued", "status:running", "log:working",
                                                       "error:Rate limit reached: try again in 20s"}));
  auto snapshot = http_request(port(), "GET", "/api/v1/jobs/" + job_id, AUTH).json();
  EXPECT_EQ(snapshot["status"], "failed");
  EXPECT_EQ(snapshot["error"], "Rate limit reached: try again in 20s");
  // The kind comes from the failure's type, never from its text: a plain error is "internal".
  EXPECT_EQ(snapshot["error_kind"], "internal");
  EXPECT_EQ(events.back()["error_kind"], "internal");
  EXPECT_TRUE(process().wait_for_line("[backend] ERROR: scripted job failed"));
}

// Frames are written at once while the socket takes them. A reader that
// reads nothing while megabytes of frames are appended fills its socket, and
// the rest reaches it later, whole and in order; a reader that comes after
// the end gets the same long history.
TEST_F(JobsTest, SlowAndLateReadersGetEveryFrameWholeAndInOrder) {
  // 1000 lines of some 4000 bytes make about 4 MB of frames, meant to be more than the socket
  // takes while its reader stands still.
  constexpr int LINES = 1000;
  const std::string filler(4000, 'x');
  Json lines = Json::array();
  for (int i = 0; i < LINES; ++i)
    lines.push_back(std::to_string(i) + " " + filler);
  // The start delay lets the slow reader attach before the lines are appended. The number in front
  // of each line is what makes a lost or swapped frame visible.
  const std::string job_id = create({{"lines", lines}, {"start_delay_ms", 200}, {"result", {{"n", 1}}}});
  HttpConnection slow(port());
  // Reads the response's head and then leaves the socket alone until the job has succeeded.
  ASSERT_EQ(slow.begin("GET", "/api/v1/jobs/" + job_id + "/events?token=tok").status, 200);
  for (int i = 0; i < 1000; ++i) {
    // Asked over separate connections, which also shows that the server still answers others while
    // one reader is stalled.
    auto snapshot = http_request(port(), "GET", "/api/v1/jobs/" + job_id, AUTH).json();
    if (snapshot["status"] == "succeeded") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto expect_whole_history = [&](HttpConnection& connection) {
    std::vector<Json> events;
    while (auto frame = connection.read_sse_frame())
      events.push_back(*core::parse_json(*frame));
    // The lines plus queued, running and done. The two status events come first, so line i is
    // event i + 2.
    ASSERT_EQ(events.size(), static_cast<std::size_t>(LINES + 3));
    for (int i = 0; i < LINES; ++i)
      ASSERT_EQ(events[static_cast<std::size_t>(i) + 2]["message"], std::to_string(i) + " " + filler) << i;
    EXPECT_EQ(events.back()["result"], (Json{{"n", 1}}));
  };
  {
    SCOPED_TRACE("reader that read nothing until the end");
    expect_whole_history(slow);
  }
  {
    SCOPED_TRACE("reader that came after the end");
    HttpConnection late(port());
    ASSERT_EQ(late.begin("GET", "/api/v1/jobs/" + job_id + "/events?token=tok").status, 200);
    expect_whole_history(late);
  }
}

TEST_F(JobsTest, EventsSincePagesThroughTheList) {
  const std::string job_id = create({{"lines", {"a", "b"}}});
  // Five events: queued, running, "a", "b" and done. The counts in the table rely on the finished
  // list.
  for (int i = 0; i < 200 && poll(job_id)["total"] != 5; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  struct Case {
    const char* name;
    // Text, not a number: the plus sign and the values beyond 64 bits have to reach the server as
    // written.
    std::string from;
    std::size_t expected;
  };
  // A start inside the list gives the rest of it, as 3 of 5 leaves 2. Starts at or past the total
  // give an empty page, negative ones the whole list, and numbers too large for 64 bits are
  // treated by their sign rather than refused.
  const Case cases[] = {
      {"from zero", "0", 5},
      {"middle", "3", 2},
      {"with a plus sign", "+3", 2},
      {"at total", "5", 0},
      {"beyond", "99", 0},
      {"negative", "-5", 5},
      {"nineteen digits", "9223372036854775807", 0},
      {"beyond 64 bits", "18446744073709551616", 0},
      {"a hundred digits", std::string(100, '9'), 0},
      {"a hundred digits, negative", "-" + std::string(100, '9'), 5},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    auto page = http_request(port(), "GET", "/api/v1/jobs/" + job_id + "/events-since/" + row.from, AUTH);
    ASSERT_EQ(page.status, 200) << page.body;
    // The total is the length of the whole list, whatever part of it the page holds.
    EXPECT_EQ(page.json()["total"], 5);
    EXPECT_EQ(page.json()["events"].size(), row.expected);
  }
  // What is not an integer is refused, unlike an integer out of range: a fraction, a letter, a
  // sign without digits, trailing text and a doubled sign.
  for (const char* index : {"1.5", "x", "-", "3a", "--3"}) {
    SCOPED_TRACE(index);
    auto refused = http_request(port(), "GET", "/api/v1/jobs/" + job_id + "/events-since/" + index, AUTH);
    ASSERT_EQ(refused.status, 422) << refused.body;
    const Json problem = refused.json()["detail"][0];
    EXPECT_EQ(problem["type"], "int_parsing");
    EXPECT_EQ(problem["loc"], (Json{"path", "start_index"}));
    EXPECT_EQ(problem["input"], index);
  }
  // Index 3 is the second line, after queued, running and "a", so the start index is itself part
  // of the page.
  EXPECT_EQ(poll(job_id, 3)["events"][0]["message"], "b");
  auto missing = http_request(port(), "GET", "/api/v1/jobs/nope/events-since/0", AUTH);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"detail":"Job nope not found"})");
  EXPECT_EQ(http_request(port(), "POST", "/api/v1/jobs/nope/cancel", AUTH).status, 404);
}

TEST_F(JobsTest, CancelingAProcessJobEndsTheStreamAndAddsNothingAfter) {
  const std::string job_id =
      create({{"lines", {"started"}}, {"wait_for_cancel", true}, {"fail", "stopped by its cancellation"}});
  HttpConnection connection(port());
  connection.begin("GET", "/api/v1/jobs/" + job_id + "/events?token=tok");
  std::vector<Json> events;
  // Takes exactly the three events that come before the wait, so the cancel is sure to meet a job
  // that is running.
  while (events.size() < 3)
    events.push_back(*core::parse_json(*connection.read_sse_frame()));

  auto canceled = http_request(port(), "POST", "/api/v1/jobs/" + job_id + "/cancel", AUTH);
  EXPECT_EQ(canceled.body, R"({"canceled":true,"job_id":")" + job_id + "\"}");
  while (auto frame = connection.read_sse_frame())
    events.push_back(*core::parse_json(*frame));
  EXPECT_EQ(summary(events),
            (std::vector<std::string>{"status:queued", "status:running", "log:started", "error:canceled"}));
  EXPECT_EQ(events.back()["error_kind"], "canceled");
  // A job already canceled refuses another cancel, with an ordinary answer and not an error
  // status.
  EXPECT_EQ(http_request(port(), "POST", "/api/v1/jobs/" + job_id + "/cancel", AUTH).json()["canceled"],
            false);

  // The work notices the flag and ends; nothing more is recorded, and the
  // failure its cancellation caused is not logged as one. A later job's
  // failure shows that the first one's would have been logged by now.
  ASSERT_TRUE(process().wait_for_line("work noticed the cancellation", std::chrono::seconds(30)));
  create({{"fail", "a failure of its own"}});
  ASSERT_TRUE(process().wait_for_line("a failure of its own", std::chrono::seconds(30)));
  // Searches all output so far, which proves something only because the later job's failure has
  // already been waited for.
  EXPECT_EQ(process().output().find("stopped by its cancellation"), std::string::npos);
  // Still the four events the stream showed: the failure thrown after the cancel was not appended,
  // even where no stream would have shown it.
  EXPECT_EQ(poll(job_id)["total"], 4);
  EXPECT_EQ(http_request(port(), "GET", "/api/v1/jobs/" + job_id, AUTH).json()["status"], "canceled");
}

TEST_F(JobsTest, CanceledEditJobStillRecordsItsOutcome) {
  const std::string job_id = create({{"operation", "openai_edit_midi"},
                                     {"policy", "record"},
                                     {"wait_for_cancel", true},
                                     {"result", {{"ok", true}}}});
  // Two events mean queued and running, so the cancel below reaches the work and not a job still
  // waiting for its thread.
  for (int i = 0; i < 200 && poll(job_id)["total"] != 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(http_request(port(), "POST", "/api/v1/jobs/" + job_id + "/cancel", AUTH).json()["canceled"],
            true);
  Json page;
  for (int i = 0; i < 200; ++i) {
    page = poll(job_id);
    // Looks at the last event, not the total: the cancellation is itself a closing event, and the
    // outcome follows it.
    if (page["events"].back()["type"] == "done") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::vector<Json> events(page["events"].begin(), page["events"].end());
  // The line logged after the cancel is kept as well, so under this policy the work goes on
  // reporting to its end.
  EXPECT_EQ(summary(events), (std::vector<std::string>{"status:queued", "status:running", "error:canceled",
                                                       "log:work noticed the cancellation", "done"}));
  EXPECT_EQ(http_request(port(), "GET", "/api/v1/jobs/" + job_id, AUTH).json()["status"], "succeeded");
  // A stream still ends at the cancellation.
  HttpConnection connection(port());
  // The history holds two more events after the cancellation, yet the reader gets none of them:
  // the first closing event ends a stream.
  EXPECT_EQ(summary(follow(connection, job_id)).back(), "error:canceled");
}

// Counts the entries of the process's descriptor directory in /proc, so it needs Linux. The
// entries "." and ".." are counted too, which does not matter as long as counts are only compared
// with each other. An unreadable directory gives 0.
std::size_t open_descriptors(pid_t pid) {
  std::size_t count = 0;
  DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  while (dir && ::readdir(dir))
    ++count;
  if (dir) ::closedir(dir);
  return count;
}

TEST_F(JobsTest, ReadersThatDisconnectAreReleasedAtOnce) {
  // The job waits for its cancel, so the streams stay open until the readers themselves leave.
  const std::string job_id = create({{"wait_for_cancel", true}});
  // A connection of the request before may still be closing: that only lowers
  // the count later, which the slack of the first check allows.
  const std::size_t before = open_descriptors(process().pid());
  {
    std::vector<std::unique_ptr<HttpConnection>> readers;
    for (int i = 0; i < 20; ++i) {
      readers.push_back(std::make_unique<HttpConnection>(port()));
      readers.back()->begin("GET", "/api/v1/jobs/" + job_id + "/events?token=tok");
      // Having a frame proves that the server has accepted this connection and is serving its
      // stream, so its descriptor is in the count below.
      ASSERT_TRUE(readers.back()->read_sse_frame());
    }
    EXPECT_GE(open_descriptors(process().pid()), before + 18);
  }
  std::size_t after = 0;
  // The readers were closed at the end of the block, but the server learns of it in its own time,
  // so it gets up to 100 tries of 10 ms. The job appends nothing meanwhile, so the release cannot
  // depend on a failed write of a later frame.
  for (int i = 0; i < 100; ++i) {
    after = open_descriptors(process().pid());
    if (after <= before) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_LE(after, before);
  // The job is unaffected and can still be followed to its end.
  http_request(port(), "POST", "/api/v1/jobs/" + job_id + "/cancel", AUTH);
  HttpConnection connection(port());
  // Twenty readers gone must leave the job's list and its waking of new readers intact.
  EXPECT_EQ(summary(follow(connection, job_id)).back(), "error:canceled");
}

TEST(JobsInline, CreatingRequestAnswersAfterTheJobHasFinished) {
  // The value has spaces around it on purpose: the setting must still count as on. No token is set
  // here, so the requests carry none.
  auto server = testing_support::start_server(FIXTURE_SERVER, {{"QUAVIX_RUN_JOBS_INLINE", " 1 "}});
  const auto started = std::chrono::steady_clock::now();
  auto created = http_request(server.port, "POST", "/api/v1/test/jobs", {},
                              Json{{"lines", {"x", "y"}}, {"delay_ms", 100}}.dump());
  // Three delays of 100 ms for a script of two lines. An answer sent before the job had ended
  // would come sooner.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
  const std::string job_id = created.json()["job_id"];
  // Asked once, without polling: the job must be finished by the time its creation is answered.
  EXPECT_EQ(http_request(server.port, "GET", "/api/v1/jobs/" + job_id).json()["status"], "succeeded");
  HttpConnection connection(server.port);
  connection.begin("GET", "/api/v1/jobs/" + job_id + "/events");
  std::vector<Json> events;
  while (auto frame = connection.read_sse_frame())
    events.push_back(*core::parse_json(*frame));
  // Running inline changes when the creator gets its answer, not what is recorded: the history is
  // that of a job run in the background.
  EXPECT_EQ(summary(events),
            (std::vector<std::string>{"status:queued", "status:running", "log:x", "log:y", "done"}));
}

}  // namespace
