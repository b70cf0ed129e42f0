// One whole process job against the service, with the providers played by a
// loopback fake that answers at once: from the POST to the job's final event,
// for a clip of 500 notes on one track (or as many as asked, spread over as
// many tracks), as a question (classifier, picker, semantic answer) and as an
// edit (classifier, picker, editor answer of every note, written file). The
// service records how long each model call took (telemetry); the service's
// own share is the job's time less those round trips to the fake.
// Usage: bench_process_job [runs] [notes] [tracks] [service binary]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "core/json.hpp"
#include "llm/fake_provider.hpp"
#include "llm/provider_answers.hpp"
#include "llm/temp_dir.hpp"
#include "midi/note_format.hpp"
#include "midi/payload.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"

namespace {

using llm_testing::openai_text_answer_body;

using core::Json;

// Sixteenth notes, a phrase of a loop repeated, as producers' clips are:
// `notes` in all, dealt out over `tracks` tracks, each in its own register.
// One track repeats four bars; several repeat one, so that eight of them
// still fit in a prompt once loop-compressed.
Json clip_payload(int notes, int tracks) {
  Json out_tracks = Json::array();
  for (int t = 0; t < tracks; ++t) {
    Json track_notes = Json::array();
    const int count = notes / tracks + (t < notes % tracks ? 1 : 0);
    for (int i = 0; i < count; ++i) {
      const int in_phrase = i % (tracks == 1 ? 64 : 16);
      const int pitch = 36 + t * 5 % 36 + (in_phrase * 7 + in_phrase / 16 * 5) % 24;
      track_notes.push_back(
          {{"pitch", pitch}, {"start", i * 120}, {"duration", 110}, {"velocity", 70 + (i % 4) * 10}});
    }
    out_tracks.push_back({{"name", tracks == 1 ? std::string("Arp") : "Part " + std::to_string(t + 1)},
                          {"notes", std::move(track_notes)}});
  }
  return {{"type", 1}, {"ticks_per_beat", 480}, {"tracks", std::move(out_tracks)}};
}

// The editor's answer: the whole clip up a tone, as named tuples.
std::string editor_body(const Json& clip) {
  Json tracks = Json::array();
  for (const Json& track : clip["tracks"]) {
    Json notes = Json::array();
    for (const Json& note : track["notes"]) {
      const int pitch = note["pitch"].get<int>() + 2;
      notes.push_back(Json::array({pitch, midi::midi_note_name(pitch), note["start"].get<int>() / 480.0,
                                   note["duration"].get<int>() / 480.0, note["velocity"]}));
    }
    tracks.push_back({{"name", track["name"]}, {"notes", std::move(notes)}, {"segments", nullptr}});
  }
  return openai_text_answer_body(Json{
      {"midi_json", {{"type", 1}, {"ticks_per_beat", 480}, {"bpm", nullptr}, {"tracks", std::move(tracks)}}},
      {"edit_summary", "Up a tone."},
      {"track_creation_request",
       nullptr}}.dump());
}

// The sum of the recorded model-call durations, in ms, of rows after `after_id`.
double model_call_ms(const std::filesystem::path& db_path, long long& after_id) {
  sqlite3* db = nullptr;
  double total = 0;
  // If the database can't be opened, the sum stays 0 and `after_id` keeps its value. The handle is
  // closed on both paths, since SQLite can hand one out even when opening fails.
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, "SELECT id, response_duration_ms FROM llm_call WHERE id > ? ORDER BY id", -1,
                       &statement, nullptr);
    sqlite3_bind_int64(statement, 1, after_id);
    while (sqlite3_step(statement) == SQLITE_ROW) {
      // Rows come in ascending id order, so the caller's marker ends on the newest one read. If
      // one job leaves it at 3, the next call sums from row 4 on.
      after_id = sqlite3_column_int64(statement, 0);
      total += sqlite3_column_double(statement, 1);
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return total;
}

// Sorts its own copy, so the caller's run order survives. It needs at least one value; for an even
// count it takes the upper middle, index 15 of 30.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Also needs at least one value. Multiplying before dividing keeps the integer index exact: 30
// values give 270 / 10 = 27, the 28th smallest.
double p90(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() * 9 / 10];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 30;
  const int notes = argc > 2 ? std::max(1, std::atoi(argv[2])) : 500;
  const int tracks = argc > 3 ? std::clamp(std::atoi(argv[3]), 1, notes) : 1;
  llm_testing::TempDir dir;
  llm_testing::FakeProvider fake;
  const Json clip = clip_payload(notes, tracks);
  const std::filesystem::path clip_path = dir.path() / "arp.mid";
  midi::write_midi_payload(clip, clip_path);
  auto server = testing_support::start_server(argc > 4 ? argv[4] : BACKEND_BINARY,
                                              {{"QUAVIX_API_TOKEN", "t"},
                                               {"QUAVIX_APP_DIR", dir.path().string()},
                                               {"QUAVIX_DATA_DIR", (dir.path() / "data").string()},
                                               {"QUAVIX_DISABLE_HOTKEY_RUNTIME", "1"},
                                               // The edit goes to the model: the service would
                                               // transpose the clip itself, without one.
                                               {"QUAVIX_LOCAL_EDITS", "0"},
                                               {"ORVANE_PROXY_URL", ""},
                                               {"ORVANE_LLM_PROVIDER", ""},
                                               {"ORVANE_BETA_TARGET_DAW", "ableton"},
                                               {"QUAVIX_OPENAI_BASE_URL", fake.base_url()},
                                               {"OPENAI_CLASSIFIER_KEY", "k"},
                                               {"OPENAI_RESPONSE_KEY", "k"}});
  const std::map<std::string, std::string> auth = {{"Authorization", "Bearer t"}};
  const std::string picker = openai_text_answer_body(R"({"skill_ids": []})");
  const std::string semantic = openai_text_answer_body("An arpeggio in C minor, four bars repeated.");
  const std::string editor = editor_body(clip);

