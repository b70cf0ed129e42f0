/*
 * Follows notes in both directions between MIDI files and JSON payloads, and checks the names
 * given to output files. The first tests read: tempo, time signature, note pairing and note names.
 * The next ones write: note objects become events with delta times, bad input is refused with an
 * exact message, and whole payloads go to disk. A round trip over the valid fixtures joins the two
 * halves, with helpers that level out differences the format cannot preserve. Files go to the
 * temporary folder, and the tests that write one successfully remove it again.
 */
#include "midi/payload.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>

#include "smf_bytes.hpp"
#include "support/log_capture.hpp"

namespace midi {
namespace {

using midi_test::testdata;

// The name carries the test run's random seed as a prefix.
std::filesystem::path temp(const std::string& name) {
  return std::filesystem::temp_directory_path() /
         (std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_payload_" + name);
}

// Turns the outcome into text, so one comparison covers both a wrong message and a missing
// exception. A body that returns normally gives "no error".
std::string error_of(auto body) {
  try {
    body();
  } catch (const std::exception& exc) {
    return exc.what();
  }
  return "no error";
}

TEST(MidiPayload, BuildsThePayloadOfAConductorAndANoteTrack) {
  MidiFile file;
  file.ticks_per_beat = 480;
  file.tracks.push_back(Track{{Event::track_name(0, "tempo"), Event::set_tempo(0, 500000),
                               Event::time_signature(0, 3, 4), Event::end_of_track()}});
  // Times are deltas: the first note runs from 1440 to 1680 and the second from 1680 to 2160. The
  // 3/4 signature in the other track sets the bar length to 480 * 3 = 1440, so both notes start in
  // bar 2. This track has no name event and gets an empty name.
  file.tracks.push_back(Track{{Event::note_on(1440, 9, 36, 100), Event::note_off(240, 9, 36, 0),
                               Event::note_on(0, 0, 60, 90), Event::note_on(480, 0, 60, 0)}});
  EXPECT_EQ(
      core::compact_json(midi_file_to_payload(file)),
      R"({"type":1,"ticks_per_beat":480,"beats_per_bar":3,"tracks":[{"name":"tempo","notes":[]},)"
      R"({"name":"","notes":[{"pitch":36,"name":"C2","start":1440,"bar":2,"duration":240,"velocity":100,)"
      R"("channel":9},{"pitch":60,"name":"C4","start":1680,"bar":2,"duration":480,"velocity":90}]}],)"
      R"("bpm":120.0})");
}

TEST(MidiPayload, TakesTheFirstTimeSignatureThatIsNotFourAndTheFirstTempo) {
  struct Row {
    std::string name;
    std::vector<int> numerators;
    std::vector<std::int64_t> tempos;
    int beats_per_bar;
    // Null means that the payload must have no bpm key at all.
    core::Json bpm;
  };
  // A numerator of 4 does not settle the matter, so 4 then 6 gives 6, but 3 then 5 stays at 3.
  // Zeros are skipped for both values. The tempo is 60,000,000 divided by the stored number,
  // rounded to one decimal: 666667 gives 90.0 and 16777215 gives 3.6.
  const std::vector<Row> rows = {
      {"4/4 then 6/8", {4, 6}, {}, 6, nullptr},
      {"3/4 then 5/4", {3, 5}, {600000}, 3, 100.0},
      {"none", {}, {666667, 500000}, 4, 90.0},
      {"a zero numerator is passed over", {0, 7}, {0, 400000}, 7, 150.0},
      {"one decimal", {}, {468750}, 4, 128.0},
      {"odd tempo", {}, {461538}, 4, 130.0},
      {"slow tempo", {}, {16777215}, 4, 3.6},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MidiFile file;
    Track t;
    for (int n : row.numerators)
      t.events.push_back(Event::time_signature(0, n, 4));
    for (auto tempo : row.tempos)
      t.events.push_back(Event::set_tempo(0, tempo));
    file.tracks.push_back(t);
    const core::Json payload = midi_file_to_payload(file);
    EXPECT_EQ(payload["beats_per_bar"], row.beats_per_bar);
    if (row.bpm.is_null())
      EXPECT_FALSE(payload.contains("bpm"));
    else
      EXPECT_EQ(core::compact_json(payload["bpm"]), core::compact_json(row.bpm));
  }
}

TEST(MidiPayload, PairsNotesFirstInFirstOut) {
  // The strikes at 0 and 10 are closed in that order at 20 and 30, the second time by a note-on
  // with velocity 0, so both last 20 ticks. The note on channel 1 is not closed by the note-off on
  // channel 2, and pitch 62 has no end; both are left out of the result.
  Track t{{Event::note_on(0, 0, 60, 100), Event::note_on(10, 0, 60, 90), Event::note_off(10, 0, 60, 0),
           Event::note_on(10, 0, 60, 0), Event::note_on(0, 1, 60, 80), Event::note_off(5, 2, 60, 0),
           Event::note_on(0, 0, 62, 70)}};
  const auto notes = track_notes(t);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0], (Note{60, 0, 20, 100, 0}));
  EXPECT_EQ(notes[1], (Note{60, 10, 20, 90, 0}));
}

TEST(MidiPayload, NamesNotesUnderBothNamings) {
  struct Row {
    int pitch;
    std::string ableton;
    std::string logic;
  };
  // The two namings differ by one octave. Pitch 127 is 10 * 12 + 7, which gives G in octave 10 - 1
  // = 9 for ableton and 8 for logic. Pitches 0 and 11 cover the negative octaves.
  for (const Row& row : {Row{60, "C4", "C3"}, Row{61, "C#4", "C#3"}, Row{0, "C-1", "C-2"},
                         Row{127, "G9", "G8"}, Row{11, "B-1", "B-2"}}) {
    SCOPED_TRACE(row.pitch);
    EXPECT_EQ(midi_note_name(row.pitch, PitchNaming::ableton), row.ableton);
    EXPECT_EQ(midi_note_name(row.pitch, PitchNaming::logic), row.logic);
  }
  // The setting is trimmed and read without regard to case; an unknown word falls back to ableton.
  EXPECT_EQ(parse_pitch_naming(" Logic "), PitchNaming::logic);
  EXPECT_EQ(parse_pitch_naming("cubase"), PitchNaming::ableton);
}

TEST(MidiPayload, ConvertsTempoFromBpm) {
  // A missing bpm means 120, which is 500000 microseconds per beat. Zero has to be refused before
  // the division, and the message quotes the value in its JSON spelling, so text keeps its
  // quotation marks.
  EXPECT_EQ(tempo_from_bpm(nullptr), 500000);
  EXPECT_EQ(tempo_from_bpm(128), 468750);
  EXPECT_EQ(tempo_from_bpm(120.0), 500000);
  EXPECT_EQ(error_of([] { tempo_from_bpm(0); }), "Invalid bpm: 0");
  EXPECT_EQ(error_of([] { tempo_from_bpm("fast"); }), "Invalid bpm: \"fast\"");
}

TEST(NoteTrack, WritesNoteOffsBeforeNoteOnsAtTheSameTick) {
  const Track t = note_objects_to_midi_track(core::Json::parse(
      R"([{"pitch":60,"start":0,"duration":480,"velocity":0},{"pitch":60,"start":480,"duration":480.5},"x"])"));
  // Velocity 0 is raised to 1, since a note-on with 0 would be read as a note-off, and a missing
  // velocity becomes 64. The first note ends at 480, where the second begins, and the release must
  // come first or it would silence the new strike of the same key. The duration of 480.5 is
  // rounded to 480, and the "x" is skipped.
  const std::vector<Event> expected = {Event::set_tempo(0, 500000), Event::note_on(0, 0, 60, 1),
                                       Event::note_off(480, 0, 60, 0), Event::note_on(0, 0, 60, 64),
                                       Event::note_off(480, 0, 60, 0)};
  EXPECT_EQ(t.events, expected);
}

// Putting all note-offs of a tick first would place the end of the empty note before its own
// start, and pairing would then give wrong durations. Its start and end must stay together, ahead
// of the longer note.
TEST(NoteTrack, KeepsAZeroLengthNoteReadable) {
  const Track t = note_objects_to_midi_track(
      core::Json::parse(R"([{"pitch":60,"start":0,"duration":0},{"pitch":60,"start":0,"duration":96}])"));
  const auto notes = track_notes(t);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].duration, 0);
  EXPECT_EQ(notes[1].duration, 96);
}

