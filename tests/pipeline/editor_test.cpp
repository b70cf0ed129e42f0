// The editor stage on real clips with the answers real models give: clean
// edits checked note by note and read back with mido, and the mistakes
// (fences and prose, a missing wrapper, names that do not match pitches,
// truncated or empty answers, beats where ticks belong, bar numbers for
// ticks, unwritable notes, loop segments), the retry and what never retries.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>

#include "editor_test_support.hpp"
#include "llm/errors.hpp"
#include "llm/scripted_llm_client.hpp"
#include "midi/events.hpp"
#include "midi/note_format.hpp"
#include "midi/segments.hpp"
#include "pipeline/editor.hpp"
#include "support/log_capture.hpp"
#include "support/skill_catalogs.hpp"

// Both functions live in the fuzz target and are declared here at global scope, before the
// pipeline namespace opens, so the linker finds the same symbols. The acceptance tests near the
// end feed them damaged answers and corpus files, which makes an ordinary test run cover the
// fuzzing path too.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
// The fuzz target's every way of taking a text (fuzz/editor_answer_fuzzer.cpp).
void take_editor_answer_every_way(std::string_view text);

namespace pipeline {
namespace {

using core::Json;
using editor_testing::anthropic_answer;
using editor_testing::CleanLlmEnvironment;
using editor_testing::EDITOR_DATA;
using editor_testing::expect_mido_reads_back;
using editor_testing::NoteKey;
using editor_testing::openai_answer;
using editor_testing::payload_note_keys;
using editor_testing::typed;
using llm_testing::ScriptedLlmClient;

// Hands out a mutable reference to one shared set of catalogs, so a test that changed it would
// change it for the tests that run after it.
SkillCatalog& editor_skills() {
  return testing_support::shipped_skill_catalogs().editor;
}

const std::filesystem::path CLIPS = EDITOR_DATA / "clips";
// The wording says OpenAI whichever provider answered: the Anthropic test further down expects
// this same sentence. Some tests compare it as the whole message, while
// AnswersAreCheckedAgainstTheInputClip uses it only as a prefix.
constexpr const char* NO_MIDI_JSON = "OpenAI response did not include valid top-level 'midi_json'";

// A clip as the orchestrator hands it over: loaded, `bar` fields removed.
Json load_clip(const std::string& name) {
  return midi::strip_bar_field_from_payload(midi::midi_to_text_payload(CLIPS / name));
}

// Needed wherever ticks become beats. The resolution is read from the clip each time, as the test
// clips need not share one.
int ticks_per_beat(const Json& clip) {
  return clip["ticks_per_beat"].get<int>();
}

// Beats as a model writes them: at most three decimals.
Json beats(long long ticks, int tpb) {
  // Three decimals are enough to get the tick back. The rounding error is at most 0.0005 beat,
  // which is 0.192 tick at 384 ticks per beat. For example 7 ticks are 0.01823 beats, written as
  // 0.018, which gives 6.912 and rounds to 7 again.
  const double value = std::round(static_cast<double>(ticks) / tpb * 1000.0) / 1000.0;
  // Whole beats are written as integers, so 1152 ticks at 384 per beat become 3 and not 3.0. The
  // expected warning that quotes the note as [64, 0, 3, 90, 1] depends on this.
  if (value == std::floor(value)) return static_cast<long long>(value);
  return value;
}

// One note as a model writes it back in the named-tuple form, transposed.
Json tuple_of(const Json& note, int tpb, int shift) {
  const int pitch = note["pitch"].get<int>() + shift;
  // The order is pitch, name, start, duration, velocity, with both times in beats. The name is
  // computed from the shifted pitch, because a name left over from the old pitch would fail the
  // stage's validation.
  Json tuple = {pitch, midi::midi_note_name(pitch), beats(note["start"].get<long long>(), tpb),
                beats(note["duration"].get<long long>(), tpb), note["velocity"]};
  // The sixth element is written only for a channel other than 0, so a five-element tuple stands
  // for channel 0.
  if (note.value("channel", 0) != 0) tuple.push_back(note["channel"]);
  return tuple;
}

// One note as a model writes it back in the object form, transposed.
Json object_of(const Json& note, int shift) {
  // Times stay in ticks here, unlike in tuple_of, and the channel is left out. The expected keys
  // still hold the clip's channels, so a passing test shows that the stage took them from the
  // input.
  return {{"pitch", note["pitch"].get<int>() + shift},
          {"start", note["start"]},
          {"duration", note["duration"]},
          {"velocity", note["velocity"]}};
}

// The answer of a model that transposed every note of `clip` by `shift`
// and wrote flat notes.
Json transposed_answer(const Json& clip, int shift, NoteFormat format) {
  // Goes through the clip track by track and writes its notes in the asked format, keeping track
  // order and names. Tracks without notes are kept with an empty list, so track indexes in the
  // answer match those in the clip.
  Json tracks = Json::array();
  for (const auto& track : clip["tracks"]) {
    Json notes = Json::array();
    for (const auto& note : track["notes"])
      notes.push_back(format == NoteFormat::named_tuples ? tuple_of(note, ticks_per_beat(clip), shift)
                                                         : object_of(note, shift));
    // A null segments field marks the track as flat: its notes list holds all its music and
    // nothing is to be expanded.
    tracks.push_back({{"name", track["name"]}, {"notes", std::move(notes)}, {"segments", nullptr}});
  }
  // The summary is a fixed sentence that does not follow the shift. Tests that move the clip down
  // three semitones therefore still expect to read "Raised everything a whole tone."
  return {{"midi_json",
           {{"type", clip["type"]},
            {"ticks_per_beat", clip["ticks_per_beat"]},
            {"bpm", clip["bpm"]},
            {"tracks", tracks}}},
          {"edit_summary", "Raised everything a whole tone."},
          {"track_creation_request", nullptr}};
}

// What the result must hold after a transposition by `shift`: every note of
// the clip, pitch moved. Object-form notes carry no channel (the contract
// names four integers and tells the model not to echo the rest), so they
// come back on channel 0; named tuples keep it.
// The clip transposed: in either note format every note keeps its channel.
std::vector<std::vector<NoteKey>> transposed_keys(const Json& clip, int shift) {
  // Starts from the keys of the untouched clip, so timing, velocity and channel must come back
  // exactly as they were and only the pitch may differ.
  auto tracks = payload_note_keys(clip);
  for (auto& notes : tracks) {
    // A key is start, channel, pitch, duration, velocity, as in {7, 1, 62, 13, 90}, so index 2 is
    // the pitch.
    for (auto& note : notes)
      note[2] += shift;
    // The tests compare whole vectors, where order counts. Sorting puts notes in order of start,
    // then channel, then pitch, so the order in which the answer listed them does not matter.
    std::sort(notes.begin(), notes.end());
  }
  return tracks;
}

std::string text_of(const Json& value) {
  return core::compact_json(value);
}

// --- Clean edits on real clips ---------------------------------------------

// Transposes every named-tuple note in a sent segment list, in place.
void transpose_tuples(Json& notes, int shift) {
  // Each tuple is changed through a reference and keeps its times, velocity and channel. Times
  // inside a segment count from the start of its unit, so a transposition has no need to touch
  // them.
  for (auto& tuple : notes) {
    const int pitch = tuple[0].get<int>() + shift;
    tuple[0] = pitch;
    // Pitch and name have to move together. A tuple with the new pitch and the old name would be
    // refused and would trigger the retry these tests expect not to see.
    tuple[1] = midi::midi_note_name(pitch);
  }
}

// GoogleTest builds a new fixture for each test, so provider settings made through clean_ last for
// one whole test, including all passes of its loops. The same object supplies the directory for
// the files that mido reads back.
class EditorOnRealClips : public ::testing::Test {
 protected:
  CleanLlmEnvironment clean_;
};

// The model keeps the loop structure it was sent and transposes inside it:
// the segments are expanded back note for note, the result reports them, and
// the written file reads back with mido.
TEST_F(EditorOnRealClips, TransposesThroughTheSegmentsItWasSent) {
  for (const char* name : {"webern-later_folia.mid", "lilypond-waltz-jig-drums.mid"}) {
    SCOPED_TRACE(name);
    const Json clip = load_clip(name);
    // The callback receives the clip as it was sent and edits a copy of it. Whatever split between
    // flat and segmented tracks the stage chose is therefore kept in the answer, and the test need
    // not know it beforehand.
    ClipModel model([](const Json& sent) {
      Json midi_json = sent;
      for (auto& track : midi_json["tracks"]) {
        if (track.contains("segments")) {
          for (auto& segment : track["segments"]) {
            EXPECT_FALSE(segment.contains("segments")) << "these clips compress without nesting";
            transpose_tuples(segment["notes"], 2);
          }
          // The music of a segmented track is stated once, in its segments, so its flat list is
          // emptied. The else branch does the opposite: it edits the notes and marks the track as
          // having no segments.
          track["notes"] = Json::array();
        } else {
          transpose_tuples(track["notes"], 2);
          track["segments"] = nullptr;
        }
      }
      return text_of(
          {{"midi_json", midi_json}, {"edit_summary", "Up a tone."}, {"track_creation_request", nullptr}});
    });
    const midi::MidiPayload input = typed(clip);
    EditorRequest request{.instruction = "transpose up a whole tone", .payload = input};
    const EditorResult result = call_openai_midi_editor(model, editor_skills(), request);
    // One call means that the segmented answer passed validation the first time. A retry would run
    // the same callback again and could hide a refusal.
    EXPECT_EQ(model.calls(), 1);
    EXPECT_EQ(payload_note_keys(result.midi_output_payload), transposed_keys(clip, 2));
    const Json written = midi::to_json(result.midi_output_payload);
    // The result must hold flat notes only. A segments field that is missing or null is fine, but
    // an array would mean that the loops were not expanded.
    for (const auto& track : written["tracks"])
      EXPECT_FALSE(track.contains("segments") && track["segments"].is_array());
    ASSERT_TRUE(result.output_structure.has_value());
    // The answer kept the segment layout it was sent, so the reported structure must equal the one
    // found by compressing the input clip here, with the bar length taken from that same clip.
    EXPECT_EQ(result.output_structure,
              midi::describe_output_structure(midi::compress_payload(clip, midi::payload_bar_ticks(clip))));
    EXPECT_EQ(result.edit_summary, "Up a tone.");
    expect_mido_reads_back(result.midi_output_payload, clean_.dir());
  }
}

TEST_F(EditorOnRealClips, LaterFoliaStructureIsReported) {
  // This model echoes the clip unchanged with an empty summary, so the structure in the result
  // comes from the compression of the input and not from any edit.
  ClipModel model([](const Json& sent) {
    return text_of({{"midi_json", sent}, {"edit_summary", ""}, {"track_creation_request", nullptr}});
  });
  const EditorResult result = call_openai_midi_editor(
      model, editor_skills(),
      {.instruction = "keep it", .payload = typed(load_clip("webern-later_folia.mid"))});
  // The numbers join up: bars 1 to 6 once, a two-bar unit from bar 7 played twice up to bar 10,
  // then bars 11 to 16 once. That is 6 + 4 + 6 = 16 bars.
  EXPECT_EQ(result.output_structure, Json::parse(R"({"total_bars":16,"segments":[
      {"start_bar":1,"unit_bars":6,"repeats":1},{"start_bar":7,"unit_bars":2,"repeats":2},
      {"start_bar":11,"unit_bars":6,"repeats":1}]})"));
  EXPECT_EQ(result.edit_summary, std::nullopt);  // empty after trimming
}

// The same edit written as flat notes, in both note formats and under both
// providers, gives the same clip; coleraine's notes sit a tick off the grid,
// and with "humanize" they stay there.
TEST_F(EditorOnRealClips, FlatAnswersInBothFormatsAndProviders) {
  for (const char* name : {"lilypond-waltz-jig-drums.mid", "abc2midi-coleraine.mid"})
    for (const NoteFormat format : {NoteFormat::named_tuples, NoteFormat::objects}) {
      const Json clip = load_clip(name);
      for (const bool anthropic : {false, true}) {
        SCOPED_TRACE(name + std::string(" ") + std::string(note_format_name(format)) +
                     (anthropic ? " anthropic" : " openai"));
        // The provider is set on every pass, also for openai, because the environment lasts for
        // the whole test. Otherwise the anthropic value of one pass would still hold when the next
        // clip or format begins.
        clean_.env().set("ORVANE_LLM_PROVIDER", anthropic ? "anthropic" : "openai");
        const std::string text = text_of(transposed_answer(clip, -3, format));
        ScriptedLlmClient client;
        // The same answer text is wrapped in the reply shape of the chosen provider. Only the
        // wrapper differs, so both passes must lead to identical notes.
        client.then_answer(anthropic ? anthropic_answer(text) : openai_answer(text));
        const EditorResult result =
            call_openai_midi_editor(client, editor_skills(),
                                    {.instruction = "down three",
                                     .payload = typed(clip),
                                     .quantize_policy = midi::QuantizePolicy::humanize,
                                     .note_format = format});
        EXPECT_EQ(client.requests().size(), 1u);
        EXPECT_EQ(payload_note_keys(result.midi_output_payload), transposed_keys(clip, -3));
        // Flat notes carry no loop structure, so none is reported, even where the clip itself was
        // sent in compressed form.
        EXPECT_EQ(result.output_structure, std::nullopt);
        EXPECT_EQ(result.edit_summary, "Raised everything a whole tone.");
        expect_mido_reads_back(result.midi_output_payload, clean_.dir());
      }
    }
}

// Answers that read as edits but would damage the clip: another ticks per
// beat, or no notes at all. Tuples are in beats, so the input's resolution
// simply rules; tick-based notes for another resolution, an empty clip and a
// clip whose every segment is invalid are retried, then refused.
TEST_F(EditorOnRealClips, AnswersAreCheckedAgainstTheInputClip) {
  const Json clip = load_clip("lilypond-waltz-jig-drums.mid");
  const int tpb = ticks_per_beat(clip);
  // Starts each time from a fresh, good answer and lets the change touch midi_json only. A row
  // therefore fails for the one thing it altered, and rows cannot affect each other.
  const auto with = [&](NoteFormat format, const std::function<void(Json&)>& change) {
    Json answer = transposed_answer(clip, -3, format);
    change(answer["midi_json"]);
    return text_of(answer);
  };
  // Only the declared resolution changes and the notes stay as they were. Object notes counted in
  // ticks would then last half as long, while tuples in beats keep their meaning.
  const auto doubled_resolution = [tpb](Json& midi_json) { midi_json["ticks_per_beat"] = tpb * 2; };
  const auto no_notes = [](Json& midi_json) {
    for (Json& track : midi_json["tracks"])
      track["notes"] = Json::array();
  };
  // Each number in this segment is out of range: the bar is below 1, the unit is negative and it
  // is played zero times. The flat notes are emptied as well, so that nothing usable is left in
  // the track.
  const auto invalid_segments = [](Json& midi_json) {
    for (Json& track : midi_json["tracks"]) {
      track["notes"] = Json::array();
      track["segments"] = Json::parse(R"([{"start_bar": 0, "unit_bars": -1, "repeats": 0, "notes": []}])");
    }
  };
  // The failure text is matched as a prefix only, so a row can leave out a part that depends on
  // the clip, such as the note count after "the clip had".
  struct Row {
    const char* name;
    NoteFormat format;
    std::function<void(Json&)> change;
    std::optional<std::string> failure;  // none: the first answer is kept
  };
  const Row rows[] = {
      {"tuples at another resolution", NoteFormat::named_tuples, doubled_resolution, std::nullopt},
      {"ticks at another resolution", NoteFormat::objects, doubled_resolution, std::string(NO_MIDI_JSON)},
      {"no notes", NoteFormat::named_tuples, no_notes,
       "AI edit failed: the answer has no notes (the clip had"},
      {"every segment invalid", NoteFormat::named_tuples, invalid_segments, "AI edit failed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string bad = with(row.format, row.change);
    ScriptedLlmClient client;
    // Two bad answers are queued for every row. Where the first is accepted, the request count of
    // 1 shows that the second was not asked for.
    client.then_answer(openai_answer(bad)).then_answer(openai_answer(bad));
    const EditorRequest request{.instruction = "down three",
                                .payload = typed(clip),
                                .quantize_policy = midi::QuantizePolicy::humanize,
                                .note_format = row.format};
    if (!row.failure) {
      const EditorResult result = call_openai_midi_editor(client, editor_skills(), request);
      EXPECT_EQ(client.requests().size(), 1u);
      // The result has the input's resolution, although the answer declared twice that number.
      EXPECT_EQ(midi::to_json(result.midi_output_payload)["ticks_per_beat"], tpb);
      EXPECT_EQ(payload_note_keys(result.midi_output_payload), transposed_keys(clip, -3));
      continue;
    }
    // Only runtime errors are caught. An exception of an unrelated type would leave the test body
    // and fail the test, so the kind of error is checked along with its text.
    try {
      call_openai_midi_editor(client, editor_skills(), request);
      ADD_FAILURE() << "expected the answer to be refused";
    } catch (const std::runtime_error& error) {
      // Searching backwards from position 0 can match only at the very start, which makes this a
      // prefix test. The full message is printed when it fails.
      EXPECT_EQ(std::string(error.what()).rfind(*row.failure, 0), 0u) << error.what();
    }
    EXPECT_EQ(client.requests().size(), 2u);  // retried once

    // A good second answer is kept.
    ScriptedLlmClient recovering;
    recovering.then_answer(openai_answer(bad))
        .then_answer(openai_answer(text_of(transposed_answer(clip, -3, row.format))));
    // The same request object is used again with a new client, so the only difference from the
    // refused run is the second answer.
    const EditorResult result = call_openai_midi_editor(recovering, editor_skills(), request);
    EXPECT_EQ(recovering.requests().size(), 2u);
    EXPECT_EQ(payload_note_keys(result.midi_output_payload), transposed_keys(clip, -3));
  }
}

// --- The answers real models give --------------------------------------------

// One scripted exchange: the answers (or failures) in order, and what the
// stage must make of them.
struct AnswerCase {
  const char* name;
  NoteFormat format;
  // Queues the answers on the client. It receives the clip because most answers are built from it.
  std::function<void(ScriptedLlmClient&, const Json& clip)> script;
  // The exact number of requests. The script must queue just as many answers, because the test
  // also requires that none is left over.
  std::size_t calls;
  std::optional<std::string> failure;  // the message, or a result
  // Runs only when a result is expected. It may be left empty or given as nullptr, and then it is
  // skipped.
  std::function<void(const EditorResult&, const Json& clip)> check{};
  // Each entry is searched for together with the newline after it, so it must run to the end of
  // its log line. Other lines in the log are ignored.
  std::vector<std::string> log_lines{};  // each must appear as a whole line
  midi::QuantizePolicy quantize_policy = midi::QuantizePolicy::snap_to_grid;
};

// The good answer for later_folia (up a tone) as text, after `change`.
std::string folia_answer(
    const Json& clip, NoteFormat format, const std::function<void(Json&)>& change = [](Json&) {}) {
  // The change receives the whole answer with its wrapper, so a row can alter the track request as
  // well as the notes. Without a change the text is the good answer that the second attempts use.
  Json answer = transposed_answer(clip, 2, format);
  change(answer);
  return text_of(answer);
}

// The shift of 2 has to match the one in folia_answer, which builds the answers checked here.
void expect_transposed(const EditorResult& result, const Json& clip) {
  EXPECT_EQ(payload_note_keys(result.midi_output_payload), transposed_keys(clip, 2));
}

// Makes the same demand as for tuples. Object notes are sent without a channel, yet they must come
// back on the channels of the clip.
void expect_transposed_objects(const EditorResult& result, const Json& clip) {
  EXPECT_EQ(payload_note_keys(result.midi_output_payload), transposed_keys(clip, 2));
}

// Returns a reference, so callers damage the answer in place. In the good tuple answer this note
// is [64, "E4", 0, 3, 90, 1]: track 1, pitch 62 raised by 2, three beats long.
Json& first_note(Json& answer) {
  return answer["midi_json"]["tracks"][1]["notes"][0];
}

// A track past later_folia's 16 bars: one segment at bar 17 played twice,
// holding `tuple`.
Json tail_track(const Json& tuple) {
  // The inner braces matter: they make segments an array holding one object, and notes an array
  // holding one tuple. The times in the tuple count from the start of the unit, not from the start
  // of the clip.
  return {{"name", "Tail"},
          {"notes", Json::array()},
          {"segments", {{{"start_bar", 17}, {"unit_bars", 1}, {"repeats", 2}, {"notes", {tuple}}}}}};
}

// Two notes off the 16-tick grid of a 384-ticks-per-beat clip.
constexpr const char* OFF_GRID_ANSWER = R"({"midi_json":{"type":1,"ticks_per_beat":384,"bpm":120.0,"tracks":[
    {"name":"","notes":[{"pitch":62,"start":7,"duration":13,"velocity":90},
                        {"pitch":67,"start":17291,"duration":1150,"velocity":91}],"segments":null}]},
    "edit_summary":"loosened","track_creation_request":null})";

