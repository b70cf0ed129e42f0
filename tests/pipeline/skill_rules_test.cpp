// The regression set of the editor skills: requests on real clips, each
// answered the way a skill tells the model to answer, run through the editor
// stage's own acceptance (conversion, segment expansion, the quantize policy,
// writability and the bar/tick guard) and checked for the musical property
// the skill promises. A rule that the guards would undo fails its row.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "midi/answer_fidelity.hpp"
#include "midi/note_format.hpp"
#include "midi/payload.hpp"
#include "midi/payload_model.hpp"
#include "pipeline/editor.hpp"
#include "pipeline/skills.hpp"
#include "support/log_capture.hpp"

namespace pipeline {
namespace {

using core::Json;

// Both roots come from macros that the build has to define, so the tests don't depend on the
// directory they are started from.
const std::filesystem::path DATA = std::filesystem::path(TESTDATA_DIR) / "skill_rules";
const std::filesystem::path RESOURCES = std::filesystem::path(RESOURCES_DIR);

// Reads in binary mode so line ends arrive as stored. A missing file is reported without stopping
// the caller, since ASSERT can't be used in a function that returns a value; the caller then gets
// an empty string.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "missing " << path;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// --- Clips and notes ----------------------------------------------------------

// One note in ticks, as the result carries it.
struct Note {
  // The order of the fields matters: the defaulted comparison below goes through them from the
  // top, so sorted notes run by start, then duration, then pitch. Three chord notes of equal start
  // and length thus come out lowest first, which the power chord row relies on.
  long long start = 0;
  long long duration = 0;
  int pitch = 0;
  int velocity = 0;
  int channel = 0;
  auto operator<=>(const Note&) const = default;
};

// One note of a model answer, in beats as the skills write them.
struct Written {
  // Rows fill this by position, as in {42, 0.5, 0.125, 60, 9}, so the order must stay. The channel
  // is last so that pitched parts can leave it out and get channel 0.
  int pitch = 0;
  double start = 0;
  double duration = 0;
  int velocity = 0;
  int channel = 0;
};

// Throws when the field is missing; there is no sensible default, because each tick position in
// the clip depends on it.
int tpb(const Json& payload) {
  return payload.at("ticks_per_beat").get<int>();
}
// A missing or non-positive value counts as 4, which also keeps the bar length above zero for the
// divisions and remainders below.
int bpb(const Json& payload) {
  const int value = payload.value("beats_per_bar", 4);
  return value > 0 ? value : 4;
}
// Widened before the multiplication so the product isn't formed in int. The fixtures give 480 * 4
// = 1920 for 4/4 and 384 * 3 = 1152 for the waltz.
long long bar_ticks(const Json& payload) {
  return static_cast<long long>(tpb(payload)) * bpb(payload);
}
// Rounds to the nearest tick because the skills write beats with three decimals: 0.083 beat at 480
// is 39.84 and becomes 40.
long long ticks(double beats, const Json& payload) {
  return std::llround(beats * tpb(payload));
}
// Rounds to three decimals, as a model would write the value: 160 ticks at 480 become 0.333. The
// error is at most 0.0005 beat, 0.24 tick at 480, so ticks() gets the same tick back.
double beats(long long ticks, const Json& payload) {
  return std::round(static_cast<double>(ticks) / tpb(payload) * 1000.0) / 1000.0;
}

// A fixture clip as the editor is given it: `bar` fields removed, only the
// named tracks, notes starting in the first `bars` bars (all when 0) and cut
// at that bar line.
Json load_clip(const std::string& file, const std::vector<std::size_t>& keep, int bars = 0) {
  // Kept tracks are numbered afresh in the order of `keep`: asking for {2, 3} makes old track 2
  // the new track 0 and old track 3 the new track 1. The rows use the new numbers.
  const Json loaded = midi::strip_bar_field_from_payload(midi::midi_to_text_payload(DATA / file));
  Json clip = loaded;
  // Only the track list is emptied; resolution, meter and tempo stay as loaded, since the bar
  // length is computed from them.
  clip["tracks"] = Json::array();
  const long long end = bars * bar_ticks(loaded);
  for (const std::size_t index : keep) {
    Json track = loaded.at("tracks").at(index);
    Json notes = Json::array();
    for (Json note : track.at("notes")) {
      const long long start = note.at("start").get<long long>();
      if (bars > 0 && start >= end) continue;
      // Trims a note that starts inside the kept bars but rings past them. With an end at 4608, a
      // note at 4500 lasting 200 is cut to 108, so the clip doesn't count as one bar longer.
      if (bars > 0) note["duration"] = std::min(note.at("duration").get<long long>(), end - start);
      notes.push_back(note);
    }
    track["notes"] = notes;
    clip["tracks"].push_back(track);
  }
  return clip;
}

// Gives the notes in sorted order, so the checks can compare input and output by index however the
// editor ordered them. A note without velocity or channel gets 64 and 0 here.
std::vector<Note> notes_of(const Json& payload, std::size_t track) {
  std::vector<Note> notes;
  for (const Json& note : payload.at("tracks").at(track).at("notes"))
    notes.push_back({note.at("start").get<long long>(), note.at("duration").get<long long>(),
                     note.at("pitch").get<int>(), note.value("velocity", 64), note.value("channel", 0)});
  std::sort(notes.begin(), notes.end());
  return notes;
}

// Goes through JSON so the editor's typed result and the input clip are read by the same code,
// defaults and sorting included.
std::vector<Note> notes_of(const midi::MidiPayload& payload, std::size_t track) {
  return notes_of(midi::to_json(payload), track);
}

// Turns a track into what a model would write back. The notes come sorted by start, which callers
// use when they take the first or last note or the first four as a bar.
std::vector<Written> written(const Json& payload, std::size_t track) {
  std::vector<Written> out;
  for (const Note& note : notes_of(payload, track))
    out.push_back(
        {note.pitch, beats(note.start, payload), beats(note.duration, payload), note.velocity, note.channel});
  return out;
}

// Clip length in whole bars: the last note end, rounded up to a bar line.
// A model's payload carries no beats_per_bar, so its bars are measured with
// the input's bar length.
long long clip_bars(const Json& payload, const Json& bars_from) {
  // Looks at the ends of notes and not their starts, since the last note to start need not be the
  // last to stop; a clip without notes has length 0.
  long long end = 0;
  for (const Json& track : payload.at("tracks"))
    for (const Json& note : track.at("notes"))
      end = std::max(end, note.at("start").get<long long>() + note.at("duration").get<long long>());
  // Integer division that rounds up: with 1920 ticks per bar, an end at 7640 or 7680 gives 4 bars
  // and one at 7681 gives 5. An empty clip gives 1919 / 1920, which is 0.
  return (end + bar_ticks(bars_from) - 1) / bar_ticks(bars_from);
}
long long clip_bars(const midi::MidiPayload& payload, const Json& bars_from) {
  return clip_bars(midi::to_json(payload), bars_from);
}

// For the input clip, which carries its own meter. An editor result must be measured with the
// two-argument form instead.
long long clip_bars(const Json& payload) {
  return clip_bars(payload, payload);
}

// The remainder drops the beat number, so one set of a few positions describes a pattern over the
// whole clip. The notes are in the ticks of the input, which is why checks pass the input as
// payload.
long long position_in_beat(const Note& note, const Json& payload) {
  return note.start % tpb(payload);
}
long long position_in_bar(const Note& note, const Json& payload) {
  return note.start % bar_ticks(payload);
}

// Keeps the given order, so a filtered list of sorted notes is still sorted and can be compared by
// index.
std::vector<Note> with_pitch(const std::vector<Note>& notes, std::set<int> pitches) {
  std::vector<Note> out;
  std::copy_if(notes.begin(), notes.end(), std::back_inserter(out),
               [&](const Note& note) { return pitches.count(note.pitch) > 0; });
  return out;
}

// Pitch classes, to be looked up with pitch % 12, so a tone counts as in key in whichever octave
// it lies.
const std::set<int> C_MAJOR = {0, 2, 4, 5, 7, 9, 11};

// --- Answers ------------------------------------------------------------------

struct AnswerTrack {
  // A track uses either flat notes or segments. The value of `segments` is ready JSON made by
  // segment(); left empty, it is written as null.
  std::string name;
  std::vector<Written> notes;
  std::optional<Json> segments{};  // [{start_bar, unit_bars, repeats, notes: [Written]}] as JSON
};

// Filled by position in the rows, with `creation` last because few need it. A null there means the
// answer goes into the existing track.
struct Answer {
  std::vector<AnswerTrack> tracks;
  std::string summary;
  Json creation = nullptr;
};

Json tuple_of(const Written& note) {
  Json tuple =
      Json::array({note.pitch, midi::midi_note_name(note.pitch), note.start, note.duration, note.velocity});
  // The channel is a sixth element and is written only when it isn't 0, so a bass note has five
  // elements and a drum hit on channel 9 has six.
  if (note.channel != 0) tuple.push_back(note.channel);
  return tuple;
}

// A note dict in ticks, as the "objects" contract and the layer writers write it.
Json dict_of(const Written& note, int ticks_per_beat) {
  // Unlike the tuple, this form has no channel and counts in ticks. A row using it should
  // therefore stay on channel 0, as the house bass does.
  return Json{{"pitch", note.pitch},
              {"start", std::llround(note.start * ticks_per_beat)},
              {"duration", std::llround(note.duration * ticks_per_beat)},
              {"velocity", note.velocity}};
}

Json tuples_of(const std::vector<Written>& notes) {
  Json out = Json::array();
  for (const Written& note : notes)
    out.push_back(tuple_of(note));
  return out;
}

// A segment of the answer: notes relative to its own start.
Json segment(int start_bar, int unit_bars, int repeats, const std::vector<Written>& notes) {
  // Bars count from 1 here, while the notes inside count beats from 0 at the segment's own start.
  // {start_bar 1, unit_bars 2, repeats 2} with a note at beat 5 sounds at beats 5 and 13 in 4/4.
  return Json{
      {"start_bar", start_bar}, {"unit_bars", unit_bars}, {"repeats", repeats}, {"notes", tuples_of(notes)}};
}

// The answer text in the given note contract.
std::string answer_text(const Json& input, const Answer& answer, NoteFormat format) {
  // Builds the same text a model would send, so the row passes through the parser as well as the
  // guards. Tempo is null when the input has none, and beats_per_bar isn't written at all, which
  // is why results are measured with the input's bar length.
  Json tracks = Json::array();
  for (const AnswerTrack& track : answer.tracks) {
    Json notes = tuples_of(track.notes);
    // Flat notes are rewritten as tick objects for this contract. Segments are passed on as they
    // are, with tuples inside, so a row with segments belongs to the tuple contract.
    if (format == NoteFormat::objects) {
      notes = Json::array();
      for (const Written& note : track.notes)
        notes.push_back(dict_of(note, tpb(input)));
    }
    tracks.push_back(Json{{"name", track.name},
                          {"notes", notes},
                          {"segments", track.segments ? *track.segments : Json(nullptr)}});
  }
  const Json midi_json{{"type", input.value("type", 1)},
                       {"ticks_per_beat", tpb(input)},
                       {"bpm", input.contains("bpm") ? input["bpm"] : Json(nullptr)},
                       {"tracks", tracks}};
  return core::compact_json(Json{{"midi_json", midi_json},
                                 {"edit_summary", answer.summary},
                                 {"track_creation_request", answer.creation}});
}

// The input's tracks unchanged, as a model keeping them writes them back.
std::vector<AnswerTrack> unchanged_tracks(const Json& input) {
  // Keeps the track order and names, so `answer.tracks[0]` in a row is track 0 of the clip and can
  // be edited in place.
  std::vector<AnswerTrack> tracks;
  for (std::size_t i = 0; i < input.at("tracks").size(); ++i)
    tracks.push_back({input["tracks"][i].value("name", ""), written(input, i)});
  return tracks;
}

// A 4/4 drum pattern repeated in every bar of the clip: (pitch, beat, velocity).
std::vector<Written> every_bar(const Json& input, int bars,
                               const std::vector<std::tuple<int, double, int>>& hits, double length = 0.25,
                               int channel = 9) {
  // Bars are laid out with the input's meter: beat 1.5 of the third bar is 2 * 4 + 1.5 = 9.5 in
  // 4/4. The channel defaults to 9 for drums, so a pitched part has to pass 0.
  std::vector<Written> notes;
  for (int bar = 0; bar < bars; ++bar)
    for (const auto& [pitch, beat, velocity] : hits)
      notes.push_back({pitch, bar * bpb(input) + beat, length, velocity, channel});
  return notes;
}

// --- The rows -----------------------------------------------------------------

struct Row {
  // One row ties a sentence of a skill to the music it promises. The test looks the sentence up in
  // the skill, builds the input, lets `answer` play the model on it, sends that through the editor
  // and hands input and result to `check`.
  std::string name;
  std::string skill;  // the editor skill whose rule the answer follows
  // Searched for as an exact piece of the skill's text, so changing a word there fails the row
  // until both agree again.
  std::string rule;   // words of that rule as the skill states them
  std::function<Json()> input;
  std::function<Answer(const Json&)> answer;
  std::function<void(const Json& input, const EditorResult& result)> check;
  // Snapping is the default, so a row that doesn't name a policy also proves that its timing
  // survives the grid.
  midi::QuantizePolicy policy = midi::QuantizePolicy::snap_to_grid;
  // When true, the result must have as many bars as the input, a general test made before the
  // row's own check.
  bool keeps_length = true;
  // Last in the struct, so a row that wants tick objects must also spell out the policy and
  // keeps_length before it.
  NoteFormat format = NoteFormat::named_tuples;
};

// Sixteenth hats on the "e" and "a" of every beat at `offset` beats after the
// beat and 0.5 beat later, over the clip's bars: the drums of the waltz.
Answer offbeat_hats(const Json& input, double offset) {
  // The hats are added to track 0 on top of what the clip already plays. An offset of 0.292 gives
  // hats at 3.292 and 3.792 in the fourth beat; four waltz bars have 12 beats and so get 24 new
  // hats.
  Answer answer{unchanged_tracks(input), "Added offbeat sixteenth hats with swing."};
  for (int beat = 0; beat < clip_bars(input) * bpb(input); ++beat)
    for (const double at : {offset, offset + 0.5})
      answer.tracks[0].notes.push_back({42, beat + at, 0.125, 60, 9});
  return answer;
}

// The added hats' positions within the beat.
std::set<long long> offbeat_hat_positions(const Json& input, const EditorResult& result) {
  // Hats on the beat come from the clip itself and are left out. A set folds the repeats over the
  // beats together, so one hat out of place shows up as an extra member.
  std::set<long long> positions;
  for (const Note& note : with_pitch(notes_of(result.midi_output_payload, 0), {42}))
    if (position_in_beat(note, input) != 0) positions.insert(position_in_beat(note, input));
  return positions;
}

void expect_kept(const std::vector<Note>& original, const std::vector<Note>& result) {
  // Compares whole notes, so an original that kept its pitch and start but lost its length,
  // velocity or channel counts as lost. Additional notes in the result are allowed.
  for (const Note& note : original)
    EXPECT_TRUE(std::find(result.begin(), result.end(), note) != result.end())
        << "original note lost: pitch " << note.pitch << " at " << note.start;
}

// A take as a transcriber delivers it: the real notes plus a blip, a double
// trigger, an octave error, a wrong neighbour note and a note split in two.
Json transcribed_take(const Json& clean, const std::set<int>& scale) {
  // Needs at least 21 notes in the first track, as faults are planted at fixed indexes. New notes
  // are appended at the end, so the indexes of the existing ones stay valid while the faults go
  // in.
  Json take = clean;
  Json& notes = take["tracks"][0]["notes"];
  std::size_t wrong = 12;
  // Looks from note 12 on for one whose upper semitone is outside the scale and that lasts half a
  // beat or more. In C major 64 is passed over, since 65 is in key, while 60 will do, since 61
  // isn't. Shorter notes won't do because the clean-up leaves them alone. The clip must hold such
  // a note, as the loop has no other end.
  while (scale.count((notes[wrong]["pitch"].get<int>() + 1) % 12) ||
         notes[wrong]["duration"].get<long long>() < tpb(clean) / 2)
    ++wrong;
  // Copies, not references: the notes are changed below and appending may move the array's
  // storage.
  const Json first = notes[4], second = notes[9], third = notes[wrong], long_note = notes[20];
  // The blip's 15 ticks and velocity 28 lie under both limits of the clean-up, 40 ticks at 480 per
  // beat and velocity 40. It needs both to be removed.
  notes.push_back(Json{
      {"pitch", 91}, {"start", first["start"].get<long long>() + 120}, {"duration", 15}, {"velocity", 28}});
  // The second trigger comes 12 ticks after the first, inside the 24 ticks that 0.05 beat makes at
  // 480.
  notes.push_back(Json{{"pitch", first["pitch"]},
                       {"start", first["start"].get<long long>() + 12},
                       {"duration", 100},
                       {"velocity", 70}});
  // One note goes up a full octave and another up a semitone. Start and length stay as played, and
  // the row's check relies on that to match them with the clean clip.
  notes[9]["pitch"] = second["pitch"].get<int>() + 12;
  notes[wrong]["pitch"] = third["pitch"].get<int>() + 1;
  // Splits a note into two parts with a 5-tick gap and keeps its end: 240 ticks become 120, a gap
  // of 5 and 115. The second part's velocity of 50 makes it look like a tail, as long as the first
  // has 65 or more.
  const long long half = long_note["duration"].get<long long>() / 2;
  notes[20]["duration"] = half;
  notes.push_back(Json{{"pitch", long_note["pitch"]},
                       {"start", long_note["start"].get<long long>() + half + 5},
                       {"duration", long_note["duration"].get<long long>() - half - 5},
                       {"velocity", 50}});
  return take;
}

// The clean-up the skill describes, step by step, on one monophonic track.
std::vector<Written> clean_up(const Json& take, const std::set<int>& scale) {
  // The passes depend on each other. Blips go first, so they can't stand between two notes that
  // belong together or serve as a neighbour in the octave test. Octaves come before the key test,
  // which judges the remaining pitches. The result is in beats, ready to be written as an answer.
  std::vector<Note> notes = notes_of(take, 0);
  // 40 ticks at 480 per beat; it serves both as the length limit for a blip and as the widest gap
  // of a split note.
  const long long short_note = ticks(0.083, take);
  // Stray blips: very short and soft.
  std::erase_if(notes, [&](const Note& n) { return n.duration < short_note && n.velocity < 40; });
  // Double triggers: one pitch twice less than 0.05 beat apart.
  std::vector<Note> kept;
  for (const Note& note : notes) {
    // The notes are sorted, so a kept note never starts after the current one and the difference
    // can't be negative. The distance is measured from the kept note, not from the last one
    // dropped, so a long row of repeats isn't swallowed whole.
    auto twin = std::find_if(kept.begin(), kept.end(), [&](const Note& k) {
      return k.pitch == note.pitch && note.start - k.start < ticks(0.05, take);
    });
    if (twin == kept.end()) {
      kept.push_back(note);
      continue;
    }
    // The earlier start stays, with the louder velocity and the later end of the two. A note of
    // 200 ticks followed 12 ticks later by one of 100 ends at max(200, 112) and so keeps its 200.
    twin->velocity = std::max(twin->velocity, note.velocity);
    twin->duration = std::max(twin->start + twin->duration, note.start + note.duration) - twin->start;
  }
  // Split notes: the same pitch again within 0.083 beat of the end, 15 or more softer.
  std::vector<Note> merged;
  for (const Note& note : kept) {
    if (!merged.empty()) {
      Note& last = merged.back();
      // Compared only with the note directly before, which is enough on a one-voice track. A
      // negative gap means the notes overlap, and those are not joined.
      const long long gap = note.start - (last.start + last.duration);
      // The drop in velocity tells a split tail from a repeated note: 80 then 50 is joined, while
      // 80 then 70 stays as two notes.
      if (last.pitch == note.pitch && gap >= 0 && gap < short_note && last.velocity - note.velocity >= 15) {
        // Runs from the first start to the second end, so the gap is filled: 120 + 5 + 115 gives
        // the 240 ticks back.
        last.duration = note.start + note.duration - last.start;
        continue;
      }
    }
    merged.push_back(note);
  }
  // Octave errors: 12 away from both neighbours that lie within a fifth of each other.
  for (std::size_t i = 1; i + 1 < merged.size(); ++i) {
    // The loop leaves out the first and last note, which have just one neighbour. Starting at 1
    // and testing i + 1 also makes it do nothing on lists of fewer than three notes.
    const int before = merged[i - 1].pitch, after = merged[i + 1].pitch;
    // Neighbours more than a fifth apart don't show which octave the line is in, so a note between
    // them is left as it is.
    if (std::abs(before - after) > 7) continue;
    // The limit is 10 and not 12 because a neighbour may lie above the true pitch. Between 67 and
    // 69, a 67 heard as 79 is just 10 above the higher one and still goes back to 67.
    if (merged[i].pitch - std::max(before, after) >= 10) merged[i].pitch -= 12;
    if (std::min(before, after) - merged[i].pitch >= 10) merged[i].pitch += 12;
  }
  // Out-of-key notes of half a beat or more: to the nearest scale tone below.
  for (Note& note : merged)
    if (!scale.count(note.pitch % 12) && note.duration >= tpb(take) / 2) note.pitch -= 1;
  std::vector<Written> out;
  for (const Note& note : merged)
    out.push_back(
        {note.pitch, beats(note.start, take), beats(note.duration, take), note.velocity, note.channel});
  return out;
}

// The scale, among the major, natural minor and harmonic minor keys, that
// holds the most of a track's time: the key the clean-up reads.
std::set<int> key_scale(const std::vector<Note>& notes) {
  // Weights pitch classes by how long they sound, so one long tonic counts for more than several
  // short passing notes, and the few planted faults carry little.
  std::map<int, long long> weight;
  for (const Note& note : notes)
    weight[note.pitch % 12] += note.duration;
  // Steps of the major, natural minor and harmonic minor scale above the tonic. A natural minor
  // scale has the same tones as its relative major, so those two give the same set.
  const std::vector<std::vector<int>> modes = {
      {0, 2, 4, 5, 7, 9, 11}, {0, 2, 3, 5, 7, 8, 10}, {0, 2, 3, 5, 7, 8, 11}};
  std::set<int> best;
  // Starts below zero so that the first scale is accepted even when nothing sounds; an empty track
  // therefore yields C major and not an empty set.
  long long best_weight = -1;
  for (const auto& mode : modes)
    for (int tonic = 0; tonic < 12; ++tonic) {
      std::set<int> scale;
      long long held = 0;
      for (const int step : mode) {
        scale.insert((tonic + step) % 12);
        held += weight[(tonic + step) % 12];
      }
      // Strictly greater, so on a tie the scale tried first stays, and major is tried before the
      // minors.
      if (held > best_weight) {
        best = scale;
        best_weight = held;
      }
    }
  return best;
}

// A played drum take as a transcriber delivers it: the waltz's beat with soft
// ghost snares on the "a" of beats 1 and 3 (shorter and softer than a blip of
// a pitched part), a kick that triggered twice and a soft stray hit off the grid.
const long long GHOSTS_IN_BAR[] = {288, 1056};  // 0.75 and 2.75 beats at 384 ticks per beat

Json drum_take() {
  // Loads four bars of the waltz's drums, and the ghost loop below counts the same four, so the
  // two numbers have to change together.
  Json take = load_clip("lilypond-waltz-jig-drums.mid", {3}, 4);
  Json& notes = take["tracks"][0]["notes"];
  Json twice;
  for (const Json& note : notes)
    if (note["pitch"] == 36) {
      // Takes a copy of the first kick; it gets its later start and lower velocity only after the
      // ghosts are in. The clip must contain a kick for this to work.
      twice = note;
      break;
    }
  // Each ghost lasts 384 / 16 = 24 ticks at velocity 30, under the 32 ticks and velocity 40 of the
  // clean-up for pitched parts. That one would delete them, which is what makes this take a test
  // of the drum exemption.
  for (long long bar = 0; bar < 4; ++bar)
    for (const long long at : GHOSTS_IN_BAR)
      notes.push_back(Json{{"pitch", 38},
                           {"start", bar * bar_ticks(take) + at},
                           {"duration", tpb(take) / 16},
                           {"velocity", 30},
                           {"channel", 9}});
  // 8 ticks is well inside the 19 that 0.05 beat makes at 384, so the second kick counts as the
  // same hit.
  twice["start"] = twice["start"].get<long long>() + 8;
  twice["velocity"] = 50;
  notes.push_back(twice);
  // 37 ticks into bar 2 is far from any grid place at 384 per beat, the nearest being 0 and 96,
  // and velocity 12 is under 20. The hit thus meets both conditions for a stray one.
  notes.push_back(Json{
      {"pitch", 42}, {"start", bar_ticks(take) + 37}, {"duration", 10}, {"velocity", 12}, {"channel", 9}});
  return take;
}

// The drum clean-up the skill describes: no length test, a blip is a hit
// under velocity 20 off the grid, double triggers (one sound twice less than
// 0.05 beat apart) become one hit.
std::vector<Written> clean_up_drums(const Json& take) {
  std::vector<Note> notes = notes_of(take, 0);
  // Tests the place within the beat against sixteenths, triplets and lightly swung sixteenths,
  // with 2 ticks to spare. 1.0 is in the list for hits just before the next beat: 383 of 384 is
  // one tick away from it, though far from 0.
  const auto on_grid = [&](const Note& n) {
    const long long in_beat = n.start % tpb(take);
    for (const double at : {0.0, 0.25, 0.292, 0.333, 0.5, 0.583, 0.667, 0.75, 0.792, 1.0})
      if (std::llabs(in_beat - ticks(at, take)) <= 2) return true;
    return false;
  };
  // Both conditions are needed: a very soft hit on the grid is taken as played, and a loud one off
  // it as intended.
  std::erase_if(notes, [&](const Note& n) { return n.velocity < 20 && !on_grid(n); });
  std::vector<Note> kept;
  for (const Note& note : notes) {
    // Measured from the hit that was kept. Merging changes only its velocity and not its length as
    // in the pitched clean-up, because the length of a drum hit tells nothing here.
    auto twin = std::find_if(kept.begin(), kept.end(), [&](const Note& k) {
      return k.pitch == note.pitch && note.start - k.start < ticks(0.05, take);
    });
    if (twin == kept.end())
      kept.push_back(note);
    else
      twin->velocity = std::max(twin->velocity, note.velocity);
  }
  // Channels are carried over, so the hits stay on channel 9 and compare equal to the input's
  // notes.
  std::vector<Written> out;
  for (const Note& note : kept)
    out.push_back(
        {note.pitch, beats(note.start, take), beats(note.duration, take), note.velocity, note.channel});
  return out;
}

// C G Am F voice-led as the chords skill shows, one chord per 4/4 bar at 480
// ticks per beat, each released 40 ticks before the next for a re-attack, as
// a keys player records them.
const std::vector<std::vector<int>> POP_CHORDS = {{60, 64, 67}, {59, 62, 67}, {60, 64, 69}, {60, 65, 69}};

Json chord_clip(double bpm) {
  // The last chord ends at 3 * 1920 + 1880 = 7640, short of the bar line, but the length still
  // rounds up to four bars. The 40-tick rests matter to the arpeggio row, which must not mistake
  // the chord's end for the next chord's start.
  Json notes = Json::array();
  for (std::size_t bar = 0; bar < POP_CHORDS.size(); ++bar)
    for (const int pitch : POP_CHORDS[bar])
      notes.push_back(Json{{"pitch", pitch},
                           {"name", midi::midi_note_name(pitch)},
                           {"start", static_cast<long long>(bar) * 1920},
                           {"duration", 1880},
                           {"velocity", 80}});
  // The tempo is a parameter because the strum row limits a spread in milliseconds, and the same
  // ticks last longer in a slower clip.
  return Json{{"type", 1},
              {"ticks_per_beat", 480},
              {"beats_per_bar", 4},
              {"bpm", bpm},
              {"tracks", Json::array({Json{{"name", "keys"}, {"notes", notes}}})}};
}

// Milliseconds of a tick span at the clip's tempo.
double milliseconds(long long span, const Json& payload) {
  // One beat lasts 60000 / bpm milliseconds. At 90 bpm and 480 ticks per beat, 40 ticks come to
  // 55.6 ms; at 180 bpm, 720 ticks come to 500 ms.
  return static_cast<double>(span) * 60000.0 / (tpb(payload) * payload.at("bpm").get<double>());
}

std::vector<Row> rows() {
  // Rows hold functions and not data, so a clip is loaded only when its row runs, and input and
  // expected notes can be worked out from the same clip.
  std::vector<Row> table;

  // Timing and feel.
  table.push_back({"eighth swing at 66.7 percent keeps its triplet positions", "groove_humanize",
                   "0.667 (66.7%, triplet shuffle)", [] { return load_clip("music21-test19.mid", {1}); },
                   [](const Json& in) {
                     // Only notes exactly on the half beat move. The exact comparison works
                     // because 240 / 480 is 0.5 without rounding error.
                     Answer answer{{{"melody", written(in, 0)}}, "Eighth-note shuffle swing at 66.7%."};
                     for (Written& note : answer.tracks[0].notes)
                       if (std::fmod(note.start, 1.0) == 0.5) {
                         // 0.5 becomes 0.667, the last third of the beat. The length shrinks by
                         // the same 0.167 so the end stays put, but not below 0.333: an eighth of
                         // 0.5 lasts 0.333 and still ends on the beat.
                         note.start += 0.167;
                         note.duration = std::max(0.333, note.duration - 0.167);
                       }
                     return answer;
                   },
                   [](const Json& in, const EditorResult& out) {
                     const auto before = notes_of(in, 0), after = notes_of(out.midi_output_payload, 0);
                     // An ASSERT in a check returns from this lambda only, so the row ends here
                     // while the following rows still run. It has to stand before the loop, which
                     // reads both lists by index.
                     ASSERT_EQ(after.size(), before.size());
                     for (std::size_t i = 0; i < before.size(); ++i) {
                       // An eighth at tick 240 must arrive at 0.667 * 480 = 320, and notes
                       // elsewhere in the beat must not move.
                       const long long expected =
                           position_in_beat(before[i], in) == 240 ? 320 : position_in_beat(before[i], in);
                       EXPECT_EQ(position_in_beat(after[i], in), expected) << "note " << i;
                       EXPECT_EQ(after[i].pitch, before[i].pitch);
                     }
                   }});
  // 0.292 and 0.792 beat are 112.1 and 304.1 ticks at 384. In steps of 1/24 beat, 16 ticks each,
  // these are 7 and 19, so snapping has nothing to move.
  table.push_back({"light sixteenth swing at 58.3 percent survives the snap", "groove_humanize",
                   "0.292 and 0.792 (58.3%, \"light\")",
                   [] { return load_clip("lilypond-waltz-jig-drums.mid", {3}, 4); },
                   [](const Json& in) { return offbeat_hats(in, 0.292); },
                   [](const Json& in, const EditorResult& out) {
                     // 7 of the 12 steps of a sixteenth pair: 112 and 304 ticks at 384.
                     EXPECT_EQ(offbeat_hat_positions(in, out), (std::set<long long>{112, 304}));
                   }});
  table.push_back({"54 percent sixteenth swing is snapped back to straight, as the skill warns",
                   "groove_humanize", "54% snaps back to straight (50%)",
                   [] { return load_clip("lilypond-waltz-jig-drums.mid", {3}, 4); },
                   [](const Json& in) { return offbeat_hats(in, 0.27); },
                   [](const Json& in, const EditorResult& out) {
                     // 0.27 beat is 6.48 steps of 1/24 beat and goes to 6, which is 96 ticks, the
                     // straight sixteenth. Likewise 0.77 goes to 18 steps or 288 ticks, so the
                     // swing is gone.
                     EXPECT_EQ(offbeat_hat_positions(in, out), (std::set<long long>{96, 288}));
                   }});
  table.push_back({"under the humanize policy any swing is kept exactly", "groove_humanize",
                   "under the \"humanize\" policy your timing is kept exactly as written",
                   [] { return load_clip("lilypond-waltz-jig-drums.mid", {3}, 4); },
                   [](const Json& in) { return offbeat_hats(in, 0.27); },
                   [](const Json& in, const EditorResult& out) {
                     // The same 0.27 as in the row before, but now merely rounded to ticks: 103.68
                     // becomes 104 and 295.68 becomes 296. Only the policy differs between the two
                     // rows.
                     EXPECT_EQ(offbeat_hat_positions(in, out), (std::set<long long>{104, 296}));
                   },
                   midi::QuantizePolicy::humanize});
  table.push_back({"a laid-back snare moves one 1/24-beat step and the kick stays", "groove_humanize",
                   "a note that would cross the clip end stays where it was",
                   [] { return load_clip("lilypond-waltz-jig-drums.mid", {3}, 8); },
                   [](const Json& in) {
                     Answer answer{unchanged_tracks(in), "Snare laid back by 1/24 beat."};
                     // A snare that would then cross the clip end stays where it was.
                     const double end = static_cast<double>(clip_bars(in) * bpb(in));
                     // The length is added in the test because the note's end decides, not its
                     // start. Moving a snare that ends on the last bar line would make the clip a
                     // bar longer and fail the length check.
                     for (Written& note : answer.tracks[0].notes)
                       if (note.pitch == 38 && note.start + 0.042 + note.duration <= end) note.start += 0.042;
                     return answer;
                   },
                   [](const Json& in, const EditorResult& out) {
                     const auto snares_in = with_pitch(notes_of(in, 0), {38});
                     const auto snares_out = with_pitch(notes_of(out.midi_output_payload, 0), {38});
                     ASSERT_EQ(snares_out.size(), snares_in.size());
                     const long long end = clip_bars(in) * bar_ticks(in);
                     std::size_t moved = 0;
                     for (std::size_t i = 0; i < snares_in.size(); ++i) {
                       // The same rule as in the answer, now in ticks: 1/24 beat is 16 ticks at
                       // 384, which 0.042 beat rounds to. Both sides have to agree on which snares
                       // stay.
                       const bool stays = snares_in[i].start + snares_in[i].duration + tpb(in) / 24 > end;
                       moved += stays ? 0 : 1;
                       EXPECT_EQ(snares_out[i].start, snares_in[i].start + (stays ? 0 : tpb(in) / 24));
                     }
                     // Without this the row would also pass if each snare happened to be held back
                     // at the clip end.
                     EXPECT_GT(moved, 0u);
                     EXPECT_EQ(with_pitch(notes_of(out.midi_output_payload, 0), {36}),
                               with_pitch(notes_of(in, 0), {36}));
                   }});
  table.push_back({"humanized velocities reach the file while the timing stays", "groove_humanize",
                   "Only velocity is never snapped", [] { return load_clip("music21-test19.mid", {1}); },
                   [](const Json& in) {
                     Answer answer{{{"melody", written(in, 0)}}, "Humanized velocities, timing untouched."};
                     // No two neighbours in this cycle are equal, nor are its last and first
                     // values, so notes of equal velocity come out different from the one before,
                     // also where the cycle restarts after eight.
                     const int shape[] = {6, -4, 9, -7, 3, -9, 5, -2};
                     for (std::size_t i = 0; i < answer.tracks[0].notes.size(); ++i)
                       answer.tracks[0].notes[i].velocity += shape[i % 8];
                     return answer;
                   },
                   [](const Json& in, const EditorResult& out) {
                     const auto before = notes_of(in, 0), after = notes_of(out.midi_output_payload, 0);
                     ASSERT_EQ(after.size(), before.size());
                     for (std::size_t i = 0; i < before.size(); ++i) {
                       // Start and length must match exactly, as the answer didn't touch them;
                       // notes can be paired by index for the same reason.
                       EXPECT_EQ(after[i].start, before[i].start);
                       EXPECT_EQ(after[i].duration, before[i].duration);
                       if (i > 0) {
                         EXPECT_NE(after[i].velocity, after[i - 1].velocity);
                       }
                     }
                   }});

  table.push_back({"a crescendo reaches its end target on the last note without clamping", "groove_humanize",
                   "v = start + (end - start) * (t - t0) / (t1 - t0)",
                   [] { return load_clip("music21-test19.mid", {1}); },
                   [](const Json& in) {
                     Answer answer{{{"melody", written(in, 0)}}, "Crescendo from 60 to 110 across the clip."};
                     auto& notes = answer.tracks[0].notes;
                     // Progress is measured in time and not by note number, so a run of short
                     // notes doesn't rush the crescendo. The first and last start must differ, or
                     // the formula would divide by zero.
                     const double t0 = notes.front().start, t1 = notes.back().start;
                     for (Written& note : notes)
                       note.velocity = static_cast<int>(std::lround(60 + 50 * (note.start - t0) / (t1 - t0)));
                     return answer;
                   },
                   [](const Json& in, const EditorResult& out) {
                     const auto notes = notes_of(out.midi_output_payload, 0);
                     ASSERT_EQ(notes.size(), notes_of(in, 0).size());
                     // The ends are exact because the fraction is 0 on the first start and 1 on
                     // the last, giving 60 and 60 + 50 = 110.
                     EXPECT_EQ(notes.front().velocity, 60);
                     EXPECT_EQ(notes.back().velocity, 110);
                     const long long middle = (notes.front().start + notes.back().start) / 2;
                     for (std::size_t i = 1; i < notes.size(); ++i) {
                       EXPECT_GE(notes[i].velocity, notes[i - 1].velocity) << "note " << i;
                       EXPECT_LT(notes[i].velocity, 127) << "clamped before the end";
                       // Finds the pair of notes around the halfway time, where the formula gives
                       // 60 + 25 = 85. The margin of 6 allows for a note that starts some way
                       // after the middle.
                       if (notes[i - 1].start <= middle && notes[i].start >= middle) {
                         EXPECT_NEAR(notes[i].velocity, 85, 6) << "halfway in time is halfway up";
                       }
                     }
                   }});

  // Quantize and timing changes.
  table.push_back({"a played jig quantized with no grid named lands on sixteenths, dotted rhythm kept",
                   "quantize_timing",
                   "1/8 when no two different starts are closer than about 0.375 beat; otherwise 1/16",
                   [] { return load_clip("abc2midi-coleraine.mid", {1}, 8); },
                   [](const Json& in) {
                     Answer answer{{{"melody", written(in, 0)}}, "Starts quantized to 1/16 at 100%."};
                     // Times 4, rounded, divided by 4 puts a start on the nearest sixteenth: 1.3
                     // becomes 5.2, then 5, then 1.25. Lengths are left alone.
                     for (Written& note : answer.tracks[0].notes)
                       note.start = std::round(note.start * 4) / 4;
                     return answer;
                   },
                   [](const Json& in, const EditorResult& out) {
                     const auto before = notes_of(in, 0), after = notes_of(out.midi_output_payload, 0);
                     ASSERT_EQ(after.size(), before.size());
                     for (std::size_t i = 0; i < after.size(); ++i) {
                       EXPECT_EQ(after[i].start % 120, 0) << after[i].start;
                       // A sixteenth is 120 ticks here, so rounding to the nearest one can move a
                       // note by 60 at most. More would mean it went to the wrong step.
                       EXPECT_LE(std::abs(after[i].start - before[i].start), 60);
                     }
                   }});
  table.push_back(
      {"808 glide overlaps survive the snap", "bassline",
       "the first note overlaps the next by 0.042-0.125 beat (20-60 ticks at 480)",
       [] { return load_clip("music21-test10.mid", {0}); },
       [](const Json& in) {
         Answer answer{{{"808", {}}}, "808 on F1 with octave slides."};
         const auto source = written(in, 0);
         for (std::size_t i = 0; i < source.size(); ++i) {
           // The last note gets exactly one beat; with the overlap it would ring past the clip end
           // and add a bar.
           const bool last = i + 1 == source.size();
           answer.tracks[0].notes.push_back({i % 2 == 0 ? 29 : 41, source[i].start, last ? 1.0 : 1.083, 105});
         }
         return answer;
       },
       [](const Json&, const EditorResult& out) {
         const auto notes = notes_of(out.midi_output_payload, 0);
         // 1.083 beats are 520 ticks at 480, and the source notes start one beat apart, so each
         // overlap should be 520 - 480 = 40. The loop stops one short because the last note has no
         // successor.
         for (std::size_t i = 0; i + 1 < notes.size(); ++i)
           EXPECT_EQ(notes[i].start + notes[i].duration - notes[i + 1].start, 40) << "note " << i;
       }});
  table.push_back({"a shift by one bar wraps at the loop end", "quantize_timing",
                   "a note pushed past the clip end wraps to its start",
                   [] { return load_clip("music21-test19.mid", {1}); },
                   [](const Json& in) {
                     Answer answer{{{"melody", {}}}, "Shifted one bar later; the last bar wraps to bar 1."};
                     const double length = static_cast<double>(clip_bars(in) * bpb(in));
                     // Walks a fresh copy of the notes, so the start can be changed freely before
                     // the note is added to the answer.
                     for (Written note : written(in, 0)) {
                       note.start += bpb(in);
                       // In a clip of 16 beats a note at 13 moves to 17 and comes back at 1.
                       // Exactly 16 wraps to 0, hence the >= here.
                       if (note.start >= length) note.start -= length;
                       // Cuts a note that would now cross the end: at 15.5 with a length of 1 it
                       // keeps 0.5. The rest isn't carried to the start, so the number of notes
                       // doesn't change.
                       note.duration = std::min(note.duration, length - note.start);
                       answer.tracks[0].notes.push_back(note);
                     }
                     return answer;
                   },
                   [](const Json& in, const EditorResult& out) {
                     const auto before = notes_of(in, 0), after = notes_of(out.midi_output_payload, 0);
                     EXPECT_EQ(after.size(), before.size());
                     // A shift alone only makes the first note later. An earlier first note can
                     // come only from a note that wrapped.
                     EXPECT_LT(after.front().start, before.front().start) << "nothing wrapped";
                   }});

  // Drums.
  const auto trap_roll = [](double step) {
    // Captures `step` by value because the returned function is called after trap_roll has
    // finished; a reference would dangle.
    return [step](const Json& in) {
      const int bars = static_cast<int>(clip_bars(in));
      // Replaces the bass clip's notes with a new beat, so the clip only lends its length and
      // resolution.
      Answer answer{{{"drums", every_bar(in, bars, {{36, 0, 115}, {36, 2.5, 105}, {38, 2, 118}})}},
                    "Trap beat with a hat roll before the last snare."};
      for (int bar = 0; bar < bars; ++bar)
        for (int eighth = 0; eighth < 8; ++eighth) {
          const double at = bar * 4 + eighth * 0.5;
          // The fourth eighth of the last bar is beat 1.5, right before the snare on 2. The roll
          // takes the place of the plain hat there.
          if (bar == bars - 1 && eighth == 3) {
            // Rounding is needed because the steps are shortened thirds: 0.5 / 0.083 is 6.02 and
            // gives 6, 0.5 / 0.167 is 2.99 and gives 3. Cutting the fraction off would lose a hit
            // of the second roll. The velocities climb from 55 to 90, so there must be at least
            // two hits.
            const int count = static_cast<int>(std::lround(0.5 / step));
            for (int k = 0; k < count; ++k)
              answer.tracks[0].notes.push_back({42, at + k * step, step, 55 + 35 * k / (count - 1), 9});
          } else {
            answer.tracks[0].notes.push_back({42, at, 0.125, eighth % 2 == 0 ? 90 : 70, 9});
          }
        }
      return answer;
    };
  };
  const auto trap_check = [](long long spacing) {
    // Makes the check for one spacing in ticks, which must belong to the step given to trap_roll
    // in the same row: 0.083 with 40 and 0.167 with 80.
    return [spacing](const Json& in, const EditorResult& out) {
      const auto notes = notes_of(out.midi_output_payload, 0);
      for (const Note& note : notes) {
        EXPECT_TRUE(note.pitch == 36 || note.pitch == 38 || note.pitch == 42) << note.pitch;
        EXPECT_EQ(note.channel, 9);
      }
      for (const Note& snare : with_pitch(notes, {38}))
        EXPECT_EQ(position_in_bar(snare, in), 960);
      // Beat 1.5 of the last bar is 720 ticks into it, and the window of 240 ends just before the
      // snare at 960.
      const long long roll_start = (clip_bars(in) - 1) * bar_ticks(in) + 720;
      std::vector<long long> roll;
      for (const Note& hat : with_pitch(notes, {42}))
        if (hat.start >= roll_start && hat.start < roll_start + 240) roll.push_back(hat.start - roll_start);
      ASSERT_EQ(static_cast<long long>(roll.size()), 240 / spacing);
      // Positions must be exact multiples although the written beats drift: the sixth hit at 5 *
      // 0.083 is 199.2 ticks, and snapping puts it on 200.
      for (std::size_t k = 0; k < roll.size(); ++k)
        EXPECT_EQ(roll[k], static_cast<long long>(k) * spacing);
    };
  };
  table.push_back({"a trap hat roll in 1/32 triplets keeps its 40-tick spacing", "style_hiphop_trap",
                   "1/32 triplets (0.083 = 40)", [] { return load_clip("music21-test10.mid", {0}); },
                   trap_roll(0.083), trap_check(40)});
  table.push_back({"a trap hat roll in sixteenth triplets keeps its 80-tick spacing", "drums",
                   "sixteenth triplets (0.167 = 80)", [] { return load_clip("music21-test10.mid", {0}); },
                   trap_roll(0.167), trap_check(80)});
  table.push_back({"a 3/4 fill takes the bar's last beat, not the next downbeat", "variation_fills",
                   "Last-beat fill: four sixteenths at L, L + 0.25, L + 0.5, L + 0.75 beats into the bar",
                   [] { return load_clip("lilypond-waltz-jig-drums.mid", {3}, 4); },
                   [](const Json& in) {
                     Answer answer{unchanged_tracks(in), "Tom fill on the last beat of bar 4."};
                     // Beats count from 0, so the last beat of a 3/4 bar is 2. Taking it from the
                     // meter is the point of the row: beat 3 would be the next downbeat.
                     const double last_beat = bpb(in) - 1;
                     // For four waltz bars this is 3 * 3 + 2 = beat 11 of the clip's 12.
                     const double fill = static_cast<double>((clip_bars(in) - 1) * bpb(in)) + last_beat;
                     // Clears the hats from the fill's space; kick and snare stay, and the check
                     // demands that.
                     std::erase_if(answer.tracks[0].notes,
                                   [&](const Written& n) { return n.pitch == 42 && n.start >= fill; });
                     const int toms[] = {50, 48, 47, 45}, velocity[] = {80, 92, 104, 115};
                     for (int k = 0; k < 4; ++k)
                       answer.tracks[0].notes.push_back({toms[k], fill + k * 0.25, 0.25, velocity[k], 9});
                     return answer;
                   },
                   [](const Json& in, const EditorResult& out) {
                     const auto notes = notes_of(out.midi_output_payload, 0);
                     const auto toms = with_pitch(notes, {50, 48, 47, 45});
                     ASSERT_EQ(toms.size(), 4u);
                     // Beats 2, 2.25, 2.5 and 2.75 of the waltz's last bar at 384 ticks per beat.
                     const long long last_bar = 3 * 1152;
                     // Beat 2 is 768 ticks at 384 per beat, and each sixteenth adds 96. Pitches
                     // fall while velocities rise, so sorting by start has to give both in order.
                     const long long expected[] = {768, 864, 960, 1056};
                     for (std::size_t k = 0; k < 4; ++k) {
                       EXPECT_EQ(toms[k].start, last_bar + expected[k]);
                       EXPECT_LE(toms[k].start + toms[k].duration, last_bar + 1152)
                           << "into the next downbeat";
                       if (k > 0) {
                         EXPECT_GT(toms[k].velocity, toms[k - 1].velocity);
                       }
                     }
                     EXPECT_EQ(bar_ticks(in), 1152);
                     for (const Note& hat : with_pitch(notes, {42}))
                       EXPECT_LT(hat.start, last_bar + 768);
                     expect_kept(with_pitch(notes_of(in, 0), {36, 38}), notes);
                   }});
  table.push_back({"dembow snares sit on steps 4 7 12 15 over a four-on-the-floor kick", "drums",
                   "Reggaeton / dembow (88-100): kick 1 5 9 13; snare or rim 4 7 12 15",
                   [] { return load_clip("music21-test10.mid", {0}); },
                   [](const Json& in) {
                     // A step number n lies at (n - 1) * 0.25 beat, so the snare steps 4, 7, 12
                     // and 15 become 0.75, 1.5, 2.75 and 3.5.
                     return Answer{{{"drums", every_bar(in, static_cast<int>(clip_bars(in)),
                                                        {{36, 0, 115},
                                                         {36, 1, 110},
                                                         {36, 2, 112},
                                                         {36, 3, 110},
                                                         {38, 0.75, 105},
                                                         {38, 1.5, 100},
                                                         {38, 2.75, 105},
                                                         {38, 3.5, 100}})}},
                                   "Dembow beat: kick on every beat, snare on 4 7 12 15."};
                   },
                   [](const Json& in, const EditorResult& out) {
                     // Whatever isn't a snare is put in the kick set, so a note left over from the
                     // bass clip would show up there as a wrong position if it lay off the beat.
                     std::set<long long> snare, kick;
                     for (const Note& n : notes_of(out.midi_output_payload, 0))
                       (n.pitch == 38 ? snare : kick).insert(position_in_bar(n, in));
                     EXPECT_EQ(snare, (std::set<long long>{360, 720, 1320, 1680}));
                     EXPECT_EQ(kick, (std::set<long long>{0, 480, 960, 1440}));
                   }});
  table.push_back({"a 3-2 son clave spans two bars against the per-bar tumbao at 180 bpm", "style_afro_latin",
                   "Son 3-2: bar 1 at 0, 1.5, 3; bar 2 at 1, 2",
                   [] {
                     // The clip is borrowed for its length and the tempo set by hand, because this
                     // check counts in milliseconds.
                     Json clip = load_clip("music21-test10.mid", {0});
                     clip["bpm"] = 180;
                     return clip;
                   },
                   [](const Json& in) {
                     const int bars = static_cast<int>(clip_bars(in));
                     // The pattern counts through both bars: beats 1 and 2 of the second bar are
                     // written as 5 and 6.
                     const std::vector<Written> clave = {{75, 0, 0.25, 100, 9},
                                                         {75, 1.5, 0.25, 95, 9},
                                                         {75, 3, 0.25, 95, 9},
                                                         {75, 5, 0.25, 100, 9},
                                                         {75, 6, 0.25, 95, 9}};
                     AnswerTrack bass{"bass", {}};
                     for (int bar = 0; bar < bars; ++bar) {
                       const double at = bar * 4.0;
                       // The bass plays on 1.5 and 3, and the second note holds over the bar line,
                       // so nothing new starts on beat 1. In the last bar it is cut to one beat,
                       // since holding on would lengthen the clip.
                       bass.notes.push_back({48, at + 1.5, 1.5, 100});
                       bass.notes.push_back({41, at + 3, bar + 1 == bars ? 1.0 : 1.5, 105});
                     }
                     // The clave is a two-bar segment repeated bars / 2 times, so the clip needs
                     // an even number of bars. Bass and conga are flat notes, which shows that the
                     // two forms can stand on separate tracks of one answer.
                     return Answer{{{"clave", {}, Json::array({segment(1, 2, bars / 2, clave)})},
                                    bass,
                                    {"conga", every_bar(in, bars, {{63, 3, 100}, {63, 3.5, 95}})}},
                                   "3-2 son clave over two bars, tumbao bass and conga."};
                   },
                   [](const Json& in, const EditorResult& out) {
                     const auto clave = notes_of(out.midi_output_payload, 0);
                     const auto bass = notes_of(out.midi_output_payload, 1);
                     const auto conga = notes_of(out.midi_output_payload, 2);
                     // At 180 bpm a beat lasts 333 ms and the clave's cycle two bars, 2667 ms.
                     std::set<long long> cycle;
                     // The remainder by two bars folds the repeats together. At 180 bpm the beats
                     // 0, 1.5, 3, 5 and 6 fall at 0, 500, 1000, 1667 and 2000 ms.
                     for (const Note& n : clave)
                       cycle.insert(std::lround(milliseconds(n.start % (2 * bar_ticks(in)), in)));
                     EXPECT_EQ(cycle, (std::set<long long>{0, 500, 1000, 1667, 2000}));
                     // Counts the repeats too, which the folded set can't show: five strokes per
                     // two bars make 10 in a four-bar clip.
                     EXPECT_EQ(static_cast<long long>(clave.size()), 5 * clip_bars(in) / 2);
                     EXPECT_EQ(static_cast<long long>(bass.size()), 2 * clip_bars(in));
                     std::set<long long> strokes;
                     for (const Note& n : clave)
                       strokes.insert(n.start);
                     for (const Note& n : bass) {
                       EXPECT_NE(position_in_bar(n, in), 0) << "nothing new on beat 1";
                       const long long in_bar = std::lround(milliseconds(position_in_bar(n, in), in));
                       EXPECT_TRUE(in_bar == 500 || in_bar == 1000) << in_bar;
                       // On the clave's 3 side the bass meets its strokes; on the 2 side it never does.
                       const bool three_side = (n.start / bar_ticks(in)) % 2 == 0;
                       // The bass starts at 1.5 and 3 in each bar. The clave strikes both places
                       // in its first bar but beats 1 and 2 in its second, so a shared start
                       // should occur exactly in the even-numbered bars counted from 0.
                       EXPECT_EQ(strokes.count(n.start) == 1, three_side) << n.start;
                     }
                     for (const Note& n : conga)
                       EXPECT_TRUE(position_in_bar(n, in) == 1440 || position_in_bar(n, in) == 1680);
                   }});
  table.push_back(
      {"the reggae skank sits on beats 2 and 4 around the one drop", "style_afro_latin",
       "skank: short chords (0.25 beat) on beats 2 and 4 (steps 5 13), against the drop on 3",
       [] {
         Json clip = load_clip("music21-test10.mid", {0});
         clip["bpm"] = 72;
         return clip;
       },
       [](const Json& in) {
         const int bars = static_cast<int>(clip_bars(in));
         AnswerTrack drums{"drums", every_bar(in, bars, {{36, 2, 110}, {37, 2, 100}})};
         // The hats need a second call because every_bar gives one length to the whole pattern,
         // and these are half as long as the drum hits.
         for (const Written& hat : every_bar(in, bars,
                                             {{42, 0, 80},
                                              {42, 0.667, 60},
                                              {42, 1, 80},
                                              {42, 1.667, 60},
                                              {42, 2, 85},
                                              {42, 2.667, 60},
                                              {42, 3, 80},
                                              {42, 3.667, 60}},
                                             0.125))
           drums.notes.push_back(hat);
         // Channel 0 is passed here because the default of every_bar is the drum channel, while
         // the skank is a pitched A minor chord.
         AnswerTrack skank{
             "skank",
             every_bar(in, bars,
                       {{57, 1, 90}, {60, 1, 90}, {64, 1, 95}, {57, 3, 88}, {60, 3, 88}, {64, 3, 93}}, 0.25,
                       0)};
         return Answer{{drums, skank}, "One drop on beat 3, A minor skank on 2 and 4."};
       },
       [](const Json& in, const EditorResult& out) {
         std::set<long long> drops;
         for (const Note& n : with_pitch(notes_of(out.midi_output_payload, 0), {36}))
           drops.insert(position_in_bar(n, in));
         EXPECT_EQ(drops, (std::set<long long>{960}));
         // Counts the voices at each place in the bar over the whole clip, so three voices in four
         // bars make 12. Fewer would mean that a chord was dropped or broken up.
         std::map<long long, int> chords;
         for (const Note& n : notes_of(out.midi_output_payload, 1)) {
           ++chords[position_in_bar(n, in)];
           EXPECT_EQ(n.duration, 120);
         }
         ASSERT_EQ(chords.size(), 2u);
         for (const auto& [at, voices] : chords) {
           EXPECT_EQ(voices, 3 * clip_bars(in));
           // Beats 1 and 3 counted from 0 lie at 480 and 1440, each 480 away from the drop at 960.
           EXPECT_EQ(std::llabs(at - 960), 480) << "a beat either side of the drop";
         }
       }});
  table.push_back({"a swung jazz ride keeps its 0.667 offbeats", "style_band_pop_jazz",
                   "ride 51 on 1, 2, 2-swung, 3, 4, 4-swung (beats 0, 1, 1.667, 2, 3, 3.667)",
                   [] { return load_clip("music21-test10.mid", {0}); },
                   [](const Json& in) {
                     return Answer{{{"drums", every_bar(in, static_cast<int>(clip_bars(in)),
                                                        {{51, 0, 85},
                                                         {51, 1, 90},
                                                         {51, 1.667, 70},
                                                         {51, 2, 85},
                                                         {51, 3, 90},
                                                         {51, 3.667, 70},
                                                         {44, 1, 70},
                                                         {44, 3, 70}},
                                                        0.333)}},
                                   "Swung ride with pedal hat on 2 and 4."};
                   },
                   [](const Json& in, const EditorResult& out) {
                     std::set<long long> ride;
                     for (const Note& n : with_pitch(notes_of(out.midi_output_payload, 0), {51}))
                       ride.insert(position_in_bar(n, in));
                     // The swung offbeats 1.667 and 3.667 are 800.2 and 1760.2 ticks at 480 and
                     // must land on 800 and 1760, not on the straight 720 and 1680.
                     EXPECT_EQ(ride, (std::set<long long>{0, 480, 800, 960, 1440, 1760}));
                   }});

  // Bass.
  // The same offbeat bass in both note contracts: beats in tuples, ticks in dicts.
  for (const NoteFormat format : {NoteFormat::named_tuples, NoteFormat::objects})
    table.push_back({std::string("a house bass sits on the offbeats between the kicks, as ") +
                         std::string(note_format_name(format)),
                     "bassline", "offbeat bass on the \"and\" of each beat",
                     [] { return load_clip("music21-test10.mid", {0}); },
                     [](const Json& in) {
                       Answer answer{{{"bass", {}}}, "Offbeat house bass on F2."};
                       // Written in beats for both contracts; answer_text turns them into ticks
                       // for the object form, so one check serves both.
                       for (int beat = 0; beat < clip_bars(in) * 4; ++beat)
                         answer.tracks[0].notes.push_back({41, beat + 0.5, 0.417, 100});
                       return answer;
                     },
                     [](const Json& in, const EditorResult& out) {
                       const auto notes = notes_of(out.midi_output_payload, 0);
                       EXPECT_EQ(static_cast<long long>(notes.size()), clip_bars(in) * 4);
                       // Half a beat is 240 ticks and 0.417 beat is 200. The note ends 40 ticks
                       // before the next kick.
                       for (const Note& n : notes) {
                         EXPECT_EQ(position_in_beat(n, in), 240);
                         EXPECT_EQ(n.duration, 200);
                       }
                     },
                     midi::QuantizePolicy::snap_to_grid, true, format});
  table.push_back({"the bass keeps a note on every beat-one kick after a pickup is added", "bassline",
                   "put a bass note on every kick that falls on beat 1 or a chord change",
                   [] {
                     // After loading, the bass is track 0 and the drums are track 1, and answer
                     // and check both use these numbers.
                     return load_clip("lilypond-waltz-jig-drums.mid", {2, 3}, 8);
                   },
                   [](const Json& in) {
                     Answer answer{unchanged_tracks(in), "Chromatic pickup into bar 5."};
                     // Half a beat before bar 5, which in 3/4 starts at beat 12, so the pickup
                     // lies at 11.5.
                     const double pickup = 4 * bpb(in) - 0.5;
                     // Clears just the half beat the pickup needs. A note on 12 itself is outside
                     // the range, so the downbeat the rule cares about is kept.
                     std::erase_if(answer.tracks[0].notes, [&](const Written& n) {
                       return n.start >= pickup && n.start < pickup + 0.5;
                     });
                     answer.tracks[0].notes.push_back({42, pickup, 0.5, 80, 1});
                     return answer;
                   },
                   [](const Json& in, const EditorResult& out) {
                     // Only starts are collected, since locking to the kick is a matter of when a
                     // note begins; its pitch and length don't count.
                     std::set<long long> bass_starts;
                     for (const Note& n : notes_of(out.midi_output_payload, 0))
                       bass_starts.insert(n.start);
                     const auto kicks = with_pitch(notes_of(out.midi_output_payload, 1), {36});
                     std::size_t locked = 0;
                     for (const Note& kick : kicks) {
                       if (bass_starts.count(kick.start)) ++locked;
                       if (position_in_bar(kick, in) == 0) {
                         EXPECT_TRUE(bass_starts.count(kick.start)) << kick.start;
                       }
                     }
                     // Kicks on beat 1 must each have a bass note, while for the rest it is enough
                     // that at least half the kicks are met. Doubling the count avoids a fraction.
                     EXPECT_GE(2 * locked, kicks.size());
                   }});
  table.push_back(
      {"an explicit +9 is followed exactly, not turned into -3", "transpose_reharmonize",
       "An explicit interval is followed exactly",
       [] { return load_clip("lilypond-waltz-jig-drums.mid", {2}, 8); },
       [](const Json& in) {
         Answer answer{{{"bass", written(in, 0)}}, "Up a major sixth (+9); bass now above its usual lane."};
         // The pitches aren't brought back into a usual bass range, since the user named the
         // interval; -3 would reach the same note names an octave lower.
         for (Written& note : answer.tracks[0].notes)
           note.pitch += 9;
         return answer;
       },
       [](const Json& in, const EditorResult& out) {
         const auto before = notes_of(in, 0), after = notes_of(out.midi_output_payload, 0);
         ASSERT_EQ(after.size(), before.size());
         for (std::size_t i = 0; i < before.size(); ++i) {
           EXPECT_EQ(after[i].pitch, before[i].pitch + 9);
           EXPECT_EQ(after[i].start, before[i].start);
         }
       }});

  // Melody, harmony and transforms.
  table.push_back({"a harmony in thirds added in place keeps every original note", "melodies",
                   "every original note stays exactly as it was",
                   [] { return load_clip("jazz-test-c-major-scale.mid", {0}); },
                   [](const Json& in) {
                     Answer answer{{{"scale", written(in, 0)}}, "Added a diatonic third below each note."};
                     // Each tone of the scale with the one two steps lower, so the distance is 3
                     // or 4 semitones: 62 goes to 59 and 64 to 60. Looking up a pitch that isn't
                     // listed throws, so the table must cover the clip.
                     const std::map<int, int> third_below = {{60, 57}, {62, 59}, {64, 60}, {65, 62},
                                                             {67, 64}, {69, 65}, {71, 67}, {72, 69}};
                     // Reads the notes again from the input, because adding to the list being
                     // walked could move its storage.
                     for (const Written& note : written(in, 0))
                       answer.tracks[0].notes.push_back(
                           {third_below.at(note.pitch), note.start, note.duration, note.velocity - 15});
                     return answer;
                   },
                   [](const Json& in, const EditorResult& out) {
                     const auto after = notes_of(out.midi_output_payload, 0);
                     expect_kept(notes_of(in, 0), after);
                     EXPECT_EQ(after.size(), 2 * notes_of(in, 0).size());
                     for (const Note& n : after)
                       EXPECT_TRUE(C_MAJOR.count(n.pitch % 12)) << n.pitch;
                   }});
  table.push_back({"a counter-melody on a new track holds only the new line", "melodic_transforms",
                   "a track_creation_request, and midi_json holds only the new line",
                   [] { return load_clip("jazz-test-c-major-scale.mid", {0}); },
                   [](const Json&) {
                     // The input isn't used: the answer carries just the four half notes of the
                     // new line, and the creation request says they belong on a track of their
                     // own.
                     return Answer{
                         {{"counter", {{64, 0, 2, 80}, {65, 2, 2, 80}, {67, 4, 2, 80}, {64, 6, 2, 80}}}},
                         "Counter-melody in half notes for a new track.",
                         Json{{"requested", true},
                              {"track_name", "Counter melody"},
                              {"reason", "The user asked for a counter-melody on its own track."},
                              {"role", "keys"},
                              {"sound", nullptr}}};
                   },
                   [](const Json& in, const EditorResult& out) {
                     ASSERT_TRUE(out.track_creation_request.has_value());
                     EXPECT_EQ((*out.track_creation_request)["role"], "keys");
                     const auto original = notes_of(in, 0);
                     // Copying the source into the new track would double it there, so not one of
                     // the original notes may appear in the result.
                     for (const Note& n : notes_of(out.midi_output_payload, 0))
                       EXPECT_TRUE(std::find(original.begin(), original.end(), n) == original.end());
                   }});
  table.push_back({"a diatonic inversion stays in the key with the rhythm unchanged", "melodic_transforms",
                   "then move each note to the nearest key tone (diatonic inversion)",
                   [] { return load_clip("jazz-test-c-major-scale.mid", {0}); },
                   [](const Json& in) {
                     Answer answer{{{"scale", written(in, 0)}}, "Inverted diatonically around C4 (60)."};
                     // An exact mirror around 60 is 120 - pitch, moved to a key tone where it
                     // falls outside. 62 gives 58 and becomes 59; 69 gives 51 and becomes 52; 65
                     // gives 55, which is already in C major.
                     const std::map<int, int> mirror = {{60, 60}, {62, 59}, {64, 57}, {65, 55},
                                                        {67, 53}, {69, 52}, {71, 50}, {72, 48}};
                     for (Written& note : answer.tracks[0].notes)
                       note.pitch = mirror.at(note.pitch);
                     return answer;
                   },
                   [](const Json& in, const EditorResult& out) {
                     const auto before = notes_of(in, 0), after = notes_of(out.midi_output_payload, 0);
                     ASSERT_EQ(after.size(), before.size());
                     for (std::size_t i = 0; i < before.size(); ++i) {
                       EXPECT_EQ(after[i].start, before[i].start);
                       EXPECT_TRUE(C_MAJOR.count(after[i].pitch % 12)) << after[i].pitch;
                       if (i > 0) {
                         // The source scale rises, so its inversion has to fall on each note. Two
                         // notes moved to the same key tone would fail here.
                         EXPECT_LT(after[i].pitch, after[i - 1].pitch);
                       }
                     }
                   }});
  table.push_back(
      {"an octave doubling adds a softer copy 12 above each note", "melodic_transforms",
       "add each note again at +12 (or -12), same start, duration and channel",
       [] { return load_clip("music21-test19.mid", {1}); },
       [](const Json& in) {
         Answer answer{{{"melody", written(in, 0)}}, "Doubled the melody an octave up."};
         for (const Written& note : written(in, 0))
           answer.tracks[0].notes.push_back({note.pitch + 12, note.start, note.duration, note.velocity - 15});
         return answer;
       },
       [](const Json& in, const EditorResult& out) {
         const auto after = notes_of(out.midi_output_payload, 0);
         expect_kept(notes_of(in, 0), after);
         for (const Note& n : notes_of(in, 0)) {
           // Built field by field in the order start, duration, pitch, velocity, channel. The
           // search then proves at once that the copy differs in pitch and velocity and in nothing
           // else.
           const Note doubled{n.start, n.duration, n.pitch + 12, n.velocity - 15, n.channel};
           EXPECT_TRUE(std::find(after.begin(), after.end(), doubled) != after.end()) << n.start;
         }
       }});
  table.push_back({"three over four against the scale survives the snap at 96 ticks per beat",
                   "meter_polyrhythm", "three evenly spaced notes at 0, 1.333, 2.667 beats",
                   [] { return load_clip("jazz-test-c-major-scale.mid", {0}); },
                   [](const Json& in) {
                     Answer answer{{{"scale", written(in, 0)}}, "Added a three-over-four pulse on C3."};
                     // C3 is 48, below the scale's lowest note of 60, so the check can pick out
                     // the pulse by pitch alone.
                     for (int bar = 0; bar < clip_bars(in); ++bar)
                       for (const double at : {0.0, 1.333, 2.667})
                         answer.tracks[0].notes.push_back({48, bar * 4 + at, 0.333, 80});
                     return answer;
                   },
                   [](const Json& in, const EditorResult& out) {
                     expect_kept(notes_of(in, 0), notes_of(out.midi_output_payload, 0));
                     std::set<long long> pulse;
                     for (const Note& n : with_pitch(notes_of(out.midi_output_payload, 0), {48}))
                       pulse.insert(position_in_bar(n, in));
                     // At 96 ticks per beat 1.333 and 2.667 beats are 127.97 and 256.03 ticks.
                     // They land exactly on 128 and 256, a third and two thirds of a 384-tick bar.
                     EXPECT_EQ(pulse, (std::set<long long>{0, 128, 256}));
                   }});
  table.push_back({"a 12/8 shuffle written as 4/4 triplets keeps 0 and 0.667", "meter_polyrhythm",
                   "shuffle playing 0 and 0.667 (66.7% swing)",
                   [] { return load_clip("music21-test10.mid", {0}); },
                   [](const Json& in) {
                     Answer answer{{{"bass", {}}}, "Shuffle feel: each beat split long-short in triplets."};
                     // Each beat is split into 0.667 and 0.333, which add up to 1, so the short
                     // note ends where the next long one starts.
                     for (const Written& note : written(in, 0)) {
                       answer.tracks[0].notes.push_back({note.pitch, note.start, 0.667, 100});
                       answer.tracks[0].notes.push_back({note.pitch, note.start + 0.667, 0.333, 80});
                     }
                     return answer;
                   },
                   [](const Json& in, const EditorResult& out) {
                     std::set<long long> positions;
                     for (const Note& n : notes_of(out.midi_output_payload, 0))
                       positions.insert(position_in_beat(n, in));
                     EXPECT_EQ(positions, (std::set<long long>{0, 320}));
                   }});
  table.push_back({"power chords stack root, fifth and octave in parallel", "style_band_pop_jazz",
                   "power chords (root, 5th, octave: 40-64, no thirds, parallel motion is normal)",
                   [] { return load_clip("music21-test10.mid", {0}); },
                   [](const Json& in) {
                     Answer answer{{{"guitar", {}}}, "F5 power chords on every beat."};
                     // Root, fifth and octave are 0, 7 and 12 semitones, so on 41 the chord is 41,
                     // 48, 53. Three notes share a start and a length, and sorting then brings
                     // them out from low to high.
                     for (const Written& note : written(in, 0))
                       for (const int interval : {0, 7, 12})
                         answer.tracks[0].notes.push_back({41 + interval, note.start, note.duration, 100});
                     return answer;
                   },
                   [](const Json& in, const EditorResult& out) {
                     std::map<long long, std::vector<int>> chords;
                     for (const Note& n : notes_of(out.midi_output_payload, 0))
                       chords[n.start].push_back(n.pitch);
                     // One chord per source note: a voice that moved off its beat would open a
                     // chord of its own and raise the count.
                     EXPECT_EQ(chords.size(), notes_of(in, 0).size());
                     for (const auto& [start, pitches] : chords)
                       EXPECT_EQ(pitches, (std::vector<int>{41, 48, 53}));
                   }});

  table.push_back(
      {"a sixteenth arp with an 80-tick gate keeps its gate through the snap", "arpeggiate",
       "at starts 0, 120, ..., 1800, each 80 ticks", [] { return load_clip("music21-test10.mid", {0}); },
       [](const Json& in) {
         Answer answer{{{"arp", {}}}, "C major arpeggio, 1/16 up over two octaves."};
         // Six tones don't divide 16 steps, so the index is taken modulo 16 first and the arpeggio
         // starts again on 60 in each bar; step 15 gets index 3 and step 16 index 0.
         const int cycle[] = {60, 64, 67, 72, 76, 79};
         for (int step = 0; step < clip_bars(in) * 16; ++step)
           answer.tracks[0].notes.push_back({cycle[step % 16 % 6], step * 0.25, 0.167, step % 4 ? 80 : 100});
         return answer;
       },
       [](const Json&, const EditorResult& out) {
         for (const Note& n : notes_of(out.midi_output_payload, 0)) {
           EXPECT_EQ(n.start % 120, 0);
           // The gate of 0.167 beat is 80.2 ticks. It must end up as 80 and not be stretched to
           // the 120 of the step.
           EXPECT_EQ(n.duration, 80);
         }
       }});
  table.push_back({"a guitar strum spreads each chord over at most 60 ms at 90 bpm", "harmony_chords",
                   "two strings per step, 0, 0, 20, 20, 40, 40 ticks at 480", [] { return chord_clip(90); },
                   [](const Json&) {
                     // One shape per bar, low string first, with five or six strings. The order
                     // matters, as the place in the list decides when a string sounds.
                     const std::vector<std::vector<int>> shapes = {{48, 52, 55, 60, 64, 67},
                                                                   {43, 47, 50, 55, 59, 67},
                                                                   {45, 52, 57, 60, 64},
                                                                   {41, 48, 53, 57, 60, 65}};
                     Answer answer{{{"guitar", {}}}, "Half-note down strums, low string first."};
                     for (std::size_t bar = 0; bar < shapes.size(); ++bar)
                       for (const double beat : {0.0, 2.0}) {
                         const double strum = static_cast<double>(bar) * 4 + beat;
                         for (std::size_t string = 0; string < shapes[bar].size(); ++string) {
                           // Integer division pairs the strings: 0 and 1 start together, 2 and 3
                           // after 0.042 beat, 4 and 5 after 0.084, which is 0, 20 and 40 ticks.
                           // The length is shortened by the same offset, so the strings stop
                           // together at the next strum.
                           const double offset = static_cast<double>(string / 2) * 0.042;
                           answer.tracks[0].notes.push_back({shapes[bar][string], strum + offset, 2 - offset,
                                                             90 - 2 * static_cast<int>(string)});
                         }
                       }
                     return answer;
                   },
                   [](const Json& in, const EditorResult& out) {
                     std::map<long long, std::vector<Note>> strums;
                     // A strum comes every two beats, 960 ticks. Dividing and multiplying by 960
                     // takes each note back to its strum, so a string 40 ticks late is still
                     // grouped with the first.
                     for (const Note& n : notes_of(out.midi_output_payload, 0))
                       strums[n.start / 960 * 960].push_back(n);
                     ASSERT_EQ(strums.size(), 8u);
                     for (const auto& [at, strings] : strums) {
                       SCOPED_TRACE(at);
                       // Starts from the far end of the strum's span so that the first string
                       // lowers it.
                       long long first = at + 960, last = 0;
                       for (const Note& n : strings) {
                         first = std::min(first, n.start);
                         last = std::max(last, n.start);
                         EXPECT_LE(n.start + n.duration, at + 960) << "rings into the next strum";
                       }
                       EXPECT_GT(last, first) << "a block chord, not a strum";
                       // The last string comes 40 ticks after the first, 55.6 ms at 90 bpm. A
                       // third step of 20 ticks would make 83 ms and break the limit.
                       EXPECT_LE(milliseconds(last - first, in), 60.0);
                       const auto lowest =
                           std::min_element(strings.begin(), strings.end(),
                                            [](const Note& a, const Note& b) { return a.pitch < b.pitch; });
                       EXPECT_EQ(lowest->start, first) << "a downstroke starts on the low string";
                     }
                   }});
  table.push_back(
      {"an arpeggio of chords released early still fills every bar", "arpeggiate",
       "Steps = (next start - S) / step", [] { return chord_clip(120); },
       [](const Json& in) {
         Answer answer{{{"arp", {}}}, "1/16 up arpeggio over two octaves, to each next chord."};
         const auto chords = notes_of(in, 0);
         const long long end = clip_bars(in) * bar_ticks(in);
         // There is no step in the loop head: i jumps to j, the first note of the next chord, at
         // the end of the body.
         for (std::size_t i = 0; i < chords.size();) {
           std::vector<int> tones;
           std::size_t j = i;
           // Collects the chord's tones by their equal start, which works because the notes are
           // sorted and so stand side by side.
           for (; j < chords.size() && chords[j].start == chords[i].start; ++j)
             tones.push_back(chords[j].pitch);
           // Takes the next chord's start, or the clip end for the last one, and not this chord's
           // own end. Its 1880 ticks hold only 15 whole sixteenths, which would leave a hole at
           // the end of each bar.
           const long long next = j < chords.size() ? chords[j].start : end;
           // Walks a copy, because the upper octave is added to the same list inside the loop.
           for (const int tone : std::vector<int>(tones))
             tones.push_back(tone + 12);
           std::sort(tones.begin(), tones.end());
           // From one chord to the next there are 1920 / 120 = 16 steps. The first chord gives six
           // tones, 60 64 67 72 76 79, and the index wraps round them.
           const long long steps = (next - chords[i].start) / 120;
           for (long long k = 0; k < steps; ++k)
             answer.tracks[0].notes.push_back({tones[static_cast<std::size_t>(k) % tones.size()],
                                               beats(chords[i].start, in) + 0.25 * static_cast<double>(k),
                                               0.167, k % 4 == 0 ? 100 : 80});
           i = j;
         }
         return answer;
       },
       [](const Json& in, const EditorResult& out) {
         std::set<long long> sixteenths;
         for (long long k = 0; k < 16; ++k)
           sixteenths.insert(k * 120);
         std::map<long long, std::set<long long>> steps;
         for (const Note& n : notes_of(out.midi_output_payload, 0)) {
           const long long bar = n.start / bar_ticks(in);
           steps[bar].insert(position_in_bar(n, in));
           EXPECT_LE(n.start + n.duration, (bar + 1) * bar_ticks(in));
           // One chord per bar, so the bar number picks the chord; at() throws for a note beyond
           // the fourth bar instead of reading past the table.
           const auto& chord = POP_CHORDS.at(static_cast<std::size_t>(bar));
           EXPECT_TRUE(std::any_of(chord.begin(), chord.end(), [&](int p) { return p % 12 == n.pitch % 12; }))
               << "pitch " << n.pitch << " is not in the chord of bar " << bar + 1;
         }
         ASSERT_EQ(steps.size(), POP_CHORDS.size());
         // The full set of sixteen places is required in each bar, so a missing last step shows up
         // here.
         for (const auto& [bar, positions] : steps)
           EXPECT_EQ(positions, sixteenths) << "bar " << bar + 1;
       }});
  table.push_back({"a request the notes cannot carry returns the clip unchanged with a short reason",
                   "format_limits", "Return the input unchanged (same notes) with an edit_summary",
                   [] { return load_clip("music21-test19.mid", {1}); },
                   [](const Json& in) {
                     return Answer{{{"melody", written(in, 0)}},
                                   "MIDI notes can't carry pitch bend; draw it in the clip's envelope."};
                   },
                   [](const Json& in, const EditorResult& out) {
                     // Compares the whole sorted list, velocities and channels included: a refusal
                     // must not alter the clip in any way.
                     EXPECT_EQ(notes_of(out.midi_output_payload, 0), notes_of(in, 0));
                   }});

  // Clean-up of played and transcribed takes.
  table.push_back(
      {"a transcribed take cleaned up is back in the key with its errors gone", "cleanup_transcribed",
       "take the key whose scale (major, natural or harmonic minor, or a mode) holds the most of that weight",
       [] {
         // The scale is read from the clean clip, so the planted wrong note is sure to lie outside
         // the true key.
         const Json clean = load_clip("abc2midi-coleraine.mid", {1}, 8);
         return transcribed_take(clean, key_scale(notes_of(clean, 0)));
       },
       [](const Json& in) {
         // The key is read from the faulty take, since a model has nothing else to go by. The
         // clean clip serves only for making the take and checking the result.
         const std::set<int> scale = key_scale(notes_of(in, 0));
         return Answer{{{"melody", clean_up(in, scale)}},
                       "Removed a blip and a double trigger, merged a split, fixed two wrong notes."};
       },
       [](const Json& in, const EditorResult& out) {
         // The take before its faults: every note where it was played, but
         // the merged split note, whose new end the default policy snaps.
         const Json clean = load_clip("abc2midi-coleraine.mid", {1}, 8);
         const std::vector<Note> take = notes_of(in, 0);
         std::vector<Note> expected;
         for (Note note : notes_of(clean, 0)) {
           // A clean note whose start and length also occur in the take was left whole, and the
           // octave and wrong-pitch faults count as whole since only their pitch changed. The
           // split note has no such match, so its expected end is snapped and the length worked
           // out anew from its start.
           if (std::none_of(take.begin(), take.end(), [&](const Note& t) {
                 return t.start == note.start && t.duration == note.duration;
               }))
             note.duration =
                 midi::snap_tick(static_cast<double>(note.start + note.duration), tpb(clean)) - note.start;
           expected.push_back(note);
         }
         // One comparison covers the five faults: the two extra notes must be gone, both pitches
         // right again and the split note whole.
         EXPECT_EQ(notes_of(out.midi_output_payload, 0), expected);
         const std::set<int> scale = key_scale(notes_of(clean, 0));
         for (const Note& n : notes_of(out.midi_output_payload, 0))
           EXPECT_TRUE(scale.count(n.pitch % 12));
       }});
  table.push_back({"flams on a played drum track are evened out to one hit", "cleanup_transcribed",
                   "less than 0.083 beat apart and not part of an evenly spaced run become one",
                   [] {
                     Json take = load_clip("abc2midi-coleraine.mid", {4}, 8);
                     Json& notes = take["tracks"][0]["notes"];
                     // The size is read afresh on each pass, so an appended copy can itself be
                     // copied. That second copy lies 16 ticks after the original and still falls
                     // within 0.083 beat, 40 ticks at 480.
                     for (std::size_t i = 0; i < notes.size(); i += 5) {
                       // Taken by value, as adding to the array may move its storage and leave a
                       // reference hanging.
                       Json flam = notes[i];
                       flam["start"] = flam["start"].get<long long>() + 8;
                       flam["velocity"] = 60;
                       notes.push_back(flam);
                     }
                     return take;
                   },
                   [](const Json& in) {
                     Answer answer{{{"drums", {}}}, "Evened out the flams: one hit each."};
                     std::vector<Written> hits = written(in, 0);
                     for (const Written& hit : hits) {
                       // Compares each hit with those already accepted. Hits come in order of
                       // start, so the earliest of a group stays, with its own velocity, and the
                       // later ones are left out.
                       const bool flam =
                           std::any_of(answer.tracks[0].notes.begin(), answer.tracks[0].notes.end(),
                                       [&](const Written& k) {
                                         return k.pitch == hit.pitch && hit.start - k.start < 0.083;
                                       });
                       if (!flam) answer.tracks[0].notes.push_back(hit);
                     }
                     return answer;
                   },
                   [](const Json& in, const EditorResult& out) {
                     const auto notes = notes_of(out.midi_output_payload, 0);
                     // The cleaned track must have as many hits as the clip before the flams were
                     // added, so neither a flam nor a real hit may be miscounted.
                     EXPECT_EQ(notes.size(), notes_of(load_clip("abc2midi-coleraine.mid", {4}, 8), 0).size());
                     // Looks ahead only while the starts are closer than a twelfth of a beat,
                     // which the sorting makes possible. Different drums may sound together; the
                     // same one may not.
                     for (std::size_t i = 0; i < notes.size(); ++i)
                       for (std::size_t j = i + 1;
                            j < notes.size() && notes[j].start - notes[i].start < tpb(in) / 12; ++j)
                         EXPECT_NE(notes[i].pitch, notes[j].pitch) << notes[i].start;
                   }});

  table.push_back({"the clean-up keeps drum ghost notes and removes only the stray hit and the double kick",
                   "cleanup_transcribed", "Drums are exempt from the length test (every hit is short)",
                   [] { return drum_take(); },
                   [](const Json& in) {
                     return Answer{{{"drums", clean_up_drums(in)}},
                                   "Removed a stray hit and a double kick; ghost notes kept."};
                   },
                   [](const Json& in, const EditorResult& out) {
                     const auto notes = notes_of(out.midi_output_payload, 0);
                     // Each of the eight ghosts is looked up by pitch, velocity and exact start,
                     // so one that was merged with a louder snare or moved doesn't count.
                     for (long long bar = 0; bar < 4; ++bar)
                       for (const long long at : GHOSTS_IN_BAR)
                         EXPECT_TRUE(std::any_of(notes.begin(), notes.end(),
                                                 [&](const Note& n) {
                                                   return n.pitch == 38 && n.velocity == 30 &&
                                                          n.start == bar * bar_ticks(in) + at;
                                                 }))
                             << "ghost note lost in bar " << bar + 1;
                     // Exactly two hits may go, the stray one and the second kick. The tests below
                     // then show that it was those two.
                     EXPECT_EQ(notes.size(), notes_of(in, 0).size() - 2);
                     for (const Note& n : notes)
                       EXPECT_GE(n.velocity, 20) << "the stray hit stayed";
                     const auto kicks = with_pitch(notes, {36});
                     // A quarter of a beat is 96 ticks at 384, far more than the 8 between the two
                     // triggers.
                     for (std::size_t i = 1; i < kicks.size(); ++i)
                       EXPECT_GE(kicks[i].start - kicks[i - 1].start, tpb(in) / 4) << "double kick";
                   }});

  // Form: segments and the clip's length.
  table.push_back(
      {"a varied last bar in its own segment, the rest repeated", "variation_fills",
       "4 bars with a bar-4 fill: [{start_bar 1, unit_bars 1, repeats 3",
       [] { return load_clip("music21-test10.mid", {0}); },
       [](const Json& in) {
         const std::vector<Written> source = written(in, 0);
         // The clip has four notes to a bar, so the first four are bar 1, and their positions are
         // already relative to the segment's start.
         const std::vector<Written> bar(source.begin(), source.begin() + 4);
         // Keeps three notes and replaces the fourth by two eighths on beats 3 and 3.5, which lead
         // by semitones into the restart on 53.
         std::vector<Written> fill(source.begin(), source.begin() + 3);
         fill.push_back({51, 3, 0.5, 85});
         fill.push_back({52, 3.5, 0.5, 95});
         // Bars 1 to 3 come from the first segment and bar 4 from the second. They meet without
         // overlap, since 1 + 1 * 3 is the second one's start bar.
         AnswerTrack track{"bass", {}, Json::array({segment(1, 1, 3, bar), segment(4, 1, 1, fill)})};
         return Answer{{track}, "Chromatic approach into the loop restart in bar 4."};
       },
       [](const Json& in, const EditorResult& out) {
         ASSERT_TRUE(out.output_structure.has_value());
         EXPECT_EQ((*out.output_structure)["total_bars"], 4);
         const auto after = notes_of(out.midi_output_payload, 0);
         const auto before = notes_of(in, 0);
         // Three bars of four notes: the first 12 must be the originals. The new last note starts
         // at beat 15.5 and lasts 0.5, which ends it exactly on the bar line at beat 16.
         expect_kept(std::vector<Note>(before.begin(), before.begin() + 12), after);
         EXPECT_EQ(after.back().start + after.back().duration, 4 * bar_ticks(in));
       }});
  table.push_back({"flat notes beside segments are lost, as the shared rule warns", "variation_fills",
                   "flat notes beside segments are lost", [] { return load_clip("music21-test10.mid", {0}); },
                   [](const Json& in) {
                     const std::vector<Written> source = written(in, 0);
                     const std::vector<Written> bar(source.begin(), source.begin() + 4);
                     // The segment already fills the four bars, and the flat 65 sits at beat 15.5
                     // beside it. Its pitch isn't in the repeated bar, so the check can tell
                     // whether it got through.
                     AnswerTrack track{"bass", {{65, 15.5, 0.5, 90}}, Json::array({segment(1, 1, 4, bar)})};
                     return Answer{{track}, "Added a high F at the end."};
                   },
                   [](const Json&, const EditorResult& out) {
                     EXPECT_TRUE(with_pitch(notes_of(out.midi_output_payload, 0), {65}).empty());
                   }});
  table.push_back(
      {"a six-bar clip with a pickup stays six bars", "melodies",
       "never round a clip up or down (3, 5, 6 and 7 bars are real lengths",
       [] { return load_clip("lilypond-waltz-jig-drums.mid", {1}, 6); },
       [](const Json& in) {
         Answer answer{{{"melody", written(in, 0)}}, "Pickup into the loop restart at the end of bar 6."};
         // Six waltz bars are 18 beats. The two pickup notes fill the last one, at 17 and 17.5,
         // and end exactly on 18, so the clip doesn't grow to a seventh bar.
         const double end = 6.0 * bpb(in);
         auto& notes = answer.tracks[0].notes;
         // Cuts notes at beat 17 to make room. For one that starts there or later this gives a
         // length of zero or less, and the next step removes it.
         for (Written& note : notes)
           note.duration = std::min(note.duration, end - 1 - note.start);
         std::erase_if(notes, [&](const Written& n) { return n.start >= end - 1 || n.duration <= 0; });
         notes.push_back({66, end - 1, 0.5, 85});
         notes.push_back({67, end - 0.5, 0.5, 95});
         return answer;
       },
       [](const Json& in, const EditorResult& out) {
         // The result has no meter of its own and would be counted in 4/4, so it is measured with
         // the input's: 18 beats are six bars of three but five of four.
         EXPECT_EQ(clip_bars(out.midi_output_payload, in), 6);
         EXPECT_EQ(clip_bars(in), 6);
       }});
  return table;
}

// Counts pieces between white space, so "4 7 12 15" is four words and "3-2" is one. The same count
// is used for the rows and for the examples in the skills.
int word_count(const std::string& text) {
  std::istringstream words(text);
  return static_cast<int>(
      std::distance(std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()));
}

// The shipped catalog of a kind, read afresh.
std::vector<Skill> shipped_skills(SkillKind kind) {
  // The folder has to match the kind. Returning by value gives each caller its own list, which
  // every_skill makes use of by moving from it.
  return SkillCatalog(kind, RESOURCES / (kind == SkillKind::editor ? "editor_skills" : "semantic_skills"),
                      nullptr)
      .load();
}

// An unknown id is reported as a failure and gives an empty text, so the caller's search then
// fails as well instead of crashing.
std::string skill_text(const std::string& id) {
  for (const Skill& skill : shipped_skills(SkillKind::editor))
    if (skill.id == id) return skill.instructions;
  ADD_FAILURE() << "no editor skill " << id;
  return "";
}

// Runs the table: the rule must still stand in the skill, and the answer must pass the editor and
// keep its summary and length before the row's own check looks at the music. EXPECT is used for
// what concerns one row, so a single broken rule doesn't hide the state of the others.
TEST(SkillRules, AnswersWrittenAsTheSkillsSaySurviveTheEditorsGuards) {
  // Holds the log for the whole test, so what the editor logs about the answers doesn't drown the
  // failures.
  testing_support::LogCapture quiet;
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    EXPECT_NE(skill_text(row.skill).find(row.rule), std::string::npos)
        << "skill " << row.skill << " no longer states: " << row.rule;
    // Built once and then const: answer, editor and check see the same clip, and the check can
    // trust it as the state before the edit.
    const Json input = row.input();
    const Answer answer = row.answer(input);
    EXPECT_LT(word_count(answer.summary), 15) << answer.summary;
    EditorResult result;
    // A refusal arrives as an exception. It is turned into a failure of this row, and `continue`
    // skips checks that would read an empty result.
    try {
      result = detail::accept_editor_answer_text(answer_text(input, answer, row.format), row.format,
                                                 midi::payload_from_json(input), midi::PitchNaming::ableton,
                                                 row.policy);
    } catch (const std::exception& error) {
      ADD_FAILURE() << "the editor refused the answer: " << error.what();
      continue;
    }
    // Without a summary the next line would read an empty optional. This ASSERT stands in the test
    // body and so ends the whole table, unlike those inside the row checks.
    ASSERT_TRUE(result.edit_summary.has_value());
    EXPECT_EQ(*result.edit_summary, answer.summary);
    // Measured with the input's meter on both sides. It runs before the row's check, because a
    // changed length often explains the failures that follow.
    if (row.keeps_length) {
      EXPECT_EQ(clip_bars(result.midi_output_payload, input), clip_bars(input));
    }
    row.check(input, result);
  }
}

// --- The texts themselves -----------------------------------------------------

// The shared rule blocks as every skill quotes them, split at blank lines.
std::vector<std::string> shared_blocks() {
  std::vector<std::string> blocks;
  std::string block, line;
  std::istringstream in(read_text(DATA / "shared_rules.txt"));
  while (std::getline(in, line)) {
    // A blank line closes the block. Testing for an empty one first means that several blank lines
    // in a row, or some at the top, add nothing to the list.
    if (line.empty()) {
      if (!block.empty()) blocks.push_back(block);
      block.clear();
    } else {
      // Lines are joined with a newline between them and none at the end, so a block can be found
      // in a skill whatever follows it there.
      block += (block.empty() ? "" : "\n") + line;
    }
  }
  // The last block is closed by the end of the file, with or without a blank line after it.
  if (!block.empty()) blocks.push_back(block);
  return blocks;
}

std::vector<Skill> every_skill() {
  std::vector<Skill> skills = shipped_skills(SkillKind::editor);
  // The loop keeps the returned list alive while it runs, so its skills can be moved out instead
  // of copied.
  for (Skill& skill : shipped_skills(SkillKind::semantic))
    skills.push_back(std::move(skill));
  return skills;
}

TEST(SkillRules, SharedRulesAreQuotedVerbatimWhereverTheyAppear) {
  const std::vector<std::string> blocks = shared_blocks();
  // Must hold before the loop: with no blocks read, nothing below would be compared and the test
  // would pass on an empty file.
  ASSERT_EQ(blocks.size(), 7u);
  for (const std::string& block : blocks) {
    // A block's first line identifies it. A skill that has this line must carry the entire block
    // word for word; one that lacks it is passed over.
    const std::string heading = block.substr(0, block.find('\n'));
    SCOPED_TRACE(heading);
    int quoting = 0;
    for (const Skill& skill : every_skill()) {
      if (skill.instructions.find(heading) == std::string::npos) continue;
      ++quoting;
      EXPECT_NE(skill.instructions.find(block), std::string::npos)
          << skill.id << " quotes a different wording";
    }
    // A heading changed in the shared file alone matches no skill, and the exact comparison would
    // then never run. The lower bound turns that case into a failure.
    EXPECT_GE(quoting, 2) << "a shared rule is quoted by at least two skills";
  }
}

TEST(SkillRules, TheCorrectedFactsStayCorrected) {
  // Wordings that once made common requests fail; none may come back.
  const char* retired[] = {
      "which are never snapped",
      "\"A bit of swing\" 54-58%",
      "as flat notes or as separate segments",
      "round a 3, 5, 6 or 7 up to 4 or 8",
      "the intro reversed",
      "use -3 instead",
      "D# minor",
      "bVI (G#)",
      "C#7 for G7",
      "cut to its first 512 notes, so",
      "the user's DAW octave convention",
      "never double the major third",
      "No parallel fifths",
      "no tritone leaps",
      "Notes pushed before 0 or past the clip end are dropped",
      "Monophonic lines (bass, lead): cut each note at the next note's start",
      "sixteenths: multiples of 0.25 beat (120/24 ticks)",
      "Son clave 3-2: steps 1 4 7 11 13",
      "open tones (63) on 7-8 and 15-16",
      "on the offbeats 3 7 11 15 (or 5 13 at half time)",
      "upstroke chords on the offbeats, 0.25 beat",
      "on a 3-3-2 cell (steps 1 4 7, or 4 7 11 15)",
      "35 and 36 alternating",
      "I-V/7-vi",
      "on 1 and 3 of the 4, and on 1 (or 5) of the 3",
      "Metric accent in 4/4: beat 1",
      "steps = floor(duration / step)",
      "+3 to +8 per beat",
      "Driving: hats 20 ticks early",
      "within 0.083 beat of each other become one",
      "aligned to the earlier start",
      "timing untouched",
      "not a semitone under it",
      "notes 20 ticks apart at 480",
      "then 20 ticks apart at 480",
      "all positions are multiples of 1/24 beat",
      "in at most 15 words",
  };
  // Goes through the semantic skills as well, since both kinds state the same musical facts. The
  // search is for exact text, so the list holds pieces long enough not to occur by chance.
  for (const Skill& skill : every_skill())
    for (const char* wording : retired) {
      SCOPED_TRACE(skill.id + ": " + wording);
      EXPECT_EQ(skill.instructions.find(wording), std::string::npos);
    }
  // The bass's kick rule names the grooves it is for, and melodies exempt arps.
  EXPECT_NE(skill_text("bassline").find("Grooves that are not four on the floor"), std::string::npos);
  EXPECT_NE(skill_text("melodies").find("Arpeggiated parts"), std::string::npos);
}

// Every summary a skill gives as an example obeys the editor's own limit of
// under 15 words, or a model copying it breaks the contract.
TEST(SkillRules, SummaryExamplesStayUnderFifteenWords) {
  // Counts the examples found, because the search below goes by wording and would pass quietly if
  // it matched nothing.
  std::size_t examples = 0;
  for (const Skill& skill : shipped_skills(SkillKind::editor)) {
    std::istringstream lines(skill.instructions);
    std::string line;
    while (std::getline(lines, line)) {
      // Finds the line by either of two phrases and takes the first quoted text after it, so words
      // quoted earlier in the line are ignored. A line without a quote afterwards gives a rule but
      // no example and is skipped.
      std::size_t at = line.find("Summarise");
      if (at == std::string::npos) at = line.find("15 words");
      if (at == std::string::npos) continue;
      const std::size_t open = line.find('"', at);
      if (open == std::string::npos) continue;
      const std::size_t close = line.find('"', open + 1);
      // An example must open and close on the same line; otherwise the length worked out below
      // would be meaningless.
      ASSERT_NE(close, std::string::npos) << skill.id;
      const std::string example = line.substr(open + 1, close - open - 1);
      ++examples;
      EXPECT_LT(word_count(example), 15) << skill.id << ": " << example;
    }
  }
  EXPECT_GE(examples, 9u) << "the examples were not found";
}

TEST(SkillRules, DescriptionsNameTheirTriggerWords) {
  // A word a user may type and a skill that should be found by it. One trigger may belong to
  // several skills, as "amapiano" does, and a skill may have many.
  struct Case {
    const char* trigger;
    const char* skill;
  };
  const Case cases[] = {
      {"trap", "style_hiphop_trap"},
      {"808", "bassline"},
      {"swing", "groove_humanize"},
      {"Clean up", "cleanup_transcribed"},
      {"amapiano", "style_afro_latin"},
      {"house", "style_electronic"},
      {"jazz", "style_band_pop_jazz"},
      {"7/8", "meter_polyrhythm"},
      {"pitch bend", "format_limits"},
      {"inversion", "melodic_transforms"},
      {"rootless", "voicings_comping"},
      {"harmonize a melody with chords", "harmony_chords"},
      {"harmonize a melody with a second line", "melodies"},
      {"reharmonize", "transpose_reharmonize"},
      {"more syncopated or bouncier", "groove_humanize"},
      {"take the groove from another clip", "groove_humanize"},
      {"crescendo", "groove_humanize"},
      {"keep the feel", "quantize_timing"},
      {"strings, pads, brass", "voicings_comping"},
      {"amapiano", "drums"},
      {"octave sequencer bass", "bassline"},
      {"arpeggios", "harmony_chords"},
      {"sadder", "transpose_reharmonize"},
      {"trance", "arpeggiate"},
      {"make a 4/4 part 6/8", "meter_polyrhythm"},
      {"pickup", "arrangement"},
  };
  // Indexed by id once, so the catalog isn't read again for each case.
  std::map<std::string, std::string> descriptions;
  for (const Skill& skill : shipped_skills(SkillKind::editor))
    descriptions[skill.id] = skill.description;
  for (const Case& row : cases) {
    SCOPED_TRACE(row.trigger);
    // Comes before the lookup because operator[] would add an empty description for an unknown id,
    // and the failure would then blame the trigger word and not the missing skill.
    ASSERT_TRUE(descriptions.count(row.skill));
    EXPECT_NE(descriptions[row.skill].find(row.trigger), std::string::npos);
  }
}

}  // namespace
}  // namespace pipeline