TEST(NoteTrack, RefusesBadNotesWithTheirMessages) {
  struct Row {
    std::string notes;
    std::string message;
  };
  // Shared by the errors about a single note; the complaint that notes is not a list stands
  // without it.
  const std::string p = "Invalid note object returned by model: ";
  // The texts follow Python's wording for failed conversions, including NoneType for null, and a
  // missing key appears as its quoted name. The range checks cover pitch, channel, velocity and
  // negative times, the last also for a fraction such as -0.6.
  const std::vector<Row> rows = {
      {R"({"pitch":60})", "Returned MIDI track notes must be a list"},
      {R"([{"start":0,"duration":1}])", p + "'pitch'"},
      {R"([{"pitch":60,"duration":1}])", p + "'start'"},
      {R"([{"pitch":"sixty","start":0,"duration":1}])",
       p + "invalid literal for int() with base 10: 'sixty'"},
      {R"([{"pitch":60,"start":"soon","duration":1}])", p + "could not convert string to float: 'soon'"},
      {R"([{"pitch":60,"start":null,"duration":1}])",
       p + "float() argument must be a string or a real number, not 'NoneType'"},
      {R"([{"pitch":128,"start":0,"duration":1}])", p + "pitch must be between 0 and 127"},
      {R"([{"pitch":60,"channel":16,"start":0,"duration":1}])", p + "channel must be between 0 and 15"},
      {R"([{"pitch":60,"velocity":128,"start":0,"duration":1}])", p + "velocity must be between 0 and 127"},
      {R"([{"pitch":60,"start":-1,"duration":1}])", p + "start and duration must be non-negative"},
      {R"([{"pitch":60,"start":0,"duration":-0.6}])", p + "start and duration must be non-negative"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.notes);
    EXPECT_EQ(error_of([&] { note_objects_to_midi_track(core::Json::parse(row.notes)); }), row.message);
  }
  // Text that spells a number is read as one; fractions are cut or rounded.
  const Track t = note_objects_to_midi_track(
      core::Json::parse(R"([{"pitch":"61","start":"2.5","duration":1.5,"velocity":99.9,"channel":1.7}])"));
  // Event 0 is the tempo. The start "2.5" and the duration 1.5 are both ties and go to the even
  // number 2, while velocity 99.9 and channel 1.7 are cut to 99 and 1.
  EXPECT_EQ(t.events[1], Event::note_on(2, 1, 61, 99));
  EXPECT_EQ(t.events[2], Event::note_off(2, 1, 61, 0));
}

