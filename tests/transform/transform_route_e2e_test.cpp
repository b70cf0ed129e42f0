// POST /api/v1/midi/transform on the running service: the file written, the
// summary, and the 422 that names the member at fault.
#include <gtest/gtest.h>

#include "support/http_client.hpp"
#include "support/mido.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"
#include "transform/clip_file.hpp"

namespace transform {
namespace {

namespace fs = std::filesystem;
using core::Json;

// Each test gets its own service process and data directory. dir_ is declared first because clip_
// is built from it, and so it also outlives server_.
class TransformRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = testing_support::start_server(
        BACKEND_BINARY,
        {{"QUAVIX_DISABLE_HOTKEY_RUNTIME", "1"}, {"QUAVIX_DATA_DIR", (dir_.path() / "data").string()}});
    // Event times are deltas in ticks, 96 to the beat: the second bass note starts at 90 + 6 = 96
    // and ends at 96 + 96 = 192. A tempo of 500000 microseconds per beat is the 120 BPM that is
    // read back later.
    midi::MidiFile file{.type = 1, .ticks_per_beat = 96, .tracks = {}};
    file.tracks.push_back({{midi::Event::track_name(0, "Bass"), midi::Event::set_tempo(0, 500000),
                            midi::Event::note_on(0, 0, 40, 90), midi::Event::note_off(90, 0, 40, 0),
                            midi::Event::note_on(6, 0, 43, 80), midi::Event::note_off(96, 0, 43, 0),
                            midi::Event::end_of_track(192)}});
    // The drum note sits on channel 9, counted from 0, which General MIDI gives to percussion; the
    // transposing test expects its pitch of 36 to stay.
    file.tracks.push_back({{midi::Event::track_name(0, "Drums"), midi::Event::note_on(0, 9, 36, 100),
                            midi::Event::note_off(48, 9, 36, 0), midi::Event::end_of_track(0)}});
    midi::save_midi_file(file, clip_);
  }

  testing_support::HttpResponse post(const Json& body) {
    return testing_support::http_request(server_.port, "POST", "/api/v1/midi/transform",
                                         {{"Content-Type", "application/json"}}, body.dump());
  }

  testing_support::TempDir dir_;
  fs::path clip_ = dir_.path() / "groove.mid";
  testing_support::ServerUnderTest server_;
};

