// The demo cache against the running service, with the model providers and
// the transcription service played by a loopback fake: a marked real run is
// journalled as a take, a blessed take replays (events in order, waits on a
// scaled-down clock, the cached MIDI written) without any call reaching the
// fake, a cache file changed on disk is picked up, and the switch turns it all off.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "core/base64.hpp"
#include "demo/entry.hpp"
#include "llm/fake_provider.hpp"
#include "llm/provider_answers.hpp"
#include "llm/scoped_env.hpp"
#include "llm/temp_dir.hpp"
#include "midi/reader.hpp"
#include "support/curation.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"

namespace {

using llm_testing::openai_text_answer_body;

namespace fs = std::filesystem;
using core::Json;
using demo_testing::Curation;
using llm_testing::FakeProvider;
using llm_testing::ScriptedAnswer;
using testing_support::http_request;
using testing_support::JobRun;

const std::map<std::string, std::string> AUTH = {{"Authorization", "Bearer tk"}};
const fs::path CLIP = CLIP_FILE;
constexpr const char* RESPONSES = "/v1/responses";
// Replay waits run at a tenth of their length. Event timestamps are taken on
// the event loop, so a gap may come out shorter than its wait by the loop's
// lag in stamping the earlier event; LAG allows for that.
constexpr double SCALE = 0.1;
constexpr double LAG = 0.025;

// Gives an empty string for a file that cannot be opened, so a test that uses the result as its
// expected value has to make sure first that it is not empty.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The three calls of a real edit: classifier, skill picker, editor.
std::vector<std::string> edit_script() {
  // Four notes a whole tone apart: 60, 62, 64 and 66, with the names C4, D4, E4 and F#4 to match.
  Json notes = Json::array();
  for (int i = 0; i < 4; ++i)
    notes.push_back(Json::array({60 + 2 * i,
                                 i == 0   ? "C4"
                                 : i == 1 ? "D4"
                                 : i == 2 ? "E4"
                                          : "F#4",
                                 i, 1, 90}));
  // The order is the order of the calls, as all three go to the same route and can be told apart
  // by their position only. Tests also pick single answers by index: 2 is the editor's.
  return {
      openai_text_answer_body(R"({"in_scope": true, "intent": "edit", "wants_multiple_new_layers": false})"),
      openai_text_answer_body(R"({"skill_ids": []})"),
      openai_text_answer_body(Json{
          {"midi_json",
           {{"type", 1},
            {"ticks_per_beat", 480},
            {"bpm", nullptr},
            {"tracks", Json::array({{{"name", "Lead"}, {"notes", notes}, {"segments", nullptr}}})}}},
          {"edit_summary", "Raised the line."},
          {"track_creation_request",
           nullptr}}.dump())};
}

// Seconds between two event timestamps ("...THH:MM:SS.ffffff+00:00", same day).
double seconds_between(const Json& earlier, const Json& later) {
  // Cuts the date and "T" (11 characters) off the front and the offset (6) off the end:
  // "2026-12-15T06:05:09.000042+00:00" leaves "06:05:09.000042". The seconds go through stod, so a
  // stamp without a fraction works too.
  auto seconds = [](const Json& event) {
    const std::string stamp = event["timestamp"];
    const std::string clock = stamp.substr(11, stamp.size() - 11 - 6);
    return std::stoi(clock.substr(0, 2)) * 3600.0 + std::stoi(clock.substr(3, 2)) * 60.0 +
           std::stod(clock.substr(6));
  };
  return seconds(later) - seconds(earlier);
}

// Runs the real service binary for each test in a folder of its own, with its provider calls sent
// to the fake. A test calls start() once, queues the fake's answers with script() before the
// request that needs them, and then follows jobs to their end with run() or process(). The number
// of requests the fake has seen tells a replay from a real run.
class DemoCacheService : public ::testing::Test {
 protected:
  // Makes the clip that process() sends, so it has to come before the first request. A second call
  // in one test would throw, because copy_file does not overwrite an existing file.
  void start(std::map<std::string, std::string> extra = {}) {
    fs::create_directories(dir_.path() / "clips");
    fs::copy_file(CLIP, clip_);
    // Inserting into a map leaves keys that are already there alone, so these are defaults: a test
    // that passes DEMO_CACHE_ENABLED as "0" keeps its "0".
    extra.insert({{"QUAVIX_DEMO_REPLAY_TIME_SCALE", std::to_string(SCALE)}, {"DEMO_CACHE_ENABLED", "1"}});
    server_ = testing_support::start_server(BACKEND_BINARY,
                                            llm_testing::service_env(dir_.path(), fake_.base_url(), extra));
  }

