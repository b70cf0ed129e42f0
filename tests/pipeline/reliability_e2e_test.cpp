// The service under a faulty provider and hostile inputs, over real sockets
// against the loopback fake: stalled calls on every job thread, cancels,
// SIGTERM with a locked telemetry database, a link in the output folder, a
// clip far over the input limit and oversized or odd error bodies. Each test
// prints the figure it measures ("[figure] ...") for bench/README.md.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <thread>

#include "llm/fake_provider.hpp"
#include "llm/provider_answers.hpp"
#include "llm/scoped_env.hpp"
#include "llm/temp_dir.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using core::Json;
using llm_testing::FakeProvider;
using llm_testing::openai_text_answer_body;
using llm_testing::ScriptedAnswer;
using testing_support::http_request;
using testing_support::JobRun;
using Clock = std::chrono::steady_clock;

const std::map<std::string, std::string> AUTH = {{"Authorization", "Bearer tk"}};
const fs::path CLIP = fs::path(TESTDATA_DIR) / "clips" / "webern-logic_pro.mid";
constexpr const char* RESPONSES = "/v1/responses";
constexpr int JOB_THREADS = 8;

// Returns the peak resident memory of process `pid` in KiB (-1 when unknown).
long peak_resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Polls `done` every 10 ms until it holds or `timeout` passes.
template <typename Predicate>
bool eventually(Predicate done, std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// An answer that never comes within a test (the fake cuts it when it stops).
ScriptedAnswer stalled() {
  ScriptedAnswer answer = ScriptedAnswer::json(200, openai_text_answer_body("late"));
  answer.delay = std::chrono::minutes(5);
  return answer;
}

// A one-track clip of `notes` notes on middle C, one tick each, written with
// running status (six bytes a note), so a 60 MB file holds ten million notes.
std::string clip_bytes(std::size_t notes) {
  std::string track = std::string("\x00\x90\x3C\x40\x01\x3C\x00", 7);
  track.reserve(notes * 6 + 16);
  for (std::size_t i = 1; i < notes; ++i)
    track.append("\x00\x3C\x40\x01\x3C\x00", 6);
  track.append("\x00\xFF\x2F\x00", 4);
  std::string out("MThd\x00\x00\x00\x06\x00\x00\x00\x01\x01\xE0", 14);
  out += "MTrk";
  for (int shift = 24; shift >= 0; shift -= 8)
    out += static_cast<char>((track.size() >> shift) & 0xFF);
  return out + track;
}

class Reliability : public ::testing::Test {
 protected:
  void start(std::map<std::string, std::string> env = {}) {
    server_ = testing_support::start_server(BACKEND_BINARY,
                                            llm_testing::service_env(dir_.path(), fake_.base_url(), env));
  }

  std::string post(Json body, const std::string& route = "/api/v1/ai/openai/process") {
    if (!body.contains("file_path")) body["file_path"] = CLIP.string();
    if (!body.contains("instructions")) body["instructions"] = "make it rise";
    return testing_support::post_job(server_.port, route, body);
  }

  std::string status(const std::string& job_id) {
    return http_request(server_.port, "GET", "/api/v1/jobs/" + job_id, AUTH).json()["status"];
  }

  JobRun follow(const std::string& job_id) { return testing_support::follow_job(server_.port, job_id); }

  fs::path data() const { return dir_.path() / "data"; }

  // Starts one job per job thread and waits until each has its call stalled at the fake.
  std::vector<std::string> stall_every_job_thread() {
    fake_.set_default("POST", RESPONSES, stalled());
    std::vector<std::string> jobs;
    for (int i = 0; i < JOB_THREADS; ++i)
      jobs.push_back(post({}));
    EXPECT_TRUE(eventually([&] { return fake_.request_count() == JOB_THREADS; }, std::chrono::seconds(20)));
    return jobs;
  }

  llm_testing::TempDir dir_;
  FakeProvider fake_;
  testing_support::ServerUnderTest server_;
};

TEST_F(Reliability, ShortRoutesAnswerAtOnceWithEveryJobThreadStalled) {
  start();
  const std::vector<std::string> stalled_jobs = stall_every_job_thread();
  const std::string waiting = post({});

  for (const char* route : {"/api/v1/health", "/api/v1/settings/hotkeys", "/api/v1/watch/status"}) {
    SCOPED_TRACE(route);
    const auto started = Clock::now();
    const auto response = http_request(server_.port, "GET", route, AUTH);
    const double took = ms_since(started);
    EXPECT_EQ(response.status, 200);
    EXPECT_LT(took, 1000.0);
    std::cout << "[figure] " << route << " with every job thread stalled: " << took << " ms\n";
  }
  // The job beyond the threads waits its turn without a call.
  EXPECT_EQ(status(waiting), "queued");
  EXPECT_EQ(fake_.request_count(), static_cast<std::size_t>(JOB_THREADS));
  EXPECT_EQ(status(stalled_jobs.front()), "running");
}

TEST_F(Reliability, ACancelFreesItsJobThreadForTheNextJob) {
  start();
  const std::vector<std::string> stalled_jobs = stall_every_job_thread();
  const std::string waiting = post({});
  EXPECT_EQ(status(waiting), "queued");

  const auto started = Clock::now();
  const auto cancel =
      http_request(server_.port, "POST", "/api/v1/jobs/" + stalled_jobs.front() + "/cancel", AUTH);
  EXPECT_EQ(cancel.json()["canceled"], true);
  // The cancelled job's call ends, and the waiting job's first call starts.
  ASSERT_TRUE(eventually([&] { return fake_.request_count() == JOB_THREADS + 1; }, std::chrono::seconds(3)));
  const double took = ms_since(started);
  EXPECT_LT(took, 2000.0);
  std::cout << "[figure] cancel to the next job's first call: " << took << " ms\n";
  EXPECT_EQ(status(waiting), "running");
  EXPECT_EQ(status(stalled_jobs.front()), "canceled");
  EXPECT_EQ(follow(stalled_jobs.front()).last["error"], "canceled");
}

TEST_F(Reliability, ASuggestionWhoseClientLeftStopsItsCall) {
  start();
  fake_.set_default("POST", RESPONSES, stalled());
  {
    testing_support::HttpConnection connection(server_.port);
    const std::string body = R"({"digest": {"hash": "h1", "tracks": []}})";
    connection.send_raw(
        "POST /api/v1/ai/suggest HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer tk\r\n"
        "Content-Type: application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body);
    ASSERT_TRUE(eventually([&] { return fake_.request_count() == 1; }, std::chrono::seconds(10)));
  }  // the client goes away
  const auto started = Clock::now();
  ASSERT_TRUE(
      server_.process->wait_for_line("POST /api/v1/ai/suggest -> client went away", std::chrono::seconds(3)))
      << server_.process->output();
  std::cout << "[figure] suggestion call stopped after its client left: " << ms_since(started) << " ms\n";
  // Its call thread is free again: the short routes never waited anyway.
  EXPECT_EQ(http_request(server_.port, "GET", "/api/v1/health").status, 200);
}

TEST_F(Reliability, SigtermEndsWithinThreeSecondsWithALockedDatabaseAndStalledCalls) {
  start();
  stall_every_job_thread();
  // Another program holds the telemetry database: no row can be written.
  fs::create_directories(data() / "analytics");
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open((data() / "analytics" / "llm_calls.sqlite3").c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE; CREATE TABLE held (x);", nullptr, nullptr, nullptr),
            SQLITE_OK);

  const auto started = Clock::now();
  const int exit_status = server_.process->stop(SIGTERM);
  const double took = ms_since(started);
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  EXPECT_EQ(exit_status, 0);
  EXPECT_LT(took, 3000.0);
  std::cout << "[figure] SIGTERM with 8 stalled calls and a locked database: " << took << " ms\n";
  // The aborted calls' rows (at least one per stalled call) could not be
  // written: counted in one warning.
  const std::string output = server_.process->output();
  const std::string warning = "WARNING: llm telemetry: ";
  const auto at = output.find(warning);
  ASSERT_NE(at, std::string::npos) << output;
  EXPECT_GE(std::stoi(output.substr(at + warning.size())), JOB_THREADS);
  EXPECT_EQ(output.find(warning, at + 1), std::string::npos);
  EXPECT_NE(output.find("call row(s) not written before shut-down", at), std::string::npos);
  EXPECT_NE(output.find("backend stopped"), std::string::npos);
}

TEST_F(Reliability, AnEditReplacesALinkInTheOutputFolderInsteadOfWritingThroughIt) {
  start();
  const fs::path outside = dir_.path() / "precious.txt";
  std::ofstream(outside) << "keep me";
  const fs::path link = data() / "outputs" / "midi" / "evil.mid";
  fs::create_directories(link.parent_path());
  fs::create_symlink(outside, link);

  const Json notes = Json::array({Json::array({60, "C4", 0, 1, 90})});
  const std::string editor = openai_text_answer_body(Json{
      {"midi_json",
       {{"type", 1},
        {"ticks_per_beat", 480},
        {"bpm", nullptr},
        {"tracks", Json::array({{{"name", "Lead"}, {"notes", notes}, {"segments", nullptr}}})}}},
      {"edit_summary", "One note."},
      {"track_creation_request", nullptr}}.dump());
  fake_.enqueue("POST", RESPONSES,
                ScriptedAnswer::json(200, openai_text_answer_body(R"({"skill_ids": []})")));
  fake_.enqueue("POST", RESPONSES, ScriptedAnswer::json(200, editor));
  const JobRun run = follow(post({{"forced_intent", "edit"}, {"output_stem", "evil"}}));
  ASSERT_EQ(run.last["type"], "done") << run.last.dump();
  EXPECT_EQ(run.last["result"]["output_path"], link.string());
  std::ifstream kept(outside);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep me");
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_TRUE(fs::is_regular_file(link));
}

TEST_F(Reliability, AClipFarOverTheInputLimitIsRefusedWhileReading) {
  start();
  // 60 MB: ten million notes.
  const fs::path huge = dir_.path() / "huge.mid";
  {
    std::ofstream out(huge, std::ios::binary);
    out << clip_bytes(10'000'000);
  }
  const long before_kib = testing_support::resident_kib(server_.process->pid());
  const auto started = Clock::now();
  const JobRun run = follow(post({{"file_path", huge.string()}}));
  const double took = ms_since(started);
  const long after_kib = testing_support::resident_kib(server_.process->pid());
  const long peak_kib = peak_resident_kib(server_.process->pid());
  ASSERT_EQ(run.last["type"], "error");
  EXPECT_EQ(run.last["error"],
            "Token limit exceeded: selected MIDI clip is too large to send safely (4000040 JSON chars; limit "
            "28000). Use a shorter clip or fewer notes before asking Orvane to analyze or edit it.");
  EXPECT_EQ(fake_.request_count(), 0u);
  EXPECT_LT(took, 5000.0);
#if !defined(__SANITIZE_ADDRESS__)
  // (AddressSanitizer's quarantine holds freed memory back on purpose.)
  EXPECT_LT(after_kib - before_kib, 100 * 1024);  // the file's 60 MB are handed back
#endif
  std::cout << "[figure] 60 MB clip refused in " << took << " ms; resident before " << before_kib
            << " KiB, peak " << peak_kib << " KiB, after " << after_kib << " KiB\n";
}

TEST_F(Reliability, ProviderErrorBodiesAreBoundedAndNeverCutShortByANul) {
  start();
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string error_start;
    std::size_t max_error_bytes;
  };
  const std::string five_mb(5 * 1024 * 1024, 'x');
  const Case cases[] = {
      {"5 MB rate-limit body", 429, five_mb, "Rate limit reached: xxxx", 4300},
      {"5 MB server-error body", 500, five_mb, "OpenAI API request failed (500): xxxx", 4300},
      {"NUL-led rate-limit body", 429, std::string("\0slow down, please", 18),
       "Rate limit reached: \xEF\xBF\xBDslow down, please", 200},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // Every call fails so: the skill picker falls back, the semantic call's failure ends the job.
    fake_.set_default("POST", RESPONSES, ScriptedAnswer{.status = row.status, .body = row.body});
    const JobRun run = follow(post({{"forced_intent", "question"}}));
    ASSERT_EQ(run.last["type"], "error");
    const std::string error = run.last["error"];
    EXPECT_EQ(error.rfind(row.error_start, 0), 0u) << error.substr(0, 200);
    EXPECT_LT(error.size(), row.max_error_bytes);
  }
  // The big body's texts reach no log line whole.
  for (const std::string& line : server_.process->lines())
    EXPECT_LT(line.size(), 64u * 1024);
}

TEST_F(Reliability, AProviderRedirectIsReportedAsARedirect) {
  start();
  // The semantic stage's failure is the job's error (the skill picker falls back).
  fake_.set_default(
      "POST", RESPONSES,
      ScriptedAnswer{.status = 301, .headers = {{"Location", "https://elsewhere.example/v1/responses"}}});
  const JobRun run = follow(post({{"forced_intent", "question"}}));
  ASSERT_EQ(run.last["type"], "error");
  const std::string error = run.last["error"];
  EXPECT_NE(error.find("HTTP 301 Moved Permanently to https://elsewhere.example/v1/responses"),
            std::string::npos)
      << error;
  EXPECT_EQ(error.find("not valid JSON"), std::string::npos);
}

}  // namespace
