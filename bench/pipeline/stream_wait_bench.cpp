// What a producer waits for: a 16-bar edit and a multi-track request sent
// to the running service, its model calls answered by the loopback fake at a
// model's speed (time to the first token, then tokens a second), streamed
// and answered whole. For each run: the time to the first "Writing notes"
// line, for every editor and writer call the time from its first token to
// its first such line, and the whole wait. Figures: bench/pipeline/README.md.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "llm/fake_provider.hpp"
#include "llm/provider_answers.hpp"
#include "llm/scoped_env.hpp"
#include "llm/stream_answers.hpp"
#include "llm/temp_dir.hpp"
#include "midi/payload.hpp"
#include "midi/payload_model.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using core::Json;
using llm_testing::FakeProvider;
using llm_testing::ScriptedAnswer;
using llm_testing::StreamShape;
using llm_testing::StreamSpeed;

// One model's speed drives two things: how the fake paces its answers in paced, and where run
// places the first token when it works out the lags. The flag picks the request path, the answer's
// shape and the extra environment in main.
struct Model {
  const char* name;
  bool anthropic;
  StreamSpeed speed;
};

const Model MODELS[] = {
    {"gpt-5.4 (0.74 s, 80 tokens/s)", false, {std::chrono::milliseconds(740), 80}},
    {"claude-sonnet-5 (1.2 s, 90 tokens/s)", true, {std::chrono::milliseconds(1200), 90}},
};

constexpr int BARS = 16;
constexpr int EDIT_NOTES_PER_BAR = 16;  // a busy 16-bar part: 256 notes back
constexpr int LAYER_NOTES_PER_BAR = 4;  // each new layer: 64 notes

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// A 16-bar clip, four quarter notes a bar.
void write_clip(const fs::path& path) {
  // Writes 64 notes back to back, the last from tick 30240 to 30720, which is exactly 16 bars of
  // 1920 ticks. The pitches cycle through 60 to 66.
  midi::MidiPayload clip;
  midi::PayloadTrack track{.name = "Lead", .notes = {}};
  for (int i = 0; i < BARS * 4; ++i)
    track.notes.push_back({.pitch = 60 + i % 7, .start = i * 480, .duration = 480, .velocity = 90});
  clip.tracks.push_back(track);
  midi::write_midi_payload(clip, path);
}

// The names of pitches 60 to 71.
const char* const NAMES[] = {"C4", "C#4", "D4", "D#4", "E4", "F4", "F#4", "G4", "G#4", "A4", "A#4", "B4"};

// The editor's answer as a string of JSON text, which paced then wraps in a provider's envelope.
// Starts and lengths are in beats here, unlike the ticks of layer_text.
std::string editor_text() {
  Json notes = Json::array();
  // Each note is a row of pitch, name, start, length and velocity. For i = 17 the pitch is 60 + 5
  // = 65, named F4, and the start is 17 * 4.0 / 16 = 4.25 beats, the second sixteenth of bar two.
  for (int i = 0; i < BARS * EDIT_NOTES_PER_BAR; ++i)
    notes.push_back(Json::array({60 + i % 12, NAMES[i % 12], i * 4.0 / EDIT_NOTES_PER_BAR, 0.25, 90}));
  return Json{{"midi_json",
               {{"type", 1},
                {"ticks_per_beat", 480},
                {"bpm", nullptr},
                {"tracks", Json::array({{{"name", "Lead"}, {"notes", notes}, {"segments", nullptr}}})}}},
              {"edit_summary", "Sixteenth-note counter-melody."},
              {"track_creation_request", nullptr}}
      .dump();
}

// One writer's answer: a note on every beat of the 16 bars, half a beat long, in ticks. The name
// follows from the pitch only for 36 and 40; every other pitch is called E4, so a new pitch in
// main's list needs its own case here.
std::string layer_text(int pitch) {
  Json notes = Json::array();
  for (int i = 0; i < BARS * LAYER_NOTES_PER_BAR; ++i)
    notes.push_back({{"channel", 0},
                     {"pitch", pitch},
                     {"name", pitch == 36   ? "C2"
                              : pitch == 40 ? "E2"
                                            : "E4"},
                     {"start", i * 480},
                     {"duration", 240},
                     {"velocity", 100}});
  return Json{
      {"midi_json",
       {{"type", 1}, {"ticks_per_beat", 480}, {"tracks", Json::array({{{"name", "L"}, {"notes", notes}}})}}},
      {"edit_summary", "A layer."}}
      .dump();
}

// The planner's answer. Its three tracks must match the three writer answers that main enqueues
// and the three call indexes it passes to run. The length is 16 * 1920 = 30720 ticks, the same as
// the clip from write_clip.
std::string plan_text() {
  return Json{
      {"tracks", Json::array({{{"track_name", "Drums"}, {"role", "drums"}, {"brief", "A steady kick."}},
                              {{"track_name", "Bass"}, {"role", "bass"}, {"brief", "Roots with the kick."}},
                              {{"track_name", "Keys"}, {"role", "keys"}, {"brief", "Offbeat stabs."}}})},
      {"shared",
       {{"key", "C major"},
        {"length_ticks", BARS * 1920},
        {"harmonic_rhythm", "C | F | G | C"},
        {"anchor_grid", "kick on 1 and 3"}}}}
      .dump();
}