// Both attempts log this text, but only the first adds "; retrying once". The log check includes
// the line end, so the bare form can be matched only by the warning of the second attempt.
const std::string WRONG_NAME_WARNING =
    "[backend] WARNING: _call_openai_midi_editor: named-tuple notes failed validation (note 0: name 'D4' "
    "does "
    "not match pitch 64 (E4))";

std::vector<AnswerCase> answer_cases(const Json& folia) {
  // The log quotes the raw answer as a text literal. This must be built from the same clip and cut
  // at the same 40 characters as the answers in the "two truncated answers" row, or the expected
  // lines would not match.
  const std::string cut_off = core::text_literal(folia_answer(folia, NoteFormat::named_tuples).substr(0, 40));
  const auto tuples = NoteFormat::named_tuples;
  const auto objects = NoteFormat::objects;
  // Names the first note D4 while its pitch is 64, which is E4. The rows copy this lambda into
  // their scripts, as they run after this function has returned and its locals are gone.
  const auto wrong_name = [](Json& answer) { first_note(answer)[1] = "D4"; };
  return {
      {"code fence with prose around it", tuples,
       [](ScriptedLlmClient& c, const Json& clip) {
         // One call is expected: the JSON is taken out of the fence and the prose around it is
         // dropped, with no retry.
         c.then_answer(openai_answer("Sure! Here is the edited clip:\n```json\n" +
                                     folia_answer(clip, NoteFormat::named_tuples) +
                                     "\n```\nLet me know if you want it brighter."));
       },
       1, std::nullopt, expect_transposed},
      {"bare payload without the wrapper", tuples,
       [](ScriptedLlmClient& c, const Json& clip) {
         // Only the inner payload is sent, as if the model had forgotten the outer object. The
         // notes must still be accepted, and the fields that lived in the wrapper come back unset.
         c.then_answer(
             openai_answer(text_of(transposed_answer(clip, 2, NoteFormat::named_tuples)["midi_json"])));
       },
       1, std::nullopt,
       [](const EditorResult& result, const Json& clip) {
         expect_transposed(result, clip);
         EXPECT_EQ(result.edit_summary, std::nullopt);
         EXPECT_EQ(result.track_creation_request, std::nullopt);
       }},
      {"bare payload carrying its summary", objects,
       [](ScriptedLlmClient& c, const Json& clip) {
         Json payload = transposed_answer(clip, 2, NoteFormat::objects)["midi_json"];
         // With no wrapper the summary sits beside the tracks. It must be found there and lose the
         // spaces at both ends.
         payload["edit_summary"] = "  Up a tone.  ";
         c.then_answer(openai_answer(text_of(payload)));
       },
       1, std::nullopt,
       [](const EditorResult& result, const Json& clip) {
         expect_transposed_objects(result, clip);
         EXPECT_EQ(result.edit_summary, "Up a tone.");
       }},
      {"name not matching its pitch, then a good answer",
       tuples,
       [wrong_name](ScriptedLlmClient& c, const Json& clip) {
         c.then_answer(openai_answer(folia_answer(clip, NoteFormat::named_tuples, wrong_name)))
             .then_answer(openai_answer(folia_answer(clip, NoteFormat::named_tuples)));
       },
       2,
       std::nullopt,
       expect_transposed,
       {WRONG_NAME_WARNING + "; retrying once"}},
      {"two answers with names not matching",
       tuples,
       [wrong_name](ScriptedLlmClient& c, const Json& clip) {
         c.then_answer(openai_answer(folia_answer(clip, NoteFormat::named_tuples, wrong_name)))
             .then_answer(openai_answer(folia_answer(clip, NoteFormat::named_tuples, wrong_name)));
       },
       2,
       NO_MIDI_JSON,
       nullptr,
       {WRONG_NAME_WARNING + "; retrying once", WRONG_NAME_WARNING}},
      {"a note without its name",
       tuples,
       [](ScriptedLlmClient& c, const Json& clip) {
         // Erasing the name moves the start into its place and leaves [64, 0, 3, 90, 1]. It is
         // still five elements long, like a tuple without a channel, so the missing name shows by
         // type and not by length.
         const auto drop = [](Json& answer) { first_note(answer).erase(1); };
         c.then_answer(openai_answer(folia_answer(clip, NoteFormat::named_tuples, drop)))
             .then_answer(openai_answer(folia_answer(clip, NoteFormat::named_tuples)));
       },
       2,
       std::nullopt,
       expect_transposed,
       {"[backend] WARNING: _call_openai_midi_editor: named-tuple notes failed validation (note 0: name must "
        "be "
        "a string in [64, 0, 3, 90, 1]); retrying once"}},
      {"truncated JSON, then a good answer", tuples,
       [](ScriptedLlmClient& c, const Json& clip) {
         // Half of the text ends inside the JSON, so the first answer cannot be parsed, and the
         // whole text then follows as the second.
         const std::string good = folia_answer(clip, NoteFormat::named_tuples);
         c.then_answer(openai_answer(good.substr(0, good.size() / 2))).then_answer(openai_answer(good));
       },
       2, std::nullopt, expect_transposed},
      {"two truncated answers",
       tuples,
       [](ScriptedLlmClient& c, const Json& clip) {
         const std::string good = folia_answer(clip, NoteFormat::named_tuples);
         c.then_answer(openai_answer(good.substr(0, 40))).then_answer(openai_answer(good.substr(0, 40)));
       },
       2,
       NO_MIDI_JSON,
       nullptr,
       {"[backend] WARNING: _call_openai_midi_editor: invalid editor JSON shape on first attempt; retrying "
        "once "
        "with stricter JSON-only prompt. raw=" +
            cut_off,
        "[backend] ERROR: _call_openai_midi_editor: failed to parse JSON from response after retry. raw "
        "response_text=" +
            cut_off}},
      {"an answer cut off by the token limit, then a good answer",
       tuples,
       [](ScriptedLlmClient& c, const Json& clip) {
         // The reply is valid but its output is empty, so there is no text at all. This must take
         // the same retry path as broken JSON, with the reason kept in the log.
         c.then_answer(Json::parse(R"({"id":"resp_1","status":"incomplete",
                                        "incomplete_details":{"reason":"max_output_tokens"},"output":[]})"))
             .then_answer(openai_answer(folia_answer(clip, NoteFormat::named_tuples)));
       },
       2,
       std::nullopt,
       expect_transposed,
       {"[backend] ERROR: _call_openai_midi_editor: _extract_text_from_openai_response returned empty "
        "(incomplete: max_output_tokens). response_json keys=['id', 'status', 'incomplete_details', "
        "'output']",
        "[backend] WARNING: _call_openai_midi_editor: invalid editor JSON shape on first attempt; retrying "
        "once "
        "with stricter JSON-only prompt. raw='<empty>'"}},
      {"a JSON object without midi_json twice",
       objects,
       [](ScriptedLlmClient& c, const Json&) {
         // These answers parse as JSON, so the failure is logged as a missing key with the keys
         // that were found, not as a parse error. The caller sees the same message in both cases.
         c.then_answer(openai_answer(R"({"edit_summary":"done"})"))
             .then_answer(openai_answer(R"({"edit_summary":"done"})"));
       },
       2,
       NO_MIDI_JSON,
       nullptr,
       {"[backend] ERROR: _call_openai_midi_editor: response parsed as JSON but missing 'midi_json' after "
        "retry. keys=['edit_summary'] raw='{\"edit_summary\":\"done\"}'"}},
      {"midi_json that is not an object, named tuples: retried",
       tuples,
       [](ScriptedLlmClient& c, const Json& clip) {
         c.then_answer(openai_answer(R"({"midi_json":"see above","edit_summary":"x"})"))
             .then_answer(openai_answer(folia_answer(clip, NoteFormat::named_tuples)));
       },
       2,
       std::nullopt,
       expect_transposed,
       {"[backend] WARNING: _call_openai_midi_editor: named-tuple notes failed validation (midi_json is not "
        "an "
        "object); retrying once"}},
      {"midi_json that is not an object, objects: no retry", objects,
       [](ScriptedLlmClient& c, const Json&) {
         // The same kind of answer as in the row above, but in object form it ends the stage after
         // one call and with its own message. The two formats differ here on purpose of the test,
         // so keep both rows.
         c.then_answer(openai_answer(R"({"midi_json":"see above","edit_summary":"x"})"));
       },
       1, "OpenAI response 'midi_json' payload is invalid", nullptr},
      {"durations in beats (objects) are repaired",
       objects,
       [](ScriptedLlmClient& c, const Json& clip) {
         // Starts stay in ticks and only durations turn into beats: 1152 ticks become 3. The
         // largest is then 3, far below the input average of 1100.4, and multiplying by 384 gives
         // 1152 back.
         c.then_answer(openai_answer(folia_answer(clip, NoteFormat::objects, [&](Json& answer) {
           for (auto& track : answer["midi_json"]["tracks"])
             for (auto& note : track["notes"])
               note["duration"] = note["duration"].get<double>() / ticks_per_beat(clip);
         })));
       },
       1,
       std::nullopt,
       expect_transposed_objects,
       {"[backend] WARNING: Detected likely beat-fraction durations: output_max=3.00 (<=8, looks like "
        "beats), "
        "input_avg=1100.4. Will scale by ticks_per_beat=384"}},
      {"tiny durations in named tuples are not rescaled", tuples,
       [](ScriptedLlmClient& c, const Json& clip) {
         // Tuple durations are in beats by contract and have already been converted once. The
         // result of about 4 ticks looks as small as the beats in the row above, but scaling it
         // again would stretch each note to 1536 ticks.
         c.then_answer(openai_answer(folia_answer(clip, NoteFormat::named_tuples, [](Json& answer) {
           for (auto& track : answer["midi_json"]["tracks"])
             for (auto& note : track["notes"])
               note[3] = 0.01;  // 3.84 ticks
         })));
       },
       1, std::nullopt,
       [](const EditorResult& result, const Json&) {
         const Json written = midi::to_json(result.midi_output_payload);
         for (const auto& track : written["tracks"])
           for (const auto& note : track["notes"])
             EXPECT_EQ(note["duration"], 16);  // one grid step, never 4 * 384
       }},
      {"bar numbers written as ticks",
       objects,
       [](ScriptedLlmClient& c, const Json& clip) {
         // A bar here is 3 beats of 384, or 1152 ticks. The last start, 17280, becomes 17280 /
         // 1152 + 1 = 16, which is the output maximum quoted in the log. No retry follows.
         c.then_answer(openai_answer(folia_answer(clip, NoteFormat::objects, [](Json& answer) {
           for (auto& track : answer["midi_json"]["tracks"])
             for (auto& note : track["notes"])
               note["start"] = note["start"].get<int>() / 1152 + 1;  // the bar number
         })));
       },
       1,
       "AI edit failed: the model appears to have confused bar numbers with tick values. Please try the edit "
       "again.",
       nullptr,
       {"[backend] ERROR: Editor output validation FAILED: suspected bar/tick confusion. Input "
        "max_start=17280, "
        "output max_start=16"}},
      {"a pitch out of range in object form", objects,
       [](ScriptedLlmClient& c, const Json& clip) {
         c.then_answer(openai_answer(folia_answer(clip, NoteFormat::objects, [](Json& answer) {
           answer["midi_json"]["tracks"][2]["notes"][3]["pitch"] = 130;
         })));
       },
       1, "Invalid note object returned by model: pitch must be between 0 and 127", nullptr},
      {"a tempo the MIDI writer refuses", tuples,
       [](ScriptedLlmClient& c, const Json& clip) {
         // MIDI stores tempo as microseconds per beat in 24 bits. At 0.12 beats per minute that is
         // 60,000,000 / 0.12 = 500,000,000, far above the limit of 16,777,215.
         c.then_answer(openai_answer(folia_answer(clip, NoteFormat::named_tuples,
                                                  [](Json& answer) { answer["midi_json"]["bpm"] = 0.12; })));
       },
       1, "tempo must be in range 0..16777215", nullptr},
      {"no tracks at all", tuples,
       [](ScriptedLlmClient& c, const Json&) {
         // An empty track list is refused after one call, unlike tracks that exist but hold no
         // notes, which get a second attempt in the test above.
         c.then_answer(openai_answer(R"({"midi_json":{"type":1,"ticks_per_beat":384,"bpm":null,"tracks":[]},
                                         "edit_summary":"cleared","track_creation_request":null})"));
       },
       1, "Returned MIDI JSON must include non-empty 'tracks'", nullptr},
      {"a segment repeated past the expansion limit", tuples,
       [](ScriptedLlmClient& c, const Json&) {
         // Eight bars played 33 times make 264 bars, just over the limit of 256. With 32 repeats
         // the segment would reach exactly 256.
         c.then_answer(openai_answer(R"({"midi_json":{"type":1,"ticks_per_beat":384,"bpm":null,"tracks":[
             {"name":"","notes":[],"segments":[{"start_bar":1,"unit_bars":8,"repeats":33,
              "notes":[[62,"D4",0,1,90]]}]}]},"edit_summary":"looped","track_creation_request":null})"));
       },
       1, "AI edit failed: segment expansion exceeds 256 bars (unit_bars=8 repeats=33)", nullptr},
      {"notes past the end of their unit, then past the end of the clip",
       tuples,
       [](ScriptedLlmClient& c, const Json& clip) {
         // Each repetition's note would run 4 beats into the next bar.
         c.then_answer(openai_answer(folia_answer(
                           clip, NoteFormat::named_tuples,
                           [](Json& answer) {
                             // The note starts at beat 2, tick 768, and lasts 4 beats, 1536 ticks.
                             // It would end at 2304, while the unit is 1152 ticks long, so the
                             // answer is sent back. The new track has index 3, the one named in
                             // the log.
                             answer["midi_json"]["tracks"].push_back(tail_track({50, "D3", 2, 4, 80}));
                           })))
             .then_answer(openai_answer(folia_answer(clip, NoteFormat::named_tuples, [](Json& answer) {
               Json& track = answer["midi_json"]["tracks"][1];
               // A flat note may run past the old end of the clip, since no unit limits it: beat
               // 48 is tick 18432, and 6 beats are 2304 ticks.
               track["notes"].push_back({74, "D5", 48, 6, 100, 1});  // bar 17 and beyond
               // The reference to track 1 must not be used after this line, because adding to the
               // array can move its elements. In this answer the tail note lasts one beat and ends
               // at 1152, exactly the end of its unit.
               answer["midi_json"]["tracks"].push_back(tail_track({50, "D3", 2, 1, 80}));
             })));
       },
       2,
       std::nullopt,
       [](const EditorResult& result, const Json& clip) {
         auto expected = transposed_keys(clip, 2);
         // Added with channel 1, the sixth element of its tuple, and then sorted into place, as
         // the comparison depends on order.
         expected[1].push_back({18432, 1, 74, 2304, 100});
         std::sort(expected[1].begin(), expected[1].end());
         // Bar 17 starts at 18432 (a clip read from JSON has no length to keep).
         expected.push_back({{19200, 0, 50, 384, 80}, {20352, 0, 50, 384, 80}});
         EXPECT_EQ(payload_note_keys(result.midi_output_payload), expected);
         // The segment starts at bar 17 and plays one bar twice, so the last bar is 18. Only the
         // tail track was segmented, so nothing is listed for bars 1 to 16.
         EXPECT_EQ(
             result.output_structure,
             Json::parse(R"({"total_bars":18,"segments":[{"start_bar":17,"unit_bars":1,"repeats":2}]})"));
       },
       {"[backend] WARNING: _call_openai_midi_editor: AI edit failed: track 3 segment 0: a note at 768 "
        "lasting "
        "1536 ticks does not fit its unit of 1152 ticks; retrying once"}},
      {"off-grid timing kept with humanize",
       objects,
       [](ScriptedLlmClient& c, const Json&) { c.then_answer(openai_answer(OFF_GRID_ANSWER)); },
       1,
       std::nullopt,
       [](const EditorResult& result, const Json&) {
         // The notes answer the input's first note track and keep its channel.
         EXPECT_EQ(payload_note_keys(result.midi_output_payload),
                   (std::vector<std::vector<NoteKey>>{{{7, 1, 62, 13, 90}, {17291, 1, 67, 1150, 91}}}));
       },
       {},
       midi::QuantizePolicy::humanize},
      {"the same timing snapped to the grid", objects,
       [](ScriptedLlmClient& c, const Json&) { c.then_answer(openai_answer(OFF_GRID_ANSWER)); }, 1,
       std::nullopt,
       [](const EditorResult& result, const Json&) {
         // Grid 16: 7 -> 0, 13 -> 16 (one step at least), 17291 -> 17296, 1150 -> 1152.
         EXPECT_EQ(payload_note_keys(result.midi_output_payload),
                   (std::vector<std::vector<NoteKey>>{{{0, 1, 62, 16, 90}, {17296, 1, 67, 1152, 91}}}));
       }},
      {"empty segment lists beside a segmented track keep their notes", tuples,
       [](ScriptedLlmClient& c, const Json& clip) {
         c.then_answer(openai_answer(folia_answer(clip, NoteFormat::named_tuples, [](Json& answer) {
           // An empty list must mean the same as null. If it counted as a segmented track, the
           // flat notes would be lost in the expansion. The tail is added after this loop so that
           // it keeps its real segment.
           for (auto& track : answer["midi_json"]["tracks"])
             track["segments"] = Json::array();
           answer["midi_json"]["tracks"].push_back(tail_track({50, "D3", 0, 1, 80}));
         })));
       },
       1, std::nullopt,
       [](const EditorResult& result, const Json& clip) {
         auto expected = transposed_keys(clip, 2);
         // The note opens its unit, so the two repetitions fall on the bar lines: 18432 for bar 17
         // and 18432 + 1152 = 19584 for bar 18.
         expected.push_back({{18432, 0, 50, 384, 80}, {19584, 0, 50, 384, 80}});
         EXPECT_EQ(payload_note_keys(result.midi_output_payload), expected);
       }},
      {"nested segments in named tuples, then a flat answer",
       tuples,
       [](ScriptedLlmClient& c, const Json& clip) {
         // The bar counts agree: a one-bar loop played twice fills the two-bar unit, and eight of
         // those make 16 bars. It is the nesting itself that is refused.
         c.then_answer(openai_answer(R"({"midi_json":{"type":1,"ticks_per_beat":384,"bpm":null,"tracks":[
               {"name":"","notes":[],"segments":null},
               {"name":"","notes":[],"segments":[{"start_bar":1,"unit_bars":2,"repeats":8,"notes":[],
                 "segments":[{"start_bar":1,"unit_bars":1,"repeats":2,"notes":[[64,"E4",0,3,90,1]]}]}]}]},
               "edit_summary":"looped","track_creation_request":null})"))
             .then_answer(openai_answer(folia_answer(clip, NoteFormat::named_tuples)));
       },
       2,
       std::nullopt,
       expect_transposed,
       {"[backend] WARNING: _call_openai_midi_editor: named-tuple notes failed validation (track 1 segment "
        "0: "
        "nested segments cannot carry notes; write a flat segment list); retrying once"}},
      {"a request for a new track is normalised", tuples,
       [](ScriptedLlmClient& c, const Json& clip) {
         c.then_answer(openai_answer(folia_answer(clip, NoteFormat::named_tuples, [](Json& answer) {
           // Exercises the normalising step with spaces at both ends, a line break, a tab and runs
           // of spaces, and leaves out the placement fields.
           answer["track_creation_request"] = {{"requested", true},
                                               {"track_name", "  Warm \n Pad  "},
                                               {"reason", " The user asked for\ta separate pad. "},
                                               {"role", "Lead"},
                                               {"sound", "  Grand   Piano "}};
         })));
       },
       1, std::nullopt,
       [](const EditorResult& result, const Json&) {
         // Runs of white space become one space, the role comes back as keys although the answer
         // said Lead, and the two fields the answer lacked, placement and write_midi_to_new_track,
         // are filled in.
         EXPECT_EQ(result.track_creation_request, Json::parse(R"({"requested":true,"track_name":"Warm Pad",
             "reason":"The user asked for a separate pad.","role":"keys","placement":"after_source_track",
             "write_midi_to_new_track":true,"sound":"Grand Piano"})"));
       }},
      {"a declined new track is left out", tuples,
       [](ScriptedLlmClient& c, const Json& clip) {
         c.then_answer(openai_answer(folia_answer(clip, NoteFormat::named_tuples, [](Json& answer) {
           answer["track_creation_request"] = {{"requested", false},
                                               {"track_name", "Pad"},
                                               {"reason", "no"},
                                               {"role", "keys"},
                                               {"sound", nullptr}};
         })));
       },
       1, std::nullopt,
       [](const EditorResult& result, const Json&) {
         EXPECT_EQ(result.track_creation_request, std::nullopt);
         // The key must be absent from the JSON form altogether, not present with a null value.
         EXPECT_FALSE(result.to_json().contains("track_creation_request"));
       }},
  };
}