  void script(const std::vector<std::string>& bodies) {
    for (const std::string& body : bodies)
      fake_.enqueue("POST", RESPONSES, ScriptedAnswer::json(200, body));
  }

  JobRun run(const std::string& route, const Json& body) {
    return testing_support::follow_job(server_.port, testing_support::post_job(server_.port, route, body));
  }

  // Marks the request for the demo cache unless the caller has set demo_cache_replay itself. The
  // path and the instructions given here replace any in extra.
  JobRun process(const std::string& instructions, Json extra = Json::object()) {
    extra["file_path"] = clip_.string();
    extra["instructions"] = instructions;
    if (!extra.contains("demo_cache_replay")) extra["demo_cache_replay"] = true;
    return run("/api/v1/ai/openai/process", extra);
  }

  // The curation side: the same files, opened from outside the service.
  std::unique_ptr<Curation> curation() const { return std::make_unique<Curation>(dir_.path() / "src"); }
  fs::path journal() const { return dir_.path() / "src" / "demo_takes.jsonl"; }
  fs::path midi(const std::string& name) const { return dir_.path() / "data" / "outputs" / "midi" / name; }

  // Checks a replay's waits against the scaled clock: each gap at least its shortest draw.
  static void expect_gaps_at_least(const JobRun& run, const std::vector<double>& minimum_seconds) {
    // From "running" on: the first event is "queued".
    ASSERT_EQ(run.events.size(), minimum_seconds.size() + 2);
    // Gap i lies between events i + 1 and i + 2, as event 0 is "queued". Five minimums therefore
    // need seven events; the size check above returns before an index could run past the end.
    for (std::size_t i = 0; i < minimum_seconds.size(); ++i) {
      SCOPED_TRACE(run.events[i + 2].dump());
      EXPECT_GE(seconds_between(run.events[i + 1], run.events[i + 2]), minimum_seconds[i] * SCALE - LAG);
    }
  }

