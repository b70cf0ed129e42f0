// Exact instructions on the running service, with the providers played by
// the loopback fake: done locally with no call and the exact file written;
// a near-miss, or a service with local edits off, makes the usual calls.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "llm/fake_provider.hpp"
#include "llm/provider_answers.hpp"
#include "llm/scoped_env.hpp"
#include "llm/temp_dir.hpp"
#include "midi/payload_model.hpp"
#include "support/http_client.hpp"
#include "support/mido.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using core::Json;
using llm_testing::openai_text_answer_body;
using llm_testing::ScriptedAnswer;

const fs::path CLIP = fs::path(TESTDATA_DIR) / "clips" / "webern-logic_pro.mid";

// The rows the telemetry store holds (0 when it was never created).
int telemetry_rows(const fs::path& data) {
  const fs::path file = data / "analytics" / "llm_calls.sqlite3";
  if (!fs::exists(file)) return 0;
  sqlite3* db = nullptr;
  // Stays -1 when the open or the query fails, so a store that exists but can't be read fails a
  // comparison with 0 instead of passing as empty.
  int rows = -1;
  // Read-only, so the check itself can't create a database or change the one the service wrote.
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK)
    sqlite3_exec(
        db, "SELECT COUNT(*) FROM llm_call",
        [](void* out, int, char** values, char**) {
          *static_cast<int*>(out) = std::atoi(values[0]);
          // Zero tells sqlite3_exec to go on; any other value would abort the query with an error.
          return 0;
        },
        &rows, nullptr);
  // Runs after a failed open too: SQLite usually hands back a handle even then, and closing a null
  // one does nothing.
  sqlite3_close(db);
  return rows;
}

// Runs the real service against a fake provider, with its data in a temporary folder. A test calls
// start() first, since ask() needs the server's port, and scripts the provider's answers before an
// ask() that should reach the models.
class LocalEdits : public ::testing::Test {
 protected:
  // Can be called again within a test: the new server replaces the one held in server_, while the
  // fake provider and the data folder stay the same. Entries in env become settings of the service
  // process.
  void start(std::map<std::string, std::string> env = {}) {
    server_ = testing_support::start_server(BACKEND_BINARY,
                                            llm_testing::service_env(dir_.path(), fake_.base_url(), env));
  }

  // Scripts an edit the usual way: classifier, editor picker, editor.
  void script_usual_edit() {
    const Json notes = Json::array({Json::array({60, "C4", 0, 1, 90})});
    const std::string editor = Json{
        {"midi_json",
         {{"type", 1},
          {"ticks_per_beat", 480},
          {"bpm", nullptr},
          {"tracks", Json::array({{{"name", "Lead"}, {"notes", notes}, {"segments", nullptr}}})}}},
        {"edit_summary", "Raised the line."},
        {"track_creation_request",
         nullptr}}.dump();
    // The three answers share one method and path, so their order here must match the order in
    // which the service makes its calls.
    for (const std::string& body :
         {openai_text_answer_body(
              R"({"in_scope": true, "intent": "edit", "wants_multiple_new_layers": false})"),
          openai_text_answer_body(R"({"skill_ids": []})"), openai_text_answer_body(editor)})
      fake_.enqueue("POST", "/v1/responses", ScriptedAnswer::json(200, body));
  }

  testing_support::JobRun ask(const std::string& instructions,
                              const std::string& route = "/api/v1/ai/openai/process") {
    return testing_support::follow_job(server_.port,
                                       testing_support::post_job(server_.port, route,
                                                                 {{"file_path", CLIP.string()},
                                                                  {"instructions", instructions},
                                                                  {"selected_app_override", "ableton"}}));
  }

  fs::path data() const { return dir_.path() / "data"; }
  fs::path output(const std::string& name) const { return data() / "outputs" / "midi" / name; }

  // Members are destroyed in reverse order, so server_ goes first, while the fake provider and the
  // folder it was started with still exist. Keep it declared last.
  llm_testing::TempDir dir_;
  llm_testing::FakeProvider fake_;
  testing_support::ServerUnderTest server_;
};