TEST(EditorAnswers, WhatModelsReallySend) {
  // The clip is loaded once and serves both to build the table and to run the rows, which keeps
  // the quoted log texts in step with the answers.
  const Json clip = load_clip("webern-later_folia.mid");
  for (const AnswerCase& row : answer_cases(clip)) {
    SCOPED_TRACE(row.name);
    // Environment, client and log capture are made anew for each row, so settings, unused answers
    // and log lines cannot pass from one row to the next.
    CleanLlmEnvironment clean;
    ScriptedLlmClient client;
    row.script(client, clip);
    testing_support::LogCapture log;
    std::optional<EditorResult> result;
    std::string failure;
    // The error is stored and not checked at once, because the request count, the log and the
    // prompts are compared for refused answers too.
    try {
      result = call_openai_midi_editor(client, editor_skills(),
                                       {.instruction = "up a whole tone",
                                        .payload = typed(clip),
                                        .quantize_policy = row.quantize_policy,
                                        .note_format = row.format});
    } catch (const std::exception& error) {
      failure = error.what();
    }
    const std::string logged = log.text();
    EXPECT_EQ(client.requests().size(), row.calls);
    // Together with the request count this shows that the script was used up: a retry that did not
    // happen would leave an answer behind.
    EXPECT_EQ(client.steps_left(), 0u);
    if (row.failure) {
      EXPECT_EQ(failure, *row.failure);
    } else {
      // A fatal check, since the lines below read the result. When it fails it ends the whole
      // test, so the later rows do not run.
      ASSERT_TRUE(result.has_value()) << failure;
      if (row.check) row.check(*result, clip);
      expect_mido_reads_back(result->midi_output_payload, clean.dir());
    }
    for (const std::string& line : row.log_lines)
      EXPECT_NE(logged.find(line + "\n"), std::string::npos) << "missing log line: " << line << "\nlog:\n"
                                                             << logged;
    // The second call, and only it, carries the stricter prompt.
    const auto calls = client.openai_requests();
    for (std::size_t i = 0; i < calls.size(); ++i) {
      // The last input item is where the stage adds its retry text, so the marker is looked for
      // there and nowhere else.
      const std::string system = calls[i].body["input"].back()["content"][0]["text"].get<std::string>();
      EXPECT_EQ(system.find("RETRY MODE:") != std::string::npos, i == 1) << "call " << i;
    }
  }
}