// The transposition names no track and the quantizing names "bass" in lower case, so this also
// covers the default choice of tracks and the match with "Bass" regardless of case.
TEST_F(TransformRoute, WritesTheEditAndAnswersWithItsSummary) {
  const auto answer =
      post({{"file_path", clip_.string()},
            {"operations", Json::array({{{"op", "transpose"}, {"semitones", 12}},
                                        {{"op", "quantize"}, {"grid", "1/16"}, {"track", "bass"}}})}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  const Json result = answer.json();
  const fs::path written = dir_.path() / "data" / "outputs" / "midi" / "groove_edit1.mid";
  EXPECT_EQ(result["output_path"], written.string());
  EXPECT_EQ(result["edit_summary"],
            "Transposed up 12 semitones and quantized to 1/16 on Bass; drums left as they were.");
  EXPECT_EQ(result["changed"], true);
  const SourceClip back = read_source_clip(written);
  // 40 + 12 = 52 and 43 + 12 = 55. A sixteenth is 96 / 4 = 24 ticks, and the starts 0 and 96 are
  // multiples of it already, so quantizing moves neither; the duration of 90 shows that note ends
  // are not snapped.
  const std::vector<midi::Note> bass = {
      {.pitch = 52, .start = 0, .duration = 90, .velocity = 90, .channel = 0},
      {.pitch = 55, .start = 96, .duration = 96, .velocity = 80, .channel = 0}};
  EXPECT_EQ(back.payload.tracks[0].notes, bass);
  EXPECT_EQ(back.payload.tracks[1].notes[0].pitch, 36);
  EXPECT_EQ(back.payload.bpm, 120.0);
  // Two bass notes and one drum note, counted by a second MIDI reader so that the check does not
  // rest on the project's own parser.
  EXPECT_EQ(testing_support::mido_note_count(written), 3);

  // A repeated request replaces its earlier output, as a model's edit does;
  // a stem given is used as it is.
  ASSERT_EQ(post({{"file_path", clip_.string()}, {"operations", Json::array({{{"op", "reverse"}}})}}).status,
            200);
  // The bass plays 40 and then 43, so its reversal opens with 43. The earlier output would give 52
  // or 55 here, which shows that the file was rewritten and that the edit began from the source
  // clip.
  EXPECT_EQ(read_source_clip(written).payload.tracks[0].notes[0].pitch, 43);
  const auto named = post({{"file_path", clip_.string()},
                           {"output_stem", "take two"},
                           {"operations", Json::array({{{"op", "humanize"}, {"seed", 7}}})}});
  ASSERT_EQ(named.status, 200) << named.body;
  EXPECT_EQ(named.json()["seed"], 7);
  EXPECT_TRUE(fs::exists(dir_.path() / "data" / "outputs" / "midi" / "take two.mid"));
}

TEST_F(TransformRoute, NamesTheMemberAtFault) {
  struct Row {
    const char* name;
    Json operations;
    Json loc;
    const char* msg;  // empty: not checked
  };
  // A loc leads from the body through the operation's index to the member: in the second row the
  // fault is in operation 1. The pitch row fails because 40 + 100 = 140 is above 127, and its loc
  // stops at the whole list.
  const std::vector<Row> rows = {
      {"an unknown operation", Json::array({{{"op", "harmonize"}}}),
       Json::array({"body", "operations", 0, "op"}), ""},
      {"a missing member", Json::array({{{"op", "quantize"}}, {{"op", "transpose"}}}),
       Json::array({"body", "operations", 1, "semitones"}), "semitones is required"},
      {"a member out of range", Json::array({{{"op", "swing"}, {"percent", 90}}}),
       Json::array({"body", "operations", 0, "percent"}), "percent must be between 50 and 75"},
      {"a note value", Json::array({{{"op", "quantize"}, {"grid", "1/12"}}}),
       Json::array({"body", "operations", 0, "grid"}), ""},
      {"a track the clip lacks", Json::array({{{"op", "legato"}, {"track", "Strings"}}}),
       Json::array({"body", "operations", 0, "track"}), "The clip has no track named 'Strings'"},
      {"a pitch beyond the range", Json::array({{{"op", "transpose"}, {"semitones", 100}}}),
       Json::array({"body", "operations"}),
       "Transposing by 100 semitones would take E2 (pitch 40) out of the MIDI range (0 to 127)"},
      {"no operation", Json::array(), Json::array({"body", "operations"}), ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto answer = post({{"file_path", clip_.string()}, {"operations", row.operations}});
    ASSERT_EQ(answer.status, 422) << answer.body;
    const Json problem = answer.json()["detail"][0];
    EXPECT_EQ(problem["loc"], row.loc) << answer.body;
    if (*row.msg) {
      EXPECT_EQ(problem["msg"], row.msg);
    }
  }
  // A refused request must leave no output behind; this is the name a successful edit of
  // groove.mid gets.
  EXPECT_FALSE(fs::exists(dir_.path() / "data" / "outputs" / "midi" / "groove_edit1.mid"));
  const auto missing = post({{"file_path", (dir_.path() / "none.mid").string()},
                             {"operations", Json::array({{{"op", "reverse"}}})}});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json()["detail"], "File not found: " + (dir_.path() / "none.mid").string());
  const fs::path text = dir_.path() / "notes.txt";
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // request goes out.
  std::ofstream(text) << "not midi";
  EXPECT_EQ(post({{"file_path", text.string()}, {"operations", Json::array({{{"op", "reverse"}}})}}).status,
            400);
}

}  // namespace
}  // namespace transform