// The answer carrying `text` at the model's speed: streamed, or whole once
// the same time has passed.
ScriptedAnswer paced(const Model& model, const std::string& text, bool streamed) {
  // Both modes start from the same complete answer body, so a streamed and a whole run carry the
  // same text and differ only in delivery. The usage figures are rough: a quarter of the text's
  // length stands for the output tokens.
  const Json whole = model.anthropic
                         ? Json{{"id", "msg_1"},
                                {"type", "message"},
                                {"content", Json::array({{{"type", "text"}, {"text", text}}})},
                                {"stop_reason", "end_turn"},
                                {"usage", {{"input_tokens", 4000}, {"output_tokens", text.size() / 4}}}}
                         : [&] {
                             // The helper returns the body as text, so it is parsed again to put
                             // the usage in.
                             Json answer = Json::parse(llm_testing::openai_text_answer_body(text));
                             answer["usage"] = {{"input_tokens", 4000}, {"output_tokens", text.size() / 4}};
                             return answer;
                           }();
  if (streamed)
    return llm_testing::streamed_answer(model.anthropic ? StreamShape::messages : StreamShape::responses,
                                        whole, model.speed);
  ScriptedAnswer answer = ScriptedAnswer::json(200, whole.dump());
  // The whole answer is held back for as long as its stream would take. An answer of 800 tokens at
  // 80 tokens a second with a 740 ms first token waits 740 + 10000 ms, or 10.74 s. The cast drops
  // fractions of a millisecond.
  const double tokens = static_cast<double>(text.size()) / llm_testing::CHARS_PER_TOKEN;
  answer.delay = model.speed.first_token +
                 std::chrono::milliseconds(static_cast<long>(1000 * tokens / model.speed.tokens_per_second));
  return answer;
}

// What run measured for one request. If no final event arrives, wait stays 0 and done stays false.
struct Outcome {
  double wait = 0;                         // from the post to the result
  std::optional<double> first_line;        // from the post to the first "Writing notes" line
  // Keeps the order of note_calls, with an empty entry for a call that never came or showed no
  // line, so the positions still tell the calls apart.
  std::vector<std::optional<double>> lag;  // per editor or writer call: first token to its first line
  bool done = false;
};