TEST(WriteMidiPayload, RefusesPayloadsWithoutUsableTracks) {
  struct Row {
    std::string payload;
    std::string message;
  };
  // The rows run from the outer shape inwards: payload, track list, notes, tempo, raw messages and
  // file type. A bpm of 0 is refused as such, but -5 gets through the division and fails on the
  // range of the resulting tempo, -12000000.
  const std::vector<Row> rows = {
      {R"([])", "Returned MIDI payload is not a JSON object"},
      {R"({"tracks":[]})", "Returned MIDI JSON must include non-empty 'tracks'"},
      {R"({"tracks":[1,"a"]})", "Returned MIDI JSON produced no valid tracks"},
      {R"({"tracks":[{"notes":[{"pitch":128,"start":0,"duration":1}]}]})",
       "Invalid note object returned by model: pitch must be between 0 and 127"},
      {R"({"bpm":0,"tracks":[{"notes":[]}]})", "Invalid bpm: 0"},
      {R"({"bpm":-5,"tracks":[{"notes":[]}]})", "tempo must be in range 0..16777215"},
      {R"({"tracks":[{"messages":[{"type":"note_on","time":-3}]}]})",
       "Invalid MIDI: negative delta-time is not allowed"},
      {R"({"tracks":[{"messages":[{"type":"note_on","note":200}]}]})",
       "Invalid MIDI message returned by model: note must be in range 0..127"},
      {R"({"tracks":[{"messages":[{"type":"note_on","is_meta":true}]}]})",
       "Invalid MIDI message returned by model: unknown meta message type 'note_on'"},
      {R"({"type":3,"tracks":[{"notes":[]}]})", "Invalid MIDI file: invalid MIDI file type 3"},
  };
  const auto path = temp("refused.mid");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.payload);
    EXPECT_EQ(error_of([&] { write_midi_payload(core::Json::parse(row.payload), path); }), row.message);
    // A refused payload must leave no file behind. The rows share one path, so a leftover would
    // also fail the rows after it.
    EXPECT_FALSE(std::filesystem::exists(path));
  }
}