// The named-tuple retry sentence reaches the model exactly on the second call.
TEST(EditorAnswers, RetrySuffixNamesTheNoteShape) {
  CleanLlmEnvironment clean;
  const Json clip = load_clip("webern-later_folia.mid");
  ScriptedLlmClient client;
  client.then_answer(openai_answer("no"))
      .then_answer(openai_answer(folia_answer(clip, NoteFormat::named_tuples)));
  // No note format is given, so the default applies. It has to be named tuples for the suffix read
  // from the file below to match.
  call_openai_midi_editor(client, editor_skills(), {.instruction = "x", .payload = typed(clip)});
  const auto calls = client.openai_requests();
  ASSERT_EQ(calls.size(), 2u);
  const std::string first = calls[0].body["input"].back()["content"][0]["text"];
  const std::string second = calls[1].body["input"].back()["content"][0]["text"];
  // The second prompt must begin with the whole first prompt. What follows is then compared with
  // the stored text character by character, so the retry adds text at the end and rewrites
  // nothing.
  EXPECT_EQ(second.substr(0, first.size()), first);
  EXPECT_EQ(second.substr(first.size()),
            editor_testing::read_text(EDITOR_DATA / "prompts" / "retry_suffix.named_tuples.txt"));
}

// --- What never retries ----------------------------------------------------

