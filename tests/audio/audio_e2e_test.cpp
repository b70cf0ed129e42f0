// A recording posted to the running service, followed as a front end would:
// the job's event stream, the MIDI file in the output directory, the errors.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "audio_test_support.hpp"
#include "llm/scoped_env.hpp"
#include "llm/temp_dir.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using core::Json;
using llm_testing::FakeProvider;
using llm_testing::ScriptedAnswer;
using testing_support::http_request;

// Sent with the requests that must be accepted. The 401 check further down passes an empty header
// map instead.
const std::map<std::string, std::string> AUTH = {{"Authorization", "Bearer tk"}};

// Gives a test its own folder, fake service and server process, so ports, jobs and output names do
// not carry over. server_ is declared last and is therefore destroyed first, while the folder and
// the fake service it was started with still exist.
class AudioEndpointTest : public ::testing::Test {
 protected:
  // The server's environment is built from the folder and the fake's URL, so both must exist
  // before it starts. The folder also serves as its home: the first test posts "~/rec/hum.m4a" and
  // expects the path of recording_ back.
  void SetUp() override {
    recording_ = dir_.write("rec/hum.m4a", "fake m4a bytes");
    server_ = testing_support::start_server(BACKEND_BINARY,
                                            llm_testing::service_env(dir_.path(), fake_.base_url()));
  }
  // Expects status 200 and an answer holding job_id and nothing else. These are EXPECT checks
  // because gtest's ASSERT macros cannot be used in a function that returns a value.
  std::string post(const Json& body) {
    auto response = http_request(server_.port, "POST", "/api/v1/audio/transcribe", AUTH, body.dump());
    EXPECT_EQ(response.status, 200) << response.body;
    auto json = response.json();
    EXPECT_EQ(json.size(), 1u);
    return json["job_id"];
  }
  // Returns the job's events in stream order; the tests rely on the last one being the "done" or
  // "error" event.
  std::vector<Json> follow(const std::string& job_id) {
    return testing_support::follow_job(server_.port, job_id).events;
  }

  llm_testing::TempDir dir_;
  FakeProvider fake_;
  fs::path recording_;
  testing_support::ServerUnderTest server_;
};

TEST_F(AudioEndpointTest, JobStreamEndsWithTheResultAndTheFileIsWritten) {
  fake_.enqueue(
      "POST", "/transcribe",
      ScriptedAnswer::json(200, Json{{"midi_base64", audio_testing::base64(audio_testing::midi_bytes())},
                                     {"note_count", 8},
                                     {"engine", "fake"}}
                                    .dump()));
  // The request keeps the tilde. The log event and the job snapshot must repeat it as typed, while
  // the result carries the resolved path.
  const std::string job_id = post({{"file_path", "~/rec/hum.m4a"}});
  const auto events = follow(job_id);
  // Fatal on a mismatch, because the lines below index events 0 to 3.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0]["message"], "queued");
  EXPECT_EQ(events[1]["message"], "running");
  EXPECT_EQ(events[2]["type"], "log");
  EXPECT_EQ(events[2]["message"], "Transcribing audio from ~/rec/hum.m4a");
  EXPECT_EQ(events[3]["type"], "done");
  const fs::path output = dir_.path() / "data" / "outputs" / "midi" / "hum_transcribed.mid";
  // Comparing dumped text checks the whole object, so an extra key fails too. The scripted answer
  // had no tempo, and none may appear here.
  EXPECT_EQ(events[3]["result"].dump(), Json({{"input_path", recording_.string()},
                                              {"output_path", output.string()},
                                              {"note_count", 8},
                                              {"engine", "fake"}})
                                            .dump());
  EXPECT_EQ(llm_testing::read_file(output), audio_testing::midi_bytes());
  // The body named no timing, so the default as_recorded is sent. The service gets the bare file
  // name, not the folder.
  EXPECT_EQ(fake_.requests()[0].target, "/transcribe?timing=as_recorded&filename=hum.m4a");

  auto snapshot = http_request(server_.port, "GET", "/api/v1/jobs/" + job_id, AUTH).json();
  EXPECT_EQ(snapshot["operation"], "audio_transcribe");
  // The stored input has the defaults filled in, and the text comparison pins the key order as
  // well.
  EXPECT_EQ(snapshot["input"].dump(),
            R"({"file_path":"~/rec/hum.m4a","timing":"as_recorded","demo_cache_replay":false})");
  // The log comes through the process's output, apart from the HTTP answers, so the test waits for
  // the line instead of expecting it to be there already.
  EXPECT_TRUE(server_.process->wait_for_line("accepted audio transcribe request job_id=" + job_id +
                                             " file=~/rec/hum.m4a"));
  EXPECT_TRUE(server_.process->wait_for_line("audio transcription complete file=" + recording_.string()));
}