TEST(WriteMidiPayload, WritesNameTempoNotesAndEndOfTrack) {
  const auto path = temp("written.mid");
  // Type 0 allows a single track, so two tracks force type 1 and a warning. The null name and the
  // missing velocity exercise the defaults, an empty name and 64.
  const core::Json payload = core::Json::parse(
      R"({"type":0,"ticks_per_beat":96,"bpm":100,"tracks":[{"name":"Lead","notes":[{"pitch":64,"start":0,)"
      R"("duration":96,"velocity":90}]},{"name":null,"notes":[{"pitch":36,"start":96,"duration":48,"channel":9}]}]})");
  const std::string log = testing_support::captured_log([&] { write_midi_payload(payload, path); });
  EXPECT_EQ(log,
            "[backend] WARNING: normalizing MIDI type from 0 to 1 because rebuilt payload has 2 tracks\n");
  const ReadResult read = read_midi_file(path);
  // Removed before the checks, since a failing ASSERT leaves the function at once.
  std::filesystem::remove(path);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read.file.type, 1);
  EXPECT_EQ(read.file.ticks_per_beat, 96);
  ASSERT_EQ(read.file.tracks.size(), 2u);
  // The tempo, 60,000,000 / 100 = 600000, goes into the first track after its name; the second
  // track has none.
  const std::vector<Event> first = {Event::track_name(0, "Lead"), Event::set_tempo(0, 600000),
                                    Event::note_on(0, 0, 64, 90), Event::note_off(96, 0, 64, 0),
                                    Event::end_of_track()};
  EXPECT_EQ(read.file.tracks[0].events, first);
  const std::vector<Event> second = {Event::track_name(0, ""), Event::note_on(96, 9, 36, 64),
                                     Event::note_off(48, 9, 36, 0), Event::end_of_track()};
  EXPECT_EQ(read.file.tracks[1].events, second);
}

TEST(WriteMidiPayload, PassesEventFormTracksThrough) {
  const core::Json payload = core::Json::parse(
      R"({"tracks":[{"name":"a","notes":[{"pitch":60,"start":0,"duration":10}]},{"name":"b","messages":[)"
      R"({"type":"program_change","program":5,"note_name":"x"},{"type":"pitchwheel","time":3,"pitch":-8192},)"
      R"({"type":"marker","text":"Verse","is_meta":true}]}],"bpm":90})");
  const core::Json coerced = coerce_note_tracks_to_message_payload(payload);
  // The bpm key is gone because the tempo has become an event of the first track, as the last
  // check in this test shows.
  EXPECT_EQ(coerced.size(), 3u);  // type, ticks_per_beat, tracks
  EXPECT_EQ(coerced["tracks"][1], payload["tracks"][1]);
  const ValidatedPayload validated = validate_midi_payload(coerced);
  ASSERT_EQ(validated.tracks.size(), 2u);
  // Four events come from three messages because the track name is put in front. That makes the
  // pitchwheel number 2, with its lowest possible value. The unknown note_name field does no harm.
  EXPECT_EQ(validated.tracks[1].events.size(), 4u);
  EXPECT_EQ(validated.tracks[1].events[2].pitch(), -8192);
  EXPECT_EQ(validated.tracks[0].events[1], Event::set_tempo(0, 666667));
}

// Whether two notes of one pitch and channel sound at once: note-off pairing
// cannot tell such notes apart, so their durations may swap on a round trip.
bool has_same_pitch_overlap(const core::Json& notes) {
  // Maps pitch and channel to the latest end seen so far, which gives the right answer when the
  // notes are in order of their start.
  std::map<std::pair<int, int>, std::int64_t> ends;
  for (const auto& n : notes) {
    // The payload leaves out channel 0, so a missing channel is read as 0.
    const std::pair<int, int> key{n["pitch"].get<int>(), n.value("channel", 0)};
    const auto start = n["start"].get<std::int64_t>();
    // With a first note from 0 to 480, a second at 240 overlaps but one at exactly 480 does not.
    if (ends.contains(key) && ends[key] > start) return true;
    ends[key] = std::max(ends[key], start + n["duration"].get<std::int64_t>());
  }
  return false;
}