TEST(EditorFailures, ProviderFailuresPropagateAtOnce) {
  CleanLlmEnvironment clean;
  const Json clip = load_clip("webern-later_folia.mid");
  struct Row {
    const char* name;
    // An exception pointer lets one table hold failures of different types and have them thrown
    // again with their type intact.
    std::exception_ptr failure;
    const char* message;
  };
  const Row rows[] = {
      {"rate limit",
       std::make_exception_ptr(llm::RateLimitError("Rate limit reached: try again in 20s.", 20)),
       "Rate limit reached: try again in 20s."},
      {"transport failure", std::make_exception_ptr(std::runtime_error("connection refused")),
       "connection refused"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedLlmClient client;
    // A good answer waits behind the failure. It must still be there at the end, which shows that
    // the stage did not try again.
    client.then_fail(row.failure).then_answer(openai_answer(folia_answer(clip, NoteFormat::named_tuples)));
    try {
      call_openai_midi_editor(client, editor_skills(), {.instruction = "x", .payload = typed(clip)});
      FAIL() << "expected the failure to propagate";
    } catch (const std::exception& error) {
      EXPECT_STREQ(error.what(), row.message);
      // The type has to survive as well as the text: the first row must arrive as a rate limit
      // error and the second must not.
      EXPECT_EQ(std::string(row.name) == "rate limit",
                dynamic_cast<const llm::RateLimitError*>(&error) != nullptr);
    }
    EXPECT_EQ(client.requests().size(), 1u);
    EXPECT_EQ(client.steps_left(), 1u);
  }
}

// Each attempt spends one call of the request's budget; a budget spent by
// the first attempt ends the stage with the budget's error, not a retry.
TEST(EditorFailures, BudgetRunsOutOnTheRetry) {
  CleanLlmEnvironment clean;
  const Json clip = load_clip("webern-later_folia.mid");
  ScriptedLlmClient client;
  client.then_answer(openai_answer("not json"))
      .then_answer(openai_answer(folia_answer(clip, NoteFormat::named_tuples)));
  // One call is left. The first attempt raises the count to 7, its answer is not JSON, and the
  // retry then meets the limit.
  llm::OpenAICallBudget budget{.used = 6, .max = 7};
  try {
    call_openai_midi_editor(client, editor_skills(),
                            {.instruction = "x", .payload = typed(clip), .budget = &budget});
    FAIL() << "expected the call limit";
  } catch (const llm::CallLimitError& error) {
    EXPECT_STREQ(
        error.what(),
        "OpenAI call limit reached (7 per request). Request aborted before making additional API calls.");
  }
  // The refused call is not counted, so the total stays at the maximum.
  EXPECT_EQ(budget.used, 7);
  EXPECT_EQ(client.steps_left(), 1u);  // the second call was refused before any answer
}

TEST(EditorFailures, AnthropicAnswerWithoutTextIsLoggedAndRetried) {
  CleanLlmEnvironment clean;
  clean.env().set("ORVANE_LLM_PROVIDER", "anthropic");
  const Json clip = load_clip("webern-later_folia.mid");
  ScriptedLlmClient client;
  // Two ways to have no text: a reply with only a thinking block, and a refusal with empty
  // content. The first is retried, the second ends the stage, and each one logs its own reason.
  client
      .then_answer(
          Json::parse(R"({"content":[{"type":"thinking","thinking":"hm"}],"stop_reason":"max_tokens"})"))
      .then_answer(
          Json::parse(R"({"content":[],"stop_reason":"refusal","stop_details":{"category":"cyber"}})"));
  // The call runs inside the capture, so the checks after it see the lines of both attempts. The
  // exception is handled within the lambda and does not cut the capture short.
  const std::string logged = testing_support::captured_log([&] {
    try {
      call_openai_midi_editor(client, editor_skills(), {.instruction = "x", .payload = typed(clip)});
      ADD_FAILURE() << "two answers without text were accepted";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "OpenAI response did not include valid top-level 'midi_json'");
    }
  });
  EXPECT_NE(logged.find("[backend] ERROR: _call_openai_midi_editor: anthropic response carried no text "
                        "(max_tokens). stop_reason='max_tokens'\n"),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find("[backend] ERROR: _call_openai_midi_editor: anthropic response carried no text "
                        "(refusal: cyber). stop_reason='refusal'\n"),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find("[backend] ERROR: _call_openai_midi_editor: failed to parse JSON from response after "
                        "retry. raw response_text=''\n"),
            std::string::npos)
      << logged;
  // The retry goes to the same provider as the first call.
  EXPECT_EQ(client.anthropic_requests().size(), 2u);
}