TEST_F(LocalEdits, AnExactInstructionMakesNoCallAndWritesTheExactFile) {
  start();
  const testing_support::JobRun run = ask("Please transpose it up a fifth.");
  // Compares the whole list, so any further progress line, such as one about classifying, fails
  // the test.
  EXPECT_EQ(run.logs, std::vector<std::string>{
                          "Applied locally: transpose up a perfect fifth (7 semitones) (no model call)"});
  ASSERT_EQ(run.last["type"], "done") << run.last.dump();
  const fs::path written = output("webern-logic_pro_edit1.mid");
  // Comparing the serialised text pins the complete result: an extra or missing field fails as
  // surely as a wrong value.
  EXPECT_EQ(run.last["result"].dump(),
            Json({{"input_path", CLIP.string()},
                  {"intent", "edit"},
                  {"selected_app", "ableton"},
                  {"provider", "local"},
                  {"reasoning_level", "none"},
                  {"feedback_outcome_type", "edit"},
                  {"output_path", written.string()},
                  {"model", "local"},
                  {"edit_summary", "Transposed up a perfect fifth (7 semitones)."}})
                .dump());
  EXPECT_EQ(fake_.request_count(), 0u);
  EXPECT_EQ(telemetry_rows(data()), 0);

  // Every note seven semitones up, nothing else moved.
  midi::MidiPayload expected = midi::read_midi_payload(CLIP);
  // Builds the expectation from the source clip, so a pitch of 60 must come back as 67 and
  // everything else the payload compares must be unchanged.
  for (midi::PayloadTrack& track : expected.tracks)
    for (midi::Note& note : track.notes)
      note.pitch += 7;
  EXPECT_EQ(midi::read_midi_payload(written), expected);
  // A second reader, independent of the project's own MIDI code, must find the clip's four notes
  // as well.
  EXPECT_EQ(testing_support::mido_note_count(written), 4);
  EXPECT_TRUE(server_.process->wait_for_line("Applied locally: transpose up a perfect fifth").has_value());

  // The edit-only route takes the same path.
  const testing_support::JobRun edit =
      ask("quantize to 1/16 and make it legato", "/api/v1/ai/openai/edit-midi");
  ASSERT_EQ(edit.last["type"], "done") << edit.last.dump();
  EXPECT_EQ(edit.last["result"]["provider"], "local");
  EXPECT_EQ(edit.last["result"]["edit_summary"],
            "Quantized to 1/16 and made the notes legato (each runs to the next start).");
  // The count was not cleared after the first request, so zero here covers both.
  EXPECT_EQ(fake_.request_count(), 0u);
}

TEST_F(LocalEdits, NearMissesAndTheSwitchGoTheUsualWay) {
  struct Row {
    const char* name;
    std::map<std::string, std::string> env;
    const char* instructions;
  };
  const std::vector<Row> rows = {
      {"a mixed request", {}, "transpose up a fifth and add a harmony"},
      {"a judgement", {}, "make it happier"},
      {"local edits off", {{"QUAVIX_LOCAL_EDITS", "0"}}, "transpose it up a fifth"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The fake outlives each row, and without this its count would add up: 3 after the first row,
    // 6 after the second.
    fake_.clear_requests();
    // A fresh service for each row, because the switch is passed through the environment at start.
    start(row.env);
    script_usual_edit();
    const testing_support::JobRun run = ask(row.instructions);
    ASSERT_EQ(run.last["type"], "done") << run.last.dump();
    EXPECT_EQ(run.last["result"]["provider"], "openai");
    // This text exists only in the scripted editor answer, so it shows that the model's reply
    // became the result.
    EXPECT_EQ(run.last["result"]["edit_summary"], "Raised the line.");
    EXPECT_EQ(fake_.request_count(), 3u);
    // Matters most for the last row, whose instruction would be done locally if the switch were
    // ignored.
    EXPECT_FALSE(run.logged("Applied locally: transpose up a perfect fifth (7 semitones) (no model call)"));
    EXPECT_EQ(run.logs.front(), "Classifying intent with gpt-5.4-mini...");
  }
}

}  // namespace