// Works on its own copy and sorts the remaining notes as text, so two lists compare equal whatever
// order their notes are in.
std::vector<std::string> without(core::Json notes, const char* key) {
  std::vector<std::string> out;
  for (auto& n : notes) {
    n.erase(key);
    out.push_back(core::compact_json(n));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The payload is taken by value, so the caller's original keeps its bars until it is assigned
// over.
core::Json strip_bars(core::Json payload) {
  for (auto& t : payload["tracks"])
    for (auto& n : t["notes"])
      n.erase("bar");
  return payload;
}

TEST(WriteMidiPayload, EveryFixtureRoundTripsThroughItsPayload) {
  for (const auto& entry : std::filesystem::directory_iterator(testdata("valid"))) {
    if (entry.path().extension() != ".mid") continue;
    SCOPED_TRACE(entry.path().filename().string());
    core::Json payload = midi_to_text_payload(entry.path());
    const auto path = temp("roundtrip.mid");
    ValidatedPayload validated;
    // The same payload takes both routes here: directly to a file, and through the event form to
    // validated tracks.
    testing_support::captured_log([&] {
      write_midi_payload(payload, path);
      validated = validate_midi_payload(coerce_note_tracks_to_message_payload(payload));
    });
    // The writer takes a shorter road than the event form; the tracks agree.
    const ReadResult written = read_midi_file(path);
    ASSERT_EQ(written.file.tracks.size(), validated.tracks.size());
    for (std::size_t i = 0; i < validated.tracks.size(); ++i) {
      std::vector<Event> events = written.file.tracks[i].events;
      // The file ends each track with this event but the validated tracks do not have it, so it is
      // taken off before the comparison.
      events.pop_back();  // end_of_track
      EXPECT_EQ(events, validated.tracks[i].events);
    }
    core::Json again = midi_to_text_payload(path);
    // Files we write carry no time signature, so bar numbers may differ.
    payload = strip_bars(payload);
    again = strip_bars(again);
    std::filesystem::remove(path);
    ASSERT_EQ(again["tracks"].size(), payload["tracks"].size());
    for (std::size_t i = 0; i < payload["tracks"].size(); ++i) {
      EXPECT_EQ(again["tracks"][i]["name"], payload["tracks"][i]["name"]);
      const core::Json& notes = payload["tracks"][i]["notes"];
      // With overlapping notes of one pitch the durations cannot be compared, so the remaining
      // fields are checked without regard to order. Otherwise the lists must match exactly.
      if (has_same_pitch_overlap(notes))
        EXPECT_EQ(without(again["tracks"][i]["notes"], "duration"), without(notes, "duration"));
      else
        EXPECT_EQ(again["tracks"][i]["notes"], notes);
    }
  }
}

TEST(OutputStem, RaisesTheEditCounter) {
  struct Row {
    std::string input;
    std::optional<std::string> output;
    std::string expected;
  };
  // Without a requested name the last counter goes up by one: "_edit007" gives 8, and
  // "a_edit2_edit3" changes just its final part. The ending is matched in either case, and twenty
  // nines still carry over correctly, beyond what a 64-bit integer holds. "_edit3" alone has no
  // name before it and is treated as a plain name. A requested name is used without a counter,
  // after trimming and after dropping folders and control characters; if nothing usable remains,
  // the input's name takes over.
  const std::vector<Row> rows = {
      {"groove", std::nullopt, "groove_edit1"},
      {"groove_edit1", std::nullopt, "groove_edit2"},
      {"groove_edit9", std::nullopt, "groove_edit10"},
      {"groove_edit007", std::nullopt, "groove_edit8"},
      {"groove_OpenAI_Edit", std::nullopt, "groove_edit1"},
      {"groove_openai_ai", std::nullopt, "groove_edit1"},
      {"groove_open_ai_edit", std::nullopt, "groove_edit1"},
      {"a_edit2_edit3", std::nullopt, "a_edit2_edit4"},
      {"_edit3", std::nullopt, "_edit3_edit1"},
      {"groove_EDIT99999999999999999999", std::nullopt, "groove_edit100000000000000000000"},
      {"groove_edit", std::nullopt, "groove_edit_edit1"},
      {"groove", "  bass take ", "bass take"},
      {"groove", "../../etc/evil", "evil"},
      {"groove", "dir/   ", "groove_edit1"},
      {"groove", "", "groove_edit1"},
      // Names that could not be files of the output folder, or would hide there.
      {"groove", ".", "groove_edit1"},
      {"groove", "..", "groove_edit1"},
      {"groove", "take/..", "groove_edit1"},
      {"groove", "line\nfeed\x1b[2J", "linefeed[2J"},
      {"groove", "\t\r", "groove_edit1"},
      {"groove", "dir\\evil", "evil"},
      {"gro\nove", std::nullopt, "groove_edit1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input + " / " + row.output.value_or("(none)"));
    // Converted by hand from an optional string to an optional view. The view points into the row,
    // which outlives the call.
    const std::optional<std::string_view> output =
        row.output ? std::optional<std::string_view>(*row.output) : std::nullopt;
    EXPECT_EQ(format_ai_edit_output_stem(row.input, output), row.expected);
  }
}

TEST(OutputStem, NewLayerFileNamesCountFromOne) {
  // The layer number is written without padding and the stem's own edit counter is left as it is.
  EXPECT_EQ(format_new_layer_file_name("groove_edit1", 1, "drums"), "groove_edit1_new1_drums.mid");
  EXPECT_EQ(format_new_layer_file_name("take", 12, "bass"), "take_new12_bass.mid");
}

}  // namespace
}  // namespace midi
