/*
 * Checks the conversion of notes between objects timed in ticks and compact tuples timed in beats,
 * and the repairs and refusals applied to what a model returns: stray bar fields, off-grid times,
 * durations written in beats, bar numbers used as ticks and loose track requests. Most tests walk
 * a table of rows, with SCOPED_TRACE naming the failing one. Results are largely compared as
 * compact JSON text, which pins field order and number form as well as values. Refusals are
 * checked by their exact message, and repairs that warn by their exact log lines.
 */
#include "midi/note_format.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include "support/log_capture.hpp"

namespace midi {
namespace {

using core::Json;

// `notes` is the JSON text of a whole array, brackets included; the text added after it closes the
// track, the track list and the payload. The resolution is fixed at 480 ticks per beat, which the
// callers pass on as 480.
Json json_payload_with(const std::string& notes) {
  return Json::parse(R"({"type":1,"ticks_per_beat":480,"tracks":[{"name":"t","notes":)" + notes + "}]}");
}

// A tuple is pitch, name, start, duration, velocity and, for a channel other than 0, the channel.
TEST(NamedTuples, WritesNotesAsTuplesInBeats) {
  struct Row {
    std::string note;
    PitchNaming naming;
    std::string tuple;
  };
  // Times are divided by 480 and rounded to three decimals: 960 gives 2, 160 gives 0.333 and 1
  // gives 0.002. Whole results are written without a fraction. A missing velocity becomes 64,
  // channel 0 is left out while 9 is appended, and a name already on the note wins, so pitch 61
  // stays "Db4".
  const std::vector<Row> rows = {
      {R"({"pitch":60,"start":960,"duration":480,"velocity":100})", PitchNaming::ableton,
       R"([60,"C4",2,1,100])"},
      {R"({"pitch":60,"start":960,"duration":480,"velocity":100,"channel":9})", PitchNaming::ableton,
       R"([60,"C4",2,1,100,9])"},
      {R"({"pitch":60,"start":160,"duration":240})", PitchNaming::logic, R"([60,"C3",0.333,0.5,64])"},
      {R"({"pitch":61,"name":"Db4","start":1,"duration":480,"velocity":1,"channel":0})", PitchNaming::ableton,
       R"([61,"Db4",0.002,1,1])"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.note);
    EXPECT_EQ(core::compact_json(note_dict_to_named_tuple(Json::parse(row.note), 480, row.naming)),
              row.tuple);
  }
}

TEST(NamedTuples, ConvertsPayloadsWithNestedSegments) {
  // At 96 ticks per beat, 48 becomes 0.5 and 24 becomes 0.25. Segments are followed at both
  // depths. The stray 1 among the notes is dropped and so is "bar", which has no place in a tuple,
  // but the track "x" and the track without notes pass through unchanged.
  const Json payload = Json::parse(
      R"({"ticks_per_beat":96,"tracks":[{"name":"a","segments":[{"start_bar":1,"segments":[{"notes":[)"
      R"({"pitch":62,"start":48,"duration":96}]}]},{"notes":[1,{"pitch":64,"start":0,"duration":24}]}]},)"
      R"({"notes":[{"pitch":36,"start":0,"duration":96,"bar":1}]},"x",{"name":"no notes"}]})");
  EXPECT_EQ(core::compact_json(midi_payload_with_named_tuple_notes(payload, PitchNaming::ableton)),
            R"({"ticks_per_beat":96,"tracks":[{"name":"a","segments":[{"start_bar":1,"segments":[{"notes":[)"
            R"([62,"D4",0.5,1,64]]}]},{"notes":[[64,"E4",0,0.25,64]]}]},{"notes":[[36,"C2",0,1,64]]},"x",)"
            R"({"name":"no notes"}]})");
}

// Names are checked by naming scheme. Under ableton the octave counts, so "C3" is refused for
// pitch 60. Under logic the octave is ignored, so "C#7" passes for 61 and "C-2" for 60, but the
// note letter must still match and the flat spelling "Db3" is refused. Spaces around a name do no
// harm.
TEST(NamedTuples, ReadsTuplesBackWithEveryCheck) {
  struct Row {
    std::string raw;
    PitchNaming naming;
    std::string result;  // note object, or the error message
  };
  // Start and duration are multiplied by 480 and rounded, while pitch and velocity are cut to
  // whole numbers: 0.0005 gives 0.24 and so 0, 0.0015625 gives 0.75 and so 1, 60.9 gives 60 and
  // 100.7 gives 100. A channel may be written 9.0 but not 3.5, and channel 0 is dropped from the
  // result. Messages quote the tuple in Python style, with single quotes and True.
  const std::vector<Row> rows = {
      {R"([60,"C4",2,1,100])", PitchNaming::ableton,
       R"({"pitch":60,"start":960,"duration":480,"velocity":100})"},
      {R"([60,"C3",2,1,100])", PitchNaming::logic,
       R"({"pitch":60,"start":960,"duration":480,"velocity":100})"},
      {R"([60,"C3",2,1,100])", PitchNaming::ableton, "note 0: name 'C3' does not match pitch 60 (C4)"},
      {R"([61,"C#7",0,1,100])", PitchNaming::logic,
       R"({"pitch":61,"start":0,"duration":480,"velocity":100})"},
      {R"([61,"Db3",0,1,100])", PitchNaming::logic, "note 0: name 'Db3' does not match pitch 61 (C#3)"},
      {R"([60,"C-2",0,1,100])", PitchNaming::logic,
       R"({"pitch":60,"start":0,"duration":480,"velocity":100})"},
      {R"([60,"C#3",0,1,100])", PitchNaming::logic, "note 0: name 'C#3' does not match pitch 60 (C3)"},
      {R"([60," C4 ",0,1,100])", PitchNaming::ableton,
       R"({"pitch":60,"start":0,"duration":480,"velocity":100})"},
      {R"([60,"C4",0,0,100])", PitchNaming::ableton, "note 0: non-positive duration"},
      {R"([60,"C4",0,1,0])", PitchNaming::ableton, "note 0: velocity 0 out of range"},
      {R"([60,"C4",-0.5,1,100])", PitchNaming::ableton, "note 0: negative start"},
      {R"([60,"C4",0,1,100,3.5])", PitchNaming::ableton,
       "note 0: channel must be an integer in [60, 'C4', 0, 1, 100, 3.5]"},
      {R"([60,"C4",0,1,100,0])", PitchNaming::ableton,
       R"({"pitch":60,"start":0,"duration":480,"velocity":100})"},
      {R"([60,"C4",0,1,100,9.0])", PitchNaming::ableton,
       R"({"pitch":60,"start":0,"duration":480,"velocity":100,"channel":9})"},
      {R"([60,"C4",0,1,100,16])", PitchNaming::ableton, "note 0: channel 16 out of range"},
      {R"([60,"C4",0,1])", PitchNaming::ableton,
       "note 0: expected a 5- or 6-element array, got [60, 'C4', 0, 1]"},
      {R"({"pitch":60})", PitchNaming::ableton,
       "note 0: expected a 5- or 6-element array, got {'pitch': 60}"},
      {R"([60,60,0,1,100])", PitchNaming::ableton, "note 0: name must be a string in [60, 60, 0, 1, 100]"},
      {R"([60,"C4","0",1,true])", PitchNaming::ableton,
       "note 0: non-numeric value in [60, 'C4', '0', 1, True]"},
      {R"([128,"G#9",0,1,100])", PitchNaming::ableton, "note 0: pitch 128 out of range"},
      {R"([60.9,"C4",0.0005,1.0001,100.7])", PitchNaming::ableton,
       R"({"pitch":60,"start":0,"duration":480,"velocity":100})"},
      {R"([60,"C4",0.0015625,1,100])", PitchNaming::ableton,
       R"({"pitch":60,"start":1,"duration":480,"velocity":100})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.raw);
    // Either outcome is compared with the same string. A row that expects an error therefore fails
    // when the conversion succeeds, since no note object equals the message, and the other way
    // round.
    try {
      EXPECT_EQ(core::compact_json(named_tuple_to_note_dict(Json::parse(row.raw), 0, 480, row.naming)),
                row.result);
    } catch (const PayloadError& exc) {
      EXPECT_EQ(std::string(exc.what()), row.result);
    }
  }
}

TEST(NamedTuples, ConvertsAModelsMidiJson) {
  // The inner catch checks the message and throws again, so that EXPECT_THROW still sees the
  // exception; it also fails the test if nothing is thrown.
  EXPECT_THROW(
      {
        try {
          convert_named_tuple_midi_json(Json::array(), 480, PitchNaming::ableton);
        } catch (const PayloadError& exc) {
          EXPECT_STREQ(exc.what(), "midi_json is not an object");
          throw;
        }
      },
      PayloadError);
  try {
    convert_named_tuple_midi_json(Json::parse(R"({"tracks":{}})"), 480, PitchNaming::ableton);
    // Reached only when no exception came; without it the test would pass silently.
    ADD_FAILURE();
  } catch (const PayloadError& exc) {
    EXPECT_STREQ(exc.what(), "midi_json 'tracks' missing or not a list");
  }
  // The [[1]] lists mark what is left alone: they are too short to be tuples and would raise an
  // error if converted. So a track with segments has only the notes of those segments converted,
  // not its own, and segments inside a segment are not entered. Entries of the wrong type, 3, "x"
  // and 5, stay as they are. In the plain track, beat 1 becomes tick 480.
  const Json converted = convert_named_tuple_midi_json(
      Json::parse(R"({"tracks":[{"segments":[{"notes":[[60,"C4",0,1,100]],"segments":[{"notes":[[1]]}]},3],)"
                  R"("notes":[[1]]},{"notes":[[60,"C4",0,1,100],[62,"D4",1,1,90]]},{"notes":"x"},5]})"),
      480, PitchNaming::ableton);
  EXPECT_EQ(
      core::compact_json(converted),
      R"({"tracks":[{"segments":[{"notes":[{"pitch":60,"start":0,"duration":480,"velocity":100}],)"
      R"("segments":[{"notes":[[1]]}]},3],"notes":[[1]]},{"notes":[{"pitch":60,"start":0,"duration":480,)"
      R"("velocity":100},{"pitch":62,"start":480,"duration":480,"velocity":90}]},{"notes":"x"},5]})");
  // One bad note refuses the whole conversion, and the number in the message is its position in
  // the notes array, counted from 0.
  try {
    convert_named_tuple_midi_json(
        Json::parse(R"({"tracks":[{"notes":[[60,"C4",0,1,100],[61,"C4",0,1,100]]}]})"), 480,
        PitchNaming::ableton);
    ADD_FAILURE();
  } catch (const PayloadError& exc) {
    EXPECT_STREQ(exc.what(), "note 1: name 'C4' does not match pitch 61 (C#4)");
  }
}

TEST(NamedTuples, TellsTheModelTheContract) {
  // The example in the text follows the naming passed in: pitch 60 is shown as "C3" for logic.
  // Only fragments are pinned, so the rest of the wording may change.
  EXPECT_NE(named_tuple_note_spec(PitchNaming::logic).find("e.g. 60 -> \"C3\"; the name MUST match"),
            std::string::npos);
  EXPECT_EQ(
      named_tuple_note_spec(PitchNaming::ableton).rfind("Each note in every `notes` array is a 5-element", 0),
      0u);
}

TEST(EditorGuards, StripsBarsAndRecognisesBarePayloads) {
  const Json payload =
      Json::parse(R"({"tracks":[{"notes":[{"pitch":1,"bar":2},3]},{"segments":[{"notes":[{"bar":1}]}]},4]})");
  // Only the notes directly under a track lose "bar"; the one inside a segment keeps it. Entries
  // that aren't objects pass through, as does a payload that is no object at all.
  EXPECT_EQ(core::compact_json(strip_bar_field_from_payload(payload)),
            R"({"tracks":[{"notes":[{"pitch":1},3]},{"segments":[{"notes":[{"bar":1}]}]},4]})");
  EXPECT_EQ(strip_bar_field_from_payload(Json("x")), Json("x"));

  struct Row {
    std::string json;
    bool bare;
  };
  // To count as a bare payload, "type" has to be an integer, so 1.0 fails, and the track list must
  // be non-empty with notes in it, so a track holding only segments fails. The wrapper with
  // "midi_json" is not a bare payload either.
  for (const Row& row : {Row{R"({"type":1,"ticks_per_beat":480,"tracks":[{"notes":[]}]})", true},
                         Row{R"({"type":1.0,"ticks_per_beat":480,"tracks":[{"notes":[]}]})", false},
                         Row{R"({"type":1,"ticks_per_beat":480,"tracks":[]})", false},
                         Row{R"({"type":1,"ticks_per_beat":480,"tracks":[{"segments":[]}]})", false},
                         Row{R"({"midi_json":{},"edit_summary":""})", false}}) {
    SCOPED_TRACE(row.json);
    EXPECT_EQ(looks_like_midi_payload(Json::parse(row.json)), row.bare);
  }
}

TEST(EditorGuards, SnapsToTheGridWithTiesToEven) {
  struct Row {
    double start, duration;
    std::int64_t snapped_start, snapped_duration;
  };
  // The grid step is 480 / 24 = 20 ticks. Ties go to the even step: 30 is 1.5 steps and goes up to
  // 40, while 50 is 2.5 steps and goes down to 40. A duration never falls below one step: 10 is
  // 0.5 steps, which rounds to 0 and is raised to 20, and 0 becomes 20 as well.
  for (const Row& row : {Row{7, 13, 0, 20}, Row{30, 10, 40, 20}, Row{50, 50, 40, 40}, Row{10, 0, 0, 20},
                         Row{959.9, 70, 960, 80}}) {
    SCOPED_TRACE(row.start);
    const Json notes = Json::array({Json{{"pitch", 60}, {"start", row.start}, {"duration", row.duration}}});
    const Json snapped = snap_notes_to_grid(notes, 480);
    EXPECT_EQ(snapped[0]["start"], row.snapped_start);
    EXPECT_EQ(snapped[0]["duration"], row.snapped_duration);
    EXPECT_EQ(snapped[0]["pitch"], 60);
  }
  // The step follows the resolution: 7 is below half of the 40-tick step at 960 and goes to 0, but
  // is 1.75 steps of 4 at 96 and goes to 8. Below 24 ticks per beat a step would be shorter than
  // one tick, and the notes come back unchanged.
  const Json odd = Json::array({Json{{"start", 7}, {"duration", 13}}});
  EXPECT_EQ(snap_notes_to_grid(odd, 960)[0]["start"], 0);
  EXPECT_EQ(snap_notes_to_grid(odd, 96)[0]["start"], 8);
  EXPECT_EQ(snap_notes_to_grid(odd, 23), odd);
  // A resolution that is no multiple of 24 snaps to exact grid positions:
  // notes on the beat stay there, sixteenths land on the nearest tick.
  const Json at_256 =
      Json::array({Json{{"start", 256}, {"duration", 64}}, Json{{"start", 1023}, {"duration", 1}},
                   Json{{"start", 330}, {"duration", 170}}});
  // The step is 256 / 24 = 10 2/3 ticks, and rounding to a tick happens only after the
  // multiplication. So 1023 is nearest to step 96, exactly 1024, and the duration 170 to step 16,
  // 170.67 and so 171. A step rounded to 11 beforehand would move notes off the beat. The duration
  // 1 is raised to one step, 11.
  const Json snapped_256 = snap_notes_to_grid(at_256, 256);
  EXPECT_EQ(snapped_256[0]["start"], 256);
  EXPECT_EQ(snapped_256[0]["duration"], 64);
  EXPECT_EQ(snapped_256[1]["start"], 1024);
  EXPECT_EQ(snapped_256[1]["duration"], 11);
  EXPECT_EQ(snapped_256[2]["start"], 331);  // 31 steps of 10 2/3
  EXPECT_EQ(snapped_256[2]["duration"], 171);
  // A note without a needed field is refused with the field's name in the message, not filled in.
  try {
    snap_notes_to_grid(Json::array({Json{{"start", 7}}}), 480);
    ADD_FAILURE();
  } catch (const std::runtime_error& exc) {
    EXPECT_STREQ(exc.what(), "Invalid note object returned by model: 'duration'");
  }
  const Json payload = json_payload_with(R"([{"start":7,"duration":13}])");
  // humanize returns the payload untouched, timing included; snap_to_grid moves the same duration
  // from 13 to 20.
  EXPECT_EQ(apply_quantize_policy_to_midi_payload(payload, QuantizePolicy::humanize, 480), payload);
  EXPECT_EQ(apply_quantize_policy_to_midi_payload(payload, QuantizePolicy::snap_to_grid,
                                                  480)["tracks"][0]["notes"][0]["duration"],
            20);
}

TEST(EditorGuards, RescalesDurationsWrittenInBeats) {
  // `output` holds the durations a model returned; an empty `log` means that nothing was changed.
  struct Row {
    std::string name;
    std::string output;
    std::string durations;  // after the repair
    std::string log;
  };
  // The original notes average 480 ticks, the figure that makes whole numbers as small as 4 look
  // like beats.
  const Json input = json_payload_with(R"([{"duration":480},{"duration":480}])");
  // Two patterns trigger the repair: some fractional duration with a maximum of at most 16, or
  // whole numbers up to 8 against a much longer input average. Hence [1.5,12] is scaled but [4,12]
  // is not. Once triggered, all durations are multiplied by 480, whole ones too: [0.5,1,2] becomes
  // [240,480,960], whose average of 560 appears in the log beside the original 1.17.
  const std::vector<Row> rows = {
      {"beats", "[0.5,1,2]", "[240,480,960]",
       "[backend] WARNING: Detected likely beat-fraction durations: output has fractions and max=2.00 "
       "(<=16). Will "
       "scale by ticks_per_beat=480\n[backend] WARNING: Duration scaling complete: original_avg=1.17, "
       "corrected_avg=560.0 (ticks)\n"},
      {"whole beats", "[1,2,4]", "[480,960,1920]",
       "[backend] WARNING: Detected likely beat-fraction durations: output_max=4.00 (<=8, looks like beats), "
       "input_avg=480.0. Will scale by ticks_per_beat=480\n[backend] WARNING: Duration scaling complete: "
       "original_avg=2.33, corrected_avg=1120.0 (ticks)\n"},
      {"ticks", "[480,960]", "[480,960]", ""},
      {"fraction under sixteen", "[1.5,12]", "[720,5760]",
       "[backend] WARNING: Detected likely beat-fraction durations: output has fractions and max=12.00 "
       "(<=16). Will "
       "scale by ticks_per_beat=480\n[backend] WARNING: Duration scaling complete: original_avg=6.75, "
       "corrected_avg=3240.0 (ticks)\n"},
      {"whole beats over eight", "[4,12]", "[4,12]", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Json notes = Json::array();
    for (const auto& d : Json::parse(row.output))
      notes.push_back(Json{{"pitch", 60}, {"duration", d}});
    Json output = json_payload_with(notes.dump());
    Json fixed;
    // The result leaves through `fixed`, because the capture itself returns the log text.
    EXPECT_EQ(
        testing_support::captured_log([&] { fixed = maybe_fix_beat_fraction_durations(input, output, 480); }),
        row.log);
    Json durations = Json::array();
    for (const auto& n : fixed["tracks"][0]["notes"])
      durations.push_back(n["duration"]);
    EXPECT_EQ(core::compact_json(durations), row.durations);
  }
}

TEST(EditorGuards, RefusesBarNumbersInPlaceOfTicks) {
  // The original reaches tick 7680, beat 16, whereas the returned notes start at 1 and 3 and last
  // 1 tick each, which reads like bar numbers.
  const Json input = json_payload_with(R"([{"start":0,"duration":480},{"start":7680,"duration":240}])");
  const Json confused = json_payload_with(R"([{"start":1,"duration":1},{"start":3,"duration":1}])");
  std::string log;
  try {
    // captured_log restores the stream and throws again, so the refusal reaches the catch below;
    // ADD_FAILURE runs only if the output was accepted.
    log = testing_support::captured_log([&] { validate_editor_output(input, confused, 480); });
    ADD_FAILURE() << "accepted";
  } catch (const std::runtime_error& exc) {
    EXPECT_STREQ(
        exc.what(),
        "AI edit failed: the model appears to have confused bar numbers with tick values. Please try the "
        "edit again.");
  }
  // The same returned notes are let through with a warning when the original is a single note at
  // tick 960, so the verdict depends on the input as well as on the output.
  const std::string ok_log = testing_support::captured_log(
      [&] { validate_editor_output(json_payload_with(R"([{"start":960,"duration":480}])"), confused, 480); });
  EXPECT_EQ(
      ok_log,
      "[backend] WARNING: MIDI EDITOR VALIDATION: input_notes=1, output_notes=2, input_avg_duration=480.0, "
      "output_avg_duration=1.0, input_max_duration=480, output_max_duration=1, input_max_start=960, "
      "output_max_start=3, ticks_per_beat=480\n");
  // An output without notes is accepted, although there is nothing to average.
  EXPECT_NO_THROW(
      testing_support::captured_log([&] { validate_editor_output(input, json_payload_with("[]"), 480); }));
}

TEST(TrackCreation, NormalisesTheRequest) {
  struct Row {
    std::string candidate;
    std::string result;  // "null" when refused
  };
  const std::string long_name(100, 'n');
  // Only the reason is required: it must be a string with something besides spaces, and
  // "requested" may be absent but not false. Runs of whitespace shrink to one space and the ends
  // are trimmed. The role is put in lower case, so " Bass " is "bass", while "Lead" isn't
  // recognised and falls back to "keys". A blank "sound" is left out, a missing name gets the
  // default, and a name of 100 characters is cut to 80.
  const std::vector<Row> rows = {
      {R"({"requested":false,"reason":"x"})", "null"},
      {R"({"reason":"  add   a\nbass "})",
       R"({"requested":true,"track_name":"AI MIDI Track","reason":"add a bass","role":"keys","placement":)"
       R"("after_source_track","write_midi_to_new_track":true})"},
      {R"({"reason":"r","role":" Bass ","track_name":" Low  end ","sound":"  warm   sub "})",
       R"({"requested":true,"track_name":"Low end","reason":"r","role":"bass","placement":"after_source_track",)"
       R"("write_midi_to_new_track":true,"sound":"warm sub"})"},
      {R"({"reason":"r","role":"Lead","sound":"   "})",
       R"({"requested":true,"track_name":"AI MIDI Track","reason":"r","role":"keys","placement":)"
       R"("after_source_track","write_midi_to_new_track":true})"},
      {R"({"reason":"r","track_name":")" + long_name + R"("})",
       R"({"requested":true,"track_name":")" + long_name.substr(0, 80) +
           R"(","reason":"r","role":"keys","placement":"after_source_track","write_midi_to_new_track":true})"},
      {R"({"reason":"   "})", "null"},
      {R"({"reason":5})", "null"},
      {R"(["reason"])", "null"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.candidate);
    const auto result = normalize_track_creation_request(Json::parse(row.candidate));
    // A refusal is an empty optional, shown as "null" to fit the table.
    EXPECT_EQ(result ? core::compact_json(*result) : "null", row.result);
  }
  // The reason is cut at 240. The name is 90 letters followed by a two-byte UTF-8 character, which
  // lies wholly beyond the cut at 80 and so leaves no trace.
  const auto cut = normalize_track_creation_request(
      Json{{"reason", std::string(300, 'r')}, {"track_name", std::string(90, 'a') + "\xC3\xA9"}});
  EXPECT_EQ((*cut)["reason"].get<std::string>().size(), 240u);
  EXPECT_EQ((*cut)["track_name"].get<std::string>(), std::string(80, 'a'));
}

}  // namespace
}  // namespace midi