  // Members are destroyed in reverse order, so the server object goes before the fake and the
  // folder it works with. clip_ is built from dir_ and must stay below it.
  llm_testing::TempDir dir_;
  FakeProvider fake_;
  testing_support::ServerUnderTest server_;
  // The name already carries an edit number, so the first output of an edit is riff_edit3.mid.
  fs::path clip_ = dir_.path() / "clips" / "riff_edit2.mid";
};

// Follows one prompt all the way: a real run, its take, the blessed entry, two replays of it, and
// then two requests that must not be replayed.
TEST_F(DemoCacheService, ARealRunBecomesATakeAndItsBlessedEntryReplays) {
  start();
  script(edit_script());
  const JobRun real = process("Make the line rise");
  ASSERT_EQ(real.last["type"], "done") << real.last.dump();
  EXPECT_EQ(real.last["result"]["provider"], "openai");
  const std::string real_midi = read(midi("riff_edit3.mid"));
  ASSERT_FALSE(real_midi.empty());
  ASSERT_EQ(fake_.request_count(), 3u);
  // The done event says nothing about the journal, so the test waits for this log line before it
  // opens the takes.
  ASSERT_TRUE(server_.process->wait_for_line("demo takes: recorded take 1 (flow=process)"));

  const auto takes = curation()->list_takes();
  ASSERT_EQ(takes.size(), 1u);
  EXPECT_EQ(takes[0]["prompt"], "Make the line rise");
  // The take keeps the prompt as it was typed, while the key of its entry is the normalised form
  // that later lookups compare with.
  EXPECT_EQ(takes[0]["entry"]["prompt_key"], "make the line rise");
  EXPECT_EQ(takes[0]["entry"]["midi_output_b64"], core::base64_encode(real_midi));
  EXPECT_EQ(takes[0]["entry"]["input_midi_hash"], *demo::input_midi_hash(clip_));

  // Blessing rewrites the cache file under the running service.
  curation()->bless_take(1);
  // With the real output gone, the replay gets the same name again, and a file found there can
  // only be the replay's. The loop removes it after each round for the same reason.
  fs::remove(midi("riff_edit3.mid"));
  fake_.clear_requests();
  // The first variant equals the stored key once case and spaces are normalised. The second has
  // one letter more and needs the fuzzy match; one edit in 19 characters fits the logged ratio, 1
  // - 1/19 = 0.947.
  for (const char* variant : {"  make THE line   rise ", "make the line rises"}) {
    SCOPED_TRACE(variant);
    const JobRun replay = process(variant);
    ASSERT_EQ(replay.last["type"], "done") << replay.last.dump();
    EXPECT_EQ(replay.logs, (std::vector<std::string>{"Classifying intent with gpt-5.4-mini...",
                                                     "Intent: edit", "Running MIDI edit with gpt-5.4...",
                                                     "MIDI edit complete. provider=openai model=gpt-5.4"}));
    // running, classify, (0.8) intent, edit, (1.4) complete, (0.3 + 1) done
    expect_gaps_at_least(replay, {0, 0.8, 0, 1.4, 1.3});
    // Compared as dumped text, so the order of the keys counts as well as their values.
    EXPECT_EQ(replay.last["result"].dump(), Json({{"input_path", clip_.string()},
                                                  {"intent", "edit"},
                                                  {"provider", "cache"},
                                                  {"edit_summary", "Raised the line."},
                                                  {"output_path", midi("riff_edit3.mid").string()}})
                                                .dump());
    EXPECT_EQ(read(midi("riff_edit3.mid")), real_midi);
    fs::remove(midi("riff_edit3.mid"));
  }
  EXPECT_EQ(fake_.request_count(), 0u);
  EXPECT_TRUE(server_.process->wait_for_line("demo cache: fuzzy hit (ratio=0.95, edits=1)"));

  // A near miss and a forced intent both run the pipeline; only the near miss is journalled.
  script(edit_script());
  // "fall" differs from "rise" in all four letters, too far for the fuzzy match that accepted one
  // added letter.
  EXPECT_EQ(process("make the line fall").last["result"]["provider"], "openai");
  // A forced intent needs no classifier, so only the skill picker and the editor are scripted: 3 +
  // 2 calls make the 5 expected below. The prompt equals the blessed key, so it is the forced
  // intent that keeps the cache out.
  script({openai_text_answer_body(R"({"skill_ids": []})"), edit_script()[2]});
  EXPECT_EQ(process("make the line rise", {{"forced_intent", "edit"}}).last["result"]["provider"], "openai");
  EXPECT_EQ(fake_.request_count(), 5u);
  EXPECT_TRUE(server_.process->wait_for_line("demo takes: recorded take 2 (flow=process)"));
  EXPECT_EQ(curation()->list_takes().size(), 2u);
}

// The entry is written after the service has started, so the hit shows that the file is looked at
// again on a lookup. The prompt contains both keywords, one of them stored in capitals, and the
// stored input hash does not stand in the way of a keyword hit.
TEST_F(DemoCacheService, PicksUpAKeywordEntryWrittenWhileItRuns) {
  start();
  // Written by hand, as a curation tool edits the file.
  Json entry = {{"prompt_key", "trigger::rise"},
                {"intent", "both"},
                {"assistant_text", "It climbs."},
                {"edit_summary", "Up it goes."},
                {"midi_output_b64", core::base64_encode(read(CLIP))},
                {"input_midi_hash", "ffffffffffffffff"},
                {"created_at", "2025-01-01T00:00:00.000001+00:00"},
                {"trigger_substrings", {"line", "RISE"}}};
  fs::create_directories(dir_.path() / "src");
  std::ofstream(dir_.path() / "src" / "demo_cache.json")
      << Json{{"version", 1}, {"entries", {{"trigger::rise", entry}}}}.dump(2);
  // The stem asked for has no effect on a replay: the output is still named after the clip, as
  // checked below.
  const JobRun replay = process("please let my line rise up", {{"output_stem", "ignored"}});
  ASSERT_EQ(replay.last["type"], "done") << replay.last.dump();
  EXPECT_EQ(replay.logs,
            (std::vector<std::string>{
                "Classifying intent with gpt-5.4-mini...", "Intent: both",
                "Running semantic analysis with gpt-5.4...", "Semantic response received (10 chars).",
                "Running MIDI edit with gpt-5.4...", "MIDI edit complete. provider=openai model=gpt-5.4"}));
  // Nine events: queued, running, six log lines and done, which leaves seven gaps after "running".
  // The zeros stand before lines that announce a step, the waits before lines that report its
  // result.
  expect_gaps_at_least(replay, {0, 0.8, 0, 1.2, 0, 1.4, 1.0});
  EXPECT_EQ(replay.last["result"]["output_path"], midi("riff_edit3.mid").string());
  EXPECT_EQ(read(midi("riff_edit3.mid")), read(CLIP));
  EXPECT_EQ(fake_.request_count(), 0u);
  EXPECT_TRUE(server_.process->wait_for_line("demo cache: trigger hit (trigger::rise)"));
  // Replays are not takes.
  EXPECT_FALSE(fs::exists(journal()));
}

// In proxy mode the replay names no model, as the real run's lines do not.
TEST_F(DemoCacheService, AProxyModeReplayShowsTheProxyLines) {
  // The proxy address is the fake's as well, so a call made by mistake would still show in its
  // request count.
  start({{"ORVANE_PROXY_URL", fake_.base_url()}, {"ORVANE_BETA_TOKEN", "beta"}});
  // Stored without a clip to hash, and still found for a request that sends one.
  curation()->put(
      "make the line rise",
      {.intent = pipeline::Intent::both, .assistant_text = "It climbs.", .output_path = CLIP.string()});
  const JobRun replay = process("make the line rise");
  ASSERT_EQ(replay.last["type"], "done") << replay.last.dump();
  EXPECT_EQ(replay.logs,
            (std::vector<std::string>{"Classifying intent...", "Intent: both", "Running semantic analysis...",
                                      "Semantic response received (10 chars).", "Running MIDI edit...",
                                      "MIDI edit complete."}));
  EXPECT_EQ(replay.last["result"]["provider"], "cache");
  EXPECT_EQ(fake_.request_count(), 0u);
}

TEST_F(DemoCacheService, CollabTurnsJournalAndReplay) {
  start();
  // A talk turn makes one provider call, so one answer is enough.
  script({openai_text_answer_body("Try a darker voicing.")});
  const JobRun real =
      run("/api/v1/ai/collab/turn",
          {{"file_path", CLIP.string()}, {"instructions", "Any ideas?"}, {"demo_cache_replay", true}});
  ASSERT_EQ(real.last["type"], "done") << real.last.dump();
  ASSERT_TRUE(server_.process->wait_for_line("demo takes: recorded take 1 (flow=collab)"));
  // Collab entries have a prefix of their own in the key, which keeps them apart from an edit with
  // the same words. Normalising leaves the question mark in place; the request below still hits
  // without it.
  EXPECT_EQ(curation()->bless_take(1).prompt_key, "collab::any ideas?");

  // A cached draft as well, stored through the curation API.
  const collab::DeviceChange change{
      .device_index = 0, .device_name = "Operator", .changes = {{{"parameter_index", 1}, {"value", 2.5}}}};
  // Written while the service runs; the turn that uses it comes after the first replay.
  curation()->put_collab(
      "sketch something",
      {.device_changes = {change}, .output_path = CLIP.string(), .assistant_text = "Here is a sketch."});
  fake_.clear_requests();
  const JobRun talk =
      run("/api/v1/ai/collab/turn",
          {{"file_path", CLIP.string()}, {"instructions", "any ideas"}, {"demo_cache_replay", true}});
  EXPECT_EQ(talk.logs, (std::vector<std::string>{"Collab: thinking...", "Collab: reply ready (21 chars)."}));
  // A reply without a draft has no line between thinking and ready, so both waits fall into one
  // gap of at least 2.7 * 0.1 - 0.025 = 0.245 seconds.
  expect_gaps_at_least(talk, {0, 1.5 + 1.2, 1.0});
  EXPECT_EQ(talk.last["result"].dump(),
            Json({{"intent", "collab"}, {"provider", "cache"}, {"assistant_text", "Try a darker voicing."}})
                .dump());

  // A manual edit is looked up by its note, as the request carries no instructions at all.
  const JobRun sketch = run("/api/v1/ai/collab/turn", {{"file_path", CLIP.string()},
                                                       {"turn_kind", "manual_edit"},
                                                       {"manual_edit_note", "Sketch something!"},
                                                       {"demo_cache_replay", true}});
  EXPECT_EQ(sketch.logs, (std::vector<std::string>{"Collab: thinking...", "Collab: sketching a revision...",
                                                   "Collab: reply ready (17 chars)."}));
  // The same 1.5 as for the talk turn, now followed by the line about the sketch, so it is
  // measured as a gap of its own.
  expect_gaps_at_least(sketch, {0, 1.5, 2.0, 1.0});
  const fs::path draft = midi("webern-logic_pro_replay.mid");
  EXPECT_EQ(sketch.last["result"].dump(), Json({{"intent", "collab"},
                                                {"provider", "cache"},
                                                {"assistant_text", "Here is a sketch."},
                                                {"device_changes", {change.to_json()}},
                                                {"output_path", draft.string()}})
                                              .dump());
  EXPECT_EQ(read(draft), read(CLIP));
  EXPECT_EQ(fake_.request_count(), 0u);

  // A manual edit without a note is not eligible: the turn itself refuses it.
  const JobRun blank = run("/api/v1/ai/collab/turn", {{"file_path", CLIP.string()},
                                                      {"turn_kind", "manual_edit"},
                                                      {"manual_edit_note", "  "},
                                                      {"demo_cache_replay", true}});
  // The note holds only spaces, so there is nothing to look up, and the caller gets the error that
  // an unmarked turn would give.
  EXPECT_EQ(blank.last["error"], "manual_edit_note is required for a manual_edit turn");
}

TEST_F(DemoCacheService, TranscriptionsJournalAndReplay) {
  start();
  // The bytes need not be audio, since the fake answers with its scripted MIDI whatever is
  // uploaded.
  const fs::path recording = dir_.write("rec/hum.m4a", "fake m4a bytes");
  const std::string bytes = read(CLIP);
  fake_.enqueue(
      "POST", "/transcribe",
      ScriptedAnswer::json(200, Json{{"midi_base64", core::base64_encode(bytes)}, {"note_count", 8}}.dump()));
  const Json body = {{"file_path", recording.string()}, {"demo_cache_replay", true}};
  const JobRun real = run("/api/v1/audio/transcribe", body);
  ASSERT_EQ(real.last["type"], "done") << real.last.dump();
  ASSERT_TRUE(server_.process->wait_for_line("demo takes: recorded take 1 (flow=transcribe)"));
  // A transcription has no prompt, so its take is listed with an empty one and the replay below is
  // found without any text to compare.
  EXPECT_EQ(curation()->list_takes()[0]["prompt"], "");
  curation()->bless_take(1);

  fake_.clear_requests();
  const JobRun replay = run("/api/v1/audio/transcribe", body);
  ASSERT_EQ(replay.last["type"], "done") << replay.last.dump();
  EXPECT_EQ(replay.logs, (std::vector<std::string>{"Transcribing audio from " + recording.string()}));
  expect_gaps_at_least(replay, {0, 3.5});
  const Json& result = replay.last["result"];
  EXPECT_EQ(result["input_path"], recording.string());
  // The count comes from the fake's answer to the real run and has been carried through the take
  // and the blessed entry.
  EXPECT_EQ(result["note_count"], 8);
  EXPECT_EQ(result["provider"], "cache");
  const std::string name = fs::path(result["output_path"].get<std::string>()).filename().string();
  // Finding the prefix at position 0 means that the name starts with it; the rest of the name is
  // left open.
  EXPECT_EQ(name.rfind("sung_melody_replay_", 0), 0u) << name;
  EXPECT_EQ(read(result["output_path"].get<std::string>()), bytes);
  EXPECT_EQ(fake_.request_count(), 0u);
  EXPECT_TRUE(server_.process->wait_for_line("demo cache: transcribe hit job_id="));

  // Unmarked requests upload as usual.
  fake_.enqueue("POST", "/transcribe",
                ScriptedAnswer::json(200, Json{{"midi_base64", core::base64_encode(bytes)}}.dump()));
  // The blessed entry is still in the cache, so the missing mark alone sends this request to the
  // service. Real transcriptions carry no provider field, which is how the tests tell them from
  // replays.
  EXPECT_FALSE(run("/api/v1/audio/transcribe", {{"file_path", recording.string()}})
                   .last["result"]
                   .contains("provider"));
  EXPECT_EQ(fake_.request_count(), 1u);
}

TEST_F(DemoCacheService, ACancelledRealRunIsNotJournalled) {
  start();
  const std::vector<std::string> bodies = edit_script();
  script({bodies[0], bodies[1]});
  ScriptedAnswer slow_editor = ScriptedAnswer::json(200, bodies[2]);
  // Holds the third answer back for half a second, so that the cancel arrives while the editor's
  // call is still open.
  slow_editor.delay = std::chrono::milliseconds(500);
  fake_.enqueue("POST", RESPONSES, slow_editor);
  const Json body = {
      {"file_path", clip_.string()}, {"instructions", "make the line rise"}, {"demo_cache_replay", true}};
  const std::string job_id = testing_support::post_job(server_.port, "/api/v1/ai/openai/process", body);
  // Polls for up to 500 * 10 ms, five seconds, until the fake has seen the editor's request.
  // Cancelling earlier would end the job at another step than the one meant here.
  for (int i = 0; i < 500 && fake_.request_count() < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(fake_.request_count(), 3u);  // the editor's answer is on its way
  http_request(server_.port, "POST", "/api/v1/jobs/" + job_id + "/cancel", AUTH);
  const Json last = testing_support::follow_job(server_.port, job_id).last;
  EXPECT_EQ(last["type"], "error");
  EXPECT_EQ(last["error"], "canceled");
  // The editor's call is cut short by the cancel, and nothing is recorded.
  ASSERT_TRUE(server_.process->wait_for_line("job " + job_id + " work ended after cancel"));

  // That nothing was recorded cannot be waited for, so a second run with another prompt is made:
  // it gets take number 1 and is the only take in the list, which leaves no room for the cancelled
  // one.
  script(edit_script());
  EXPECT_EQ(process("make the line fall").last["type"], "done");
  ASSERT_TRUE(server_.process->wait_for_line("demo takes: recorded take 1 (flow=process)"));
  const auto takes = curation()->list_takes();
  ASSERT_EQ(takes.size(), 1u);
  EXPECT_EQ(takes[0]["prompt"], "make the line fall");
}

TEST_F(DemoCacheService, TheSwitchOffMakesNoLookupAndRecordsNoTake) {
  // A stored entry for exactly this prompt is there from the start.
  curation()->put("make the line rise",
                  {.intent = pipeline::Intent::question, .assistant_text = "From the cache."});
  start({{"DEMO_CACHE_ENABLED", "0"}});
  script(edit_script());
  const JobRun run = process("make the line rise");
  ASSERT_EQ(run.last["type"], "done") << run.last.dump();
  // Had the stored entry been used, the provider would be "cache" and the fake would have seen no
  // request; instead the three calls of a real edit are counted.
  EXPECT_EQ(run.last["result"]["provider"], "openai");
  EXPECT_EQ(fake_.request_count(), 3u);
  EXPECT_FALSE(fs::exists(journal()));
}

// Entries whose MIDI is not a MIDI file are never replayed: each request runs
// for real, writes a readable file, and the entry is named in the log.
TEST_F(DemoCacheService, AnEntryWhoseMidiIsNotMidiFallsBackToARealRun) {
  fs::create_directories(dir_.path() / "src");
  // Copied before the service starts, so the broken entries are there from its first lookup on.
  // The test then sends one request for each flow: edit, collab turn and transcription.
  fs::copy_file(fs::path(TESTDATA_DIR) / "cache" / "invalid" / "not_midi" / "demo_cache.json",
                dir_.path() / "src" / "demo_cache.json");
  start();
  const auto readable = [](const fs::path& path) { return midi::read_midi_file(path).ok(); };

  script(edit_script());
  const JobRun edit = process("make the line rise");
  ASSERT_EQ(edit.last["type"], "done") << edit.last.dump();
  EXPECT_EQ(edit.last["result"]["provider"], "openai");
  // The rejected entry has not used up a name: the real run still gets the first one after the
  // clip's.
  EXPECT_EQ(edit.last["result"]["output_path"], midi("riff_edit3.mid").string());
  EXPECT_TRUE(readable(midi("riff_edit3.mid")));
  EXPECT_EQ(fake_.request_count(), 3u);
  EXPECT_TRUE(server_.process->wait_for_line(
      "demo cache: entry 'make the line rise' holds MIDI that does not read back (midi_output_b64: "
      "not_a_midi_file: "));

  fake_.clear_requests();
  script({openai_text_answer_body("Try a darker voicing.")});
  const JobRun talk =
      run("/api/v1/ai/collab/turn",
          {{"file_path", CLIP.string()}, {"instructions", "Any ideas?"}, {"demo_cache_replay", true}});
  ASSERT_EQ(talk.last["type"], "done") << talk.last.dump();
  EXPECT_EQ(talk.last["result"]["assistant_text"], "Try a darker voicing.");
  EXPECT_EQ(talk.last["result"]["provider"], "openai");
  // No draft is left under the name a collab replay would have written.
  EXPECT_FALSE(fs::exists(midi("webern-logic_pro_replay.mid")));
  EXPECT_EQ(fake_.request_count(), 1u);

  const fs::path recording = dir_.write("rec/hum.m4a", "fake m4a bytes");
  fake_.enqueue("POST", "/transcribe",
                ScriptedAnswer::json(200, Json{{"midi_base64", core::base64_encode(read(CLIP))}}.dump()));
  const JobRun sung =
      run("/api/v1/audio/transcribe", {{"file_path", recording.string()}, {"demo_cache_replay", true}});
  ASSERT_EQ(sung.last["type"], "done") << sung.last.dump();
  EXPECT_FALSE(sung.last["result"].contains("provider"));
  EXPECT_TRUE(readable(sung.last["result"]["output_path"].get<std::string>()));
  // One collab call and one upload since the requests were cleared, so neither flow was served
  // from the cache.
  EXPECT_EQ(fake_.request_count(), 2u);
  // Nothing of the broken entries reached the output folder.
  for (const auto& file : fs::directory_iterator(midi("")))
    EXPECT_TRUE(readable(file.path())) << file.path();
}

}  // namespace