// --- The target-clip limit -------------------------------------------------

// A clip over the limit fails before any call; what counts is the
// compressed clip, so a long clip of repeated bars still goes out.
TEST(EditorInputLimit, RefusesAnOverLargeClipBeforeAnyCall) {
  CleanLlmEnvironment clean;
  ScriptedLlmClient client;
  // Passed in only to show that a refused clip costs nothing: the count is still 0 at the end.
  llm::OpenAICallBudget budget;
  try {
    call_openai_midi_editor(
        client, editor_skills(),
        {.instruction = "x", .payload = typed(load_clip("freedoom-d_dm24.mid")), .budget = &budget});
    FAIL() << "expected the input limit";
  } catch (const llm::LlmInputLimitError& error) {
    EXPECT_STREQ(
        error.what(),
        "Token limit exceeded: selected MIDI clip is too large to send safely (230588 JSON chars; limit "
        "28000). Use a shorter clip or fewer notes before asking Orvane to analyze or edit it.");
  }
  EXPECT_TRUE(client.requests().empty());
  EXPECT_EQ(budget.used, 0);
}

TEST(EditorInputLimit, CountsTheCompressedClipAtTheBoundary) {
  CleanLlmEnvironment clean;
  // 200 bars of one repeated bar: about 45,000 characters flat, a few hundred compressed.
  Json notes = Json::array();
  // Every bar holds the same four notes at pitches 60 to 63, one per beat. Starts step by 480
  // within a bar and by 1920 between bars, so the bars are exact repeats and compress to one unit.
  for (int bar = 0; bar < 200; ++bar)
    for (int beat = 0; beat < 4; ++beat)
      notes.push_back({{"pitch", 60 + beat},
                       {"name", midi::midi_note_name(60 + beat)},
                       {"start", bar * 1920 + beat * 480},
                       {"duration", 240},
                       {"velocity", 100}});
  Json clip = {{"type", 1},
               {"ticks_per_beat", 480},
               {"beats_per_bar", 4},
               {"tracks", {{{"name", ""}, {"notes", notes}}}}};
  // Makes sure the flat text alone is over the limit. Without this, the accepted case below would
  // not prove that the compressed size is what counts.
  ASSERT_GT(core::compact_json(clip).size(), 28000u);
  // Measured while the track name is still empty, so it is the base for the padding in both
  // passes. The bar length of 1920 is four beats of 480.
  const std::size_t compressed = core::compact_json(midi::compress_payload(clip, 1920)).size();
  for (const std::size_t target : {std::size_t{28000}, std::size_t{28001}}) {
    SCOPED_TRACE(target);
    // Each x adds exactly one character to the JSON text. The name is replaced and not extended,
    // so the second pass does not build on the padding of the first.
    clip["tracks"][0]["name"] =
        std::string(target - compressed, 'x');  // pads the compressed text to `target`
    // Confirms the padding before the limit is tested: a size off by one would turn the boundary
    // case into the other one.
    ASSERT_EQ(core::compact_json(midi::compress_payload(clip, 1920)).size(), target);
    ScriptedLlmClient client;
    // The one note starts at beat 796, which is 199 bars of 4 beats and so the first beat of bar
    // 200, the last bar of the clip.
    client.then_answer(openai_answer(R"({"midi_json":{"type":1,"ticks_per_beat":480,"bpm":null,"tracks":[
        {"name":"","notes":[[60,"C4",796,1,100]],"segments":null}]},"edit_summary":"","track_creation_request":null})"));
    // The limit itself is still allowed. One character more is refused, and before any request is
    // made.
    if (target == 28000) {
      EXPECT_NO_THROW(
          call_openai_midi_editor(client, editor_skills(), {.instruction = "x", .payload = typed(clip)}));
      EXPECT_EQ(client.requests().size(), 1u);
    } else {
      EXPECT_THROW(
          call_openai_midi_editor(client, editor_skills(), {.instruction = "x", .payload = typed(clip)}),
          llm::LlmInputLimitError);
      EXPECT_TRUE(client.requests().empty());
    }
  }
}