  const std::filesystem::path db_path = dir.path() / "data" / "analytics" / "llm_calls.sqlite3";
  long long last_row = 0;
  for (const bool edit : {false, true}) {
    std::vector<double> millis;
    std::vector<double> own;
    for (int i = 0; i < runs + 2; ++i) {
      const std::string intent = edit ? "edit" : "question";
      fake.enqueue("POST", "/v1/responses",
                   llm_testing::ScriptedAnswer::json(
                       200, openai_text_answer_body(Json{
                                {"in_scope", true}, {"intent", intent}, {"wants_multiple_new_layers", false}}
                                                        .dump())));
      fake.enqueue("POST", "/v1/responses", llm_testing::ScriptedAnswer::json(200, picker));
      fake.enqueue("POST", "/v1/responses", llm_testing::ScriptedAnswer::json(200, edit ? editor : semantic));
      const Json body = {{"file_path", clip_path.string()},
                         {"instructions", edit ? "transpose it up a tone" : "describe this arpeggio"}};
      const auto started = std::chrono::steady_clock::now();
      auto response =
          testing_support::http_request(server.port, "POST", "/api/v1/ai/openai/process", auth, body.dump());
      testing_support::HttpConnection stream(server.port);
      stream.begin("GET", "/api/v1/jobs/" + response.json()["job_id"].get<std::string>() + "/events?token=t");
      Json last;
      while (auto frame = stream.read_sse_frame())
        last = *core::parse_json(*frame);
      const auto elapsed = std::chrono::steady_clock::now() - started;
      if (last["type"] != "done") {
        std::fprintf(stderr, "job failed: %s\n", last.dump().c_str());
        return 1;
      }
      const double total = std::chrono::duration<double, std::milli>(elapsed).count();
      const double calls = model_call_ms(db_path, last_row);
      if (i >= 2) {  // two warm-up runs
        millis.push_back(total);
        own.push_back(total - calls);
      }
    }
    std::printf(
        "%s job, %d notes on %d track(s), 3 model calls answered at once (%d runs): POST to final event "
        "median %.2f ms, p90 %.2f ms; less the model round trips: median %.2f ms, p90 %.2f ms\n",
        edit ? "edit" : "question", notes, tracks, runs, median(millis), p90(millis), median(own), p90(own));
  }
}