// The 429 body is an empty object, so there is no service text to pass on and the built-in message
// for that status must appear.
TEST_F(AudioEndpointTest, FailedJobEndsWithTheExactMessage) {
  fake_.enqueue("POST", "/transcribe", ScriptedAnswer::json(429, "{}"));
  const std::string job_id = post({{"file_path", recording_.string()}, {"timing", "infer_grid"}});
  const auto events = follow(job_id);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["type"], "error");
  EXPECT_EQ(events.back()["error"], "Daily transcription limit reached \xE2\x80\x94 try again tomorrow.");
  // The stream writes the dash as a \u escape; the JSON above decoded it.
  EXPECT_TRUE(
      server_.process->wait_for_line("[backend] ERROR: audio transcribe job failed job_id=" + job_id));
  EXPECT_TRUE(server_.process->wait_for_line("cloud transcription failed file=" + recording_.string() +
                                             " status=429"));
}

// Follows an oversized service error through the whole path: it must be shortened both in the
// event a client reads and in the server's log.
TEST_F(AudioEndpointTest, AHugeErrorBodyIsCutInTheJobErrorAndTheLog) {
  const std::size_t huge = 5 * 1024 * 1024;
  fake_.enqueue("POST", "/transcribe",
                ScriptedAnswer::json(500, Json{{"detail", std::string(huge, 'x')}}.dump()));
  const std::string job_id = post({{"file_path", recording_.string()}});
  const auto events = follow(job_id);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["type"], "error");
  const std::string error = events.back()["error"];
  // 5 * 1024 * 1024 is 5242880 bytes; 4096 are kept, so the marker reads "[5238784 more bytes]".
  EXPECT_EQ(error, std::string(4096, 'x') + "\u2026 [" + std::to_string(huge - 4096) + " more bytes]");
  // Waiting for the failure line first makes sure the loop below has it among the lines it
  // measures.
  ASSERT_TRUE(
      server_.process->wait_for_line("[backend] ERROR: audio transcribe job failed job_id=" + job_id));
  // 8192 leaves room for the 4096 kept bytes plus prefix, path and marker. A failure prints just
  // the first 200 characters of the line.
  for (const std::string& line : server_.process->lines())
    EXPECT_LT(line.size(), 8192u) << line.substr(0, 200);
}