// --- Answer acceptance on any text (also what the fuzz target runs) ---------

TEST(EditorAnswerAcceptance, AcceptsOrRefusesAnyTextCleanly) {
  CleanLlmEnvironment clean;
  const Json clip = load_clip("webern-later_folia.mid");
  const std::string good = folia_answer(clip, NoteFormat::named_tuples);
  // Calls the acceptance step directly, without a client or a retry, so a refusal arrives here as
  // an exception.
  const EditorResult accepted =
      detail::accept_editor_answer_text("```\n" + good + "\n```", NoteFormat::named_tuples, typed(clip),
                                        midi::PitchNaming::ableton, midi::QuantizePolicy::snap_to_grid);
  EXPECT_EQ(payload_note_keys(accepted.midi_output_payload), transposed_keys(clip, 2));
  EXPECT_THROW(detail::accept_editor_answer_text("", NoteFormat::objects, typed(clip),
                                                 midi::PitchNaming::ableton, midi::QuantizePolicy::humanize),
               std::runtime_error);

  // Every prefix of a good answer, and random damage to it, either gives a
  // result or one of the stage's errors: never a crash or another failure.
  std::mt19937 random(20261215);
  // The generator has a fixed seed, so the same damaged texts are produced on every run and a
  // failure can be repeated.
  std::vector<std::string> texts;
  // Begins with the empty text and cuts every 37 characters, which covers breaks inside names,
  // numbers and brackets without trying every length.
  for (std::size_t cut = 0; cut <= good.size(); cut += 37)
    texts.push_back(good.substr(0, cut));
  // Each text gets between one and six replacements, since i % 6 runs from 0 to 5. Characters are
  // overwritten in place, so the length stays the same and the damage lies in the content.
  for (int i = 0; i < 300; ++i) {
    std::string damaged = good;
    for (int j = 0; j < 1 + i % 6; ++j)
      damaged[random() % damaged.size()] = "{}[]\",:0-9.eE \\ntxu"[random() % 20];
    texts.push_back(damaged);
  }
  testing_support::LogCapture quiet;
  for (const std::string& text : texts) {
    // Each text is tried as both formats, because they are validated by different rules and the
    // damage may get further in one than in the other.
    for (const NoteFormat format : {NoteFormat::named_tuples, NoteFormat::objects}) {
      try {
        // The result is ignored, as damaged text may still be a valid answer. An exception of any
        // type not caught below leaves the test body and fails the test.
        detail::accept_editor_answer_text(text, format, typed(clip), midi::PitchNaming::logic,
                                          midi::QuantizePolicy::snap_to_grid);
      } catch (const std::runtime_error&) {
        // the stage's refusals
      } catch (const midi::EventError&) {
        // a value the MIDI event model refuses
      }
    }
    // The same bytes go through the fuzz entry point, which must return 0. The text is passed with
    // its length, so it need not end in a zero byte.
    EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), 0);
  }
}

TEST(EditorAnswerAcceptance, FuzzCorpusReplays) {
  testing_support::LogCapture quiet;
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(FUZZ_CORPUS_DIR)) {
    // Names the corpus file in any failure reported while it is replayed.
    SCOPED_TRACE(entry.path().string());
    take_editor_answer_every_way(editor_testing::read_text(entry.path()));
    ++files;
  }
  // Without this check an empty corpus directory would pass with nothing replayed.
  EXPECT_GT(files, 0u);
}

}  // namespace
}  // namespace pipeline