// Posts the request, times its events and the fake's requests.
Outcome run(int port, FakeProvider& fake, const Json& body, const std::vector<std::size_t>& note_calls,
            const Model& model) {
  // Starts the fake's count at zero, so that index n in arrivals is the nth model call of this
  // job. Without it the calls of the previous request would shift the indexes in note_calls.
  fake.clear_requests();
  std::mutex mutex;
  std::vector<Clock::time_point> arrivals;
  std::atomic<bool> polling{true};
  // The fake gives only a count, so a thread watches it and stamps each new request when the count
  // grows. The stamps are as coarse as the polling, about a millisecond, and requests first seen
  // in one round get nearly the same time.
  std::thread poller([&] {
    while (polling) {
      const std::size_t count = fake.request_count();
      {
        const std::lock_guard lock(mutex);
        while (arrivals.size() < count)
          arrivals.push_back(Clock::now());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // Taken before the post, so the wait includes sending the request and getting the job id.
  const Clock::time_point posted = Clock::now();
  const std::string job = testing_support::post_job(port, "/api/v1/ai/openai/process", body);
  testing_support::HttpConnection events(port);
  // The stream opens after the job was accepted. The route is described as sending every event
  // from the first, so lines logged in between still arrive, stamped when they are read here.
  events.begin("GET", "/api/v1/jobs/" + job + "/events?token=tk");
  std::vector<Clock::time_point> note_lines;
  Outcome outcome;
  // Ends at the first done or error event, or when no further frame comes.
  while (const std::optional<std::string> frame = events.read_sse_frame(std::chrono::seconds(300))) {
    const Json event = Json::parse(*frame);
    const Clock::time_point now = Clock::now();
    const std::string type = event.value("type", "");
    if (type == "log" && event.value("message", "").starts_with("Writing notes:")) note_lines.push_back(now);
    if (type == "done" || type == "error") {
      outcome.wait = seconds(now - posted);
      outcome.done = type == "done";
      if (!outcome.done) std::fprintf(stderr, "job failed: %s\n", event.dump().c_str());
      break;
    }
  }
  // The flag must drop before the join, or the poller would loop for ever. After the join no other
  // thread touches arrivals, so the code below reads it without the lock.
  polling = false;
  poller.join();
  if (!note_lines.empty()) outcome.first_line = seconds(note_lines.front() - posted);
  for (const std::size_t call : note_calls) {
    if (call >= arrivals.size()) {
      outcome.lag.emplace_back();
      continue;
    }
    // The fake does not report its first token, so it is reckoned as the arrival plus the model's
    // set delay. In a whole run nothing is sent at that moment, and the lag then also covers the
    // time the full answer is held back.
    const Clock::time_point first_token = arrivals[call] + model.speed.first_token;
    // A line belongs to a call if it falls after that call's arrival and before the next one's;
    // the last call's window has no end. With arrivals at 10.0 and 14.0 s, a 0.74 s first token
    // and a line at 11.5 s, the lag is 11.5 - 10.74 = 0.76 s.
    const Clock::time_point next = call + 1 < arrivals.size() ? arrivals[call + 1] : Clock::time_point::max();
    const auto line = std::find_if(note_lines.begin(), note_lines.end(),
                                   [&](Clock::time_point t) { return t > arrivals[call] && t < next; });
    outcome.lag.push_back(line == note_lines.end() ? std::nullopt
                                                   : std::optional(seconds(*line - first_token)));
  }
  return outcome;
}

std::string shown(const std::optional<double>& value) {
  return value ? fmt::format("{:.2f}", *value) : "none";
}

}  // namespace

int main() {
  llm_testing::TempDir dir;
  const fs::path clip = dir.path() / "sixteen_bars.mid";
  write_clip(clip);
  const std::string skills = R"({"skill_ids": []})";
  const std::string layers_classifier =
      Json{{"in_scope", true}, {"intent", "edit"}, {"wants_multiple_new_layers", true}}.dump();

  std::printf(
      "| model | request | answers | first notes line (s) | first token to its first line, per call (s) | "
      "total wait (s) |\n|---|---|---|---|---|---|\n");
  for (const Model& model : MODELS) {
    // Rows are the edit and the multi-track request; column 0 is streamed and column 1 whole.
    double waits[2][2] = {};
    for (const bool streamed : {true, false}) {
      // Each mode gets its own server, because the streaming switch is passed in the environment
      // the server starts with. The fake comes first since the server needs its address, and being
      // declared first it also outlives the server.
      FakeProvider fake;
      std::map<std::string, std::string> env = {{"QUAVIX_LLM_STREAMING", streamed ? "1" : "0"},
                                                {"ORVANE_BETA_TARGET_DAW", "ableton"}};
      if (model.anthropic) {
        env["ORVANE_LLM_PROVIDER"] = "anthropic";
        env["ANTHROPIC_API_KEY"] = "sk-ant";
      }
      testing_support::ServerUnderTest server = testing_support::start_server(
          BACKEND_BINARY, llm_testing::service_env(dir.path(), fake.base_url(), env));
      const std::string path = model.anthropic ? "/v1/messages" : "/v1/responses";

      // The 16-bar edit: the skill picker, then the editor.
      fake.enqueue("POST", path, paced(model, skills, streamed));
      // Answers are queued in the order the service is expected to ask for them. The editor is the
      // second call, hence index 1 in the list passed to run.
      fake.enqueue("POST", path, paced(model, editor_text(), streamed));
      const Outcome edit = run(server.port, fake,
                               {{"file_path", clip.string()},
                                {"instructions", "add a sixteenth-note counter-melody"},
                                {"forced_intent", "edit"}},
                               {1}, model);

      // The multi-track request: the classifier, the planner, three writers.
      fake.enqueue("POST", path, paced(model, layers_classifier, streamed));
      fake.enqueue("POST", path, paced(model, plan_text(), streamed));
      // No intent is forced on this request, so a classifier call comes first and the planner
      // second. The writers are therefore calls 2, 3 and 4.
      for (const int pitch : {36, 40, 64})
        fake.enqueue("POST", path, paced(model, layer_text(pitch), streamed));
      const Outcome layers =
          run(server.port, fake,
              {{"file_path", clip.string()}, {"instructions", "add drums, a bassline and keys"}}, {2, 3, 4},
              model);

      for (const auto& [name, outcome, index] :
           {std::tuple{"16-bar edit", &edit, 0}, std::tuple{"multi-track (3 layers)", &layers, 1}}) {
        std::vector<std::string> lags;
        for (const std::optional<double>& lag : outcome->lag)
          lags.push_back(shown(lag));
        std::printf("| %s | %s | %s | %s | %s | %.2f%s |\n", model.name, name,
                    streamed ? "streamed" : "whole", shown(outcome->first_line).c_str(),
                    fmt::format("{}", fmt::join(lags, ", ")).c_str(), outcome->wait,
                    outcome->done ? "" : " (failed)");
        waits[index][streamed ? 0 : 1] = outcome->wait;
      }
    }
    // The change is relative to the whole run: 24 s streamed against 30 s whole prints -20.0 %, so
    // a minus sign means streaming was quicker.
    for (int index = 0; index < 2; ++index)
      std::printf("| %s | %s | streamed / whole | | | %+.1f %% |\n", model.name,
                  index == 0 ? "16-bar edit" : "multi-track (3 layers)",
                  100.0 * (waits[index][0] - waits[index][1]) / waits[index][1]);
  }
  return 0;
}