TEST_F(AudioEndpointTest, InvalidBodiesAreRefusedWithoutAJob) {
  struct Case {
    const char* name;
    std::string body;
    const char* type;
  };
  // The last column is the type expected in the first entry of the answer's detail list.
  const Case cases[] = {
      {"missing file_path", R"({"timing":"as_recorded"})", "missing"},
      {"unknown timing", R"({"file_path":"/x.wav","timing":"swing"})", "literal_error"},
      {"wrong type", R"({"file_path":"/x.wav","demo_cache_replay":"often"})", "bool_parsing"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    auto response = http_request(server_.port, "POST", "/api/v1/audio/transcribe", AUTH, row.body);
    EXPECT_EQ(response.status, 422);
    EXPECT_EQ(response.json()["detail"][0]["type"], row.type);
  }
  // This body is valid, so the missing Authorization header is the one reason left to refuse it.
  EXPECT_EQ(
      http_request(server_.port, "POST", "/api/v1/audio/transcribe", {}, R"({"file_path":"/x.wav"})").status,
      401);
  // The failure log line contains "job " (as in "transcribe job failed"), so a refused body that
  // had started a job and failed could show up here.
  EXPECT_EQ(server_.process->output().find("job "), std::string::npos);
}

TEST_F(AudioEndpointTest, ConcurrentJobsOnOneRecordingNeverShareAFile) {
  const int count = 6;
  for (int i = 0; i < count; ++i) {
    // Each answer has different content, "MThd take 0" to "MThd take 5", so an overwritten file
    // can be told from a separate one.
    ScriptedAnswer answer = ScriptedAnswer::json(
        200, Json{{"midi_base64", audio_testing::base64("MThd take " + std::to_string(i))}}.dump());
    answer.delay = std::chrono::milliseconds(200);  // all finish together
    fake_.enqueue("POST", "/transcribe", answer);
  }
  // Post the whole batch before following a job, otherwise the jobs would run one after another
  // and not compete for a name.
  std::vector<std::string> jobs;
  for (int i = 0; i < count; ++i)
    jobs.push_back(post({{"file_path", recording_.string()}}));
  // Which job receives which answer is not fixed, so the test counts distinct values instead of
  // pairing jobs with takes.
  std::set<std::string> outputs, contents;
  for (const auto& job_id : jobs) {
    const auto events = follow(job_id);
    ASSERT_EQ(events.back()["type"], "done") << events.back().dump();
    const std::string output = events.back()["result"]["output_path"];
    outputs.insert(output);
    contents.insert(llm_testing::read_file(output));
  }
  // Six paths prove that no name was given out twice; six contents prove that no job wrote over
  // another's file.
  EXPECT_EQ(outputs.size(), static_cast<std::size_t>(count));
  EXPECT_EQ(contents.size(), static_cast<std::size_t>(count));
}

TEST_F(AudioEndpointTest, AClearStepInTheOutputFolderNeverCostsATranscription) {
  // What a watch capture in the "midi" format does to the output folder:
  // every regular file but the captured one is removed, again and again.
  const fs::path out = dir_.path() / "data" / "outputs" / "midi";
  // Created before the thread starts, so the clearing has a folder to walk from its first pass.
  fs::create_directories(out);
  const int count = 60;
  for (int i = 0; i < count; ++i) {
    ScriptedAnswer answer = ScriptedAnswer::json(
        200, Json{{"midi_base64", audio_testing::base64("MThd take " + std::to_string(i))}}.dump());
    answer.delay = std::chrono::milliseconds(300);  // all finish together
    fake_.enqueue("POST", "/transcribe", answer);
  }
  std::atomic<bool> clearing = true;
  // The error_code overloads matter: files vanish and appear during the walk, and an exception
  // leaving the thread would end the test program.
  std::thread clear([&] {
    while (clearing) {
      std::error_code error;
      for (fs::directory_iterator it(out, error), end; !error && it != end; it.increment(error)) {
        std::error_code ignored;
        if (it->is_regular_file(ignored)) fs::remove(it->path(), ignored);
      }
    }
  });
  std::vector<std::string> jobs;
  for (int i = 0; i < count; ++i)
    jobs.push_back(post({{"file_path", recording_.string()}}));
  // Events are collected first and checked after the join. A fatal assertion in between would
  // return with the thread still joinable, and its destructor would then terminate the program.
  std::vector<Json> last;
  for (const auto& job_id : jobs)
    last.push_back(follow(job_id).back());
  clearing = false;
  clear.join();
  // Checks the event and not the file, since the clearing thread may have removed a finished file
  // by now.
  for (const Json& event : last)
    EXPECT_EQ(event["type"], "done") << event.dump();
}

}  // namespace
