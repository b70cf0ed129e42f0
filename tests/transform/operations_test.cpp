// Every operation on a small clip, against results worked out by hand here:
// drums, 3/4 at 96 ticks per beat, notes at the clip's end, and what each
// operation must leave alone.
#include "transform/operations.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace transform {
namespace {

using midi::MidiPayload;
using midi::Note;

// The defaults keep rows short: velocity and channel are written out only where a case depends on
// them.
Note n(int pitch, std::int64_t start, std::int64_t duration, int velocity = 80, int channel = 0) {
  return {.pitch = pitch, .start = start, .duration = duration, .velocity = velocity, .channel = channel};
}

// Tracks are named T1, T2 and so on, which the summaries quote. The tempo matters to operations
// given in milliseconds: at 120 bpm and 480 ticks per beat a second is 960 ticks, so 25 ms is 24
// ticks.
MidiPayload clip(std::vector<std::vector<Note>> tracks, int ticks_per_beat = 480, int beats_per_bar = 4,
                 std::optional<double> bpm = 120.0) {
  MidiPayload payload{
      .type = 1, .ticks_per_beat = ticks_per_beat, .beats_per_bar = beats_per_bar, .tracks = {}, .bpm = bpm};
  for (std::size_t t = 0; t < tracks.size(); ++t)
    payload.tracks.push_back({"T" + std::to_string(t + 1), tracks[t], {}});
  return payload;
}

// Channel 9 is what marks these as drums, since clip gives the track a neutral name. Cases add
// this track to show whether an operation reaches it: pitch and length operations must return it
// unchanged.
const std::vector<Note> DRUMS = {n(36, 0, 120, 100, 9), n(38, 480, 120, 90, 9)};

struct Case {
  const char* name;
  MidiPayload input;
  Operation operation;
  std::vector<std::vector<Note>> expected;  // each track's notes, sorted
  // Left out, the operation covers the whole clip. A value is a track's index from zero.
  std::optional<std::size_t> track{};
  // Left out, the clip's length comes from its notes, filled up to a whole bar. A given length
  // wins: in 3840 ticks, a note from 0 to 480 reverses to 3840 - 480 = 3360.
  ClipFrame frame{};
};

// Runs one row and compares the whole payload, so an operation that changes more than notes fails
// too.
void check(const Case& row) {
  SCOPED_TRACE(row.name);
  const MidiPayload out = apply_operation(row.input, row.operation, row.track, row.frame);
  // Keeps the indexing below within expected. Inside this helper ASSERT returns from check alone,
  // so the caller's loop still runs the remaining rows.
  ASSERT_EQ(out.tracks.size(), row.expected.size());
  for (std::size_t t = 0; t < out.tracks.size(); ++t) {
    // The vectors are compared in order, so an operation that moves or flips notes must also sort
    // them again.
    EXPECT_EQ(out.tracks[t].notes, row.expected[t]) << "track " << t;
    EXPECT_EQ(out.tracks[t].name, row.input.tracks[t].name);
  }
  // Timing operations must work through the notes alone: double time halves starts and lengths but
  // leaves the tempo and the resolution as they were.
  EXPECT_EQ(out.ticks_per_beat, row.input.ticks_per_beat);
  EXPECT_EQ(out.beats_per_bar, row.input.beats_per_bar);
  EXPECT_EQ(out.bpm, row.input.bpm);
  EXPECT_EQ(out.type, row.input.type);
}

// In D minor a third up takes D4 (62) to F4 (65). C#4 (61) is treated as C plus one: C goes to E
// (64), and the extra semitone gives 65. Inverting around 60 maps a pitch to 120 minus itself, so
// 64 becomes 56 and now sorts before 60. Doubling skips a copy that would meet a note already
// there, or fall below 0 as 5 - 12 would.
TEST(PitchOperations, MoveOnlyPitchesAndNeverDrums) {
  // The third note sits on channel 2 to show that channels survive a change of pitch.
  const MidiPayload keys = clip({{n(60, 0, 480, 80), n(64, 0, 480, 90), n(67, 480, 240, 100, 2)}, DRUMS});
  const std::vector<Case> cases = {
      {"up a fifth",
       keys,
       Transpose{7, "a perfect fifth"},
       {{n(67, 0, 480, 80), n(71, 0, 480, 90), n(74, 480, 240, 100, 2)}, DRUMS}},
      {"down an octave on one track",
       keys,
       Transpose{-12, ""},
       {{n(48, 0, 480, 80), n(52, 0, 480, 90), n(55, 480, 240, 100, 2)}, DRUMS},
       0},
      // D minor: D E F G A Bb C. C#4 sits a semitone above C and keeps it.
      {"up a third in D minor",
       clip({{n(62, 0, 100), n(64, 100, 100), n(69, 200, 100), n(61, 300, 100), n(70, 400, 100)}}),
       DiatonicTranspose{2, 2, Mode::minor},
       {{n(65, 0, 100), n(67, 100, 100), n(72, 200, 100), n(65, 300, 100), n(74, 400, 100)}}},
      {"down a second in C major",
       clip({{n(60, 0, 100), n(65, 100, 100)}}),
       DiatonicTranspose{-1, 0, Mode::major},
       {{n(59, 0, 100), n(64, 100, 100)}}},
      {"inverted around C4",
       keys,
       Invert{60},
       {{n(56, 0, 480, 90), n(60, 0, 480, 80), n(53, 480, 240, 100, 2)}, DRUMS}},
      // The copy of C4 an octave up would land on the C5 already there.
      {"doubled an octave above",
       clip({{n(60, 0, 480), n(72, 0, 480, 50), n(64, 480, 480)}, DRUMS}),
       OctaveDouble{1},
       {{n(60, 0, 480), n(72, 0, 480, 50), n(84, 0, 480, 50), n(64, 480, 480), n(76, 480, 480)}, DRUMS}},
      {"doubled below, the copy under pitch 0 left out",
       clip({{n(5, 0, 10), n(20, 10, 10)}}),
       OctaveDouble{-1},
       {{n(5, 0, 10), n(8, 10, 10), n(20, 10, 10)}}},
  };
  for (const Case& row : cases)
    check(row);
}

// Transposing fails as a whole where octave doubling merely drops a copy, since dropping here
// would lose one of the clip's own notes. 60 + 7 fits, but 125 + 7 is 132, and the message names
// that note.
TEST(PitchOperations, RefuseAPitchBeyondTheMidiRange) {
  try {
    apply_operation(clip({{n(60, 0, 10), n(125, 0, 10)}}), Transpose{7, ""}, std::nullopt);
    // Reached only if nothing was thrown; without it a missing refusal would pass unnoticed.
    FAIL() << "no error";
  } catch (const TransformError& error) {
    EXPECT_STREQ(error.what(),
                 "Transposing by 7 semitones would take F9 (pitch 125) out of the MIDI range (0 to 127)");
  }
}

// The answer depends on operation and track together. Track 1 is drums, which a transpose skips
// but a velocity change reaches; over the whole clip the transpose still finds the note on track
// 0.
TEST(PitchOperations, TouchNoNoteOfADrumTrack) {
  const MidiPayload payload = clip({{n(60, 0, 10)}, DRUMS});
  EXPECT_FALSE(touches_notes(payload, Transpose{7, ""}, 1));
  EXPECT_TRUE(touches_notes(payload, SetVelocity{100}, 1));
  EXPECT_TRUE(touches_notes(payload, Transpose{7, ""}, std::nullopt));
}

// Most rows use 4/4 at 480, where a sixteenth is 120 ticks. At half strength a note at 70 goes
// half of the 50 ticks to 120, giving 95. The grid restarts at each bar: a whole note is 384
// ticks, but in 3/4 a note at 200 goes to the bar line at 288. Swing stretches the first half of a
// pair and squeezes the second: at 60% on eighths, 120 becomes 144, and 360 becomes 288 + 96 =
// 384. Reversing puts a note at the clip's length minus its old end.
TEST(TimeOperations, FollowTheGridFromEachBarLine) {
  // 3/4 at 96 ticks per beat: a bar is 288 ticks, a sixteenth 24.
  const std::vector<Case> cases = {
      {"1/16 full strength, the tie at 60 to the even grid line",
       clip({{n(60, 10, 100), n(62, 70, 100), n(64, 60, 100), n(65, 1915, 100)}}),
       Quantize{{16, false, false}, 100, 0},
       {{n(60, 0, 100), n(64, 0, 100), n(62, 120, 100), n(65, 1920, 100)}}},
      {"1/16 at half strength",
       clip({{n(60, 70, 100)}}),
       Quantize{{16, false, false}, 50, 0},
       {{n(60, 95, 100)}}},
      {"a 25 % window leaves the near note alone",
       clip({{n(60, 10, 100), n(62, 70, 100)}}),
       Quantize{{16, false, false}, 100, 25},
       {{n(60, 10, 100), n(62, 120, 100)}}},
      {"1/8 triplets",
       clip({{n(60, 150, 10), n(62, 170, 10)}}),
       Quantize{{8, true, false}, 100, 0},
       {{n(60, 160, 10), n(62, 160, 10)}}},
      {"a whole note in 3/4 snaps to the next bar line",
       clip({{n(60, 200, 10), n(62, 100, 10)}}, 96, 3),
       Quantize{{1, false, false}, 100, 0},
       {{n(62, 0, 10), n(60, 288, 10)}}},
      {"drums are quantized too",
       clip({{n(36, 5, 10, 100, 9)}}),
       Quantize{{16, false, false}, 100, 0},
       {{n(36, 0, 10, 100, 9)}}},
      // Eighths at 480: a pair is 480 ticks, the off-beat moves to 288.
      {"swing 60 % on eighths",
       clip({{n(60, 0, 10), n(61, 120, 10), n(62, 240, 10), n(63, 360, 10)}}),
       Swing{60, 8},
       {{n(60, 0, 10), n(61, 144, 10), n(62, 288, 10), n(63, 384, 10)}}},
      {"swing 75 % on sixteenths in 3/4 at 96",
       clip({{n(60, 24, 10), n(62, 288 + 24, 10)}}, 96, 3),
       Swing{75, 16},
       {{n(60, 36, 10), n(62, 288 + 36, 10)}}},
      {"shift a bar later in 3/4",
       clip({{n(60, 0, 10), n(62, 100, 10)}}, 96, 3),
       Shift{1, TimeUnit::bars},
       {{n(60, 288, 10), n(62, 388, 10)}}},
      {"shift two beats earlier", clip({{n(60, 960, 10)}}), Shift{-2, TimeUnit::beats}, {{n(60, 0, 10)}}},
      {"double time halves, a one-tick note stays a tick",
       clip({{n(60, 480, 480), n(62, 960, 1)}}),
       TimeScale{true},
       {{n(60, 240, 240), n(62, 480, 1)}}},
      {"half time doubles", clip({{n(60, 480, 480)}}), TimeScale{false}, {{n(60, 960, 960)}}},
      // The notes end at 720: the clip is one bar of 1920 ticks.
      {"reverse in a 4/4 bar",
       clip({{n(60, 0, 480), n(62, 480, 240)}}),
       Reverse{},
       {{n(62, 1200, 240), n(60, 1440, 480)}}},
      {"reverse a note that ends the clip",
       clip({{n(60, 192, 96), n(62, 0, 96)}}, 96, 3),
       Reverse{},
       {{n(60, 0, 96), n(62, 192, 96)}}},
      {"reverse within the file's two bars",
       clip({{n(60, 0, 480)}}),
       Reverse{},
       {{n(60, 3360, 480)}},
       std::nullopt,
       ClipFrame{3840}},
  };
  for (const Case& row : cases)
    check(row);
}

// One beat is 480 ticks. The note at 480 would land exactly on 0, which is allowed, so the message
// counts just the note already at 0.
TEST(TimeOperations, RefuseToMoveNotesBeforeTheStart) {
  try {
    apply_operation(clip({{n(60, 0, 10), n(62, 480, 10)}}), Shift{-1, TimeUnit::beats}, std::nullopt);
    FAIL() << "no error";
  } catch (const TransformError& error) {
    EXPECT_STREQ(error.what(), "Shifting by -480 ticks would move 1 note before the start of the clip");
    // The error also carries the name of the field at fault, apart from its text.
    EXPECT_EQ(error.field(), "amount");
  }
}

// Legato stretches a note to the next start on its own channel: both notes at 0 reach 240,
// undisturbed by the channel 1 note at 100. A note with no later start keeps its length. Staccato
// never shortens a one-tick note to nothing, and a zero length stays zero. Strumming delays each
// further chord note and shortens it by as much: the third starts at 48 and lasts 480 - 48 = 432.
// At 60 bpm the same 25 ms is 12 ticks.
TEST(LengthOperations, ChangeLengthsOnlyAndLeaveDrumsAlone) {
  const std::vector<Case> cases = {
      {"legato per channel, the last note kept",
       clip({{n(60, 0, 100), n(64, 0, 50), n(62, 240, 100), n(70, 100, 20, 80, 1), n(65, 480, 50)}, DRUMS}),
       Legato{},
       {{n(60, 0, 240), n(64, 0, 240), n(70, 100, 20, 80, 1), n(62, 240, 240), n(65, 480, 50)}, DRUMS}},
      {"staccato 50 %, a tick stays a tick",
       clip({{n(60, 0, 480), n(62, 480, 1), n(64, 960, 0)}, DRUMS}),
       Staccato{50},
       {{n(60, 0, 240), n(62, 480, 1), n(64, 960, 0)}, DRUMS}},
      {"eighth notes at 96",
       clip({{n(60, 0, 10), n(62, 96, 200)}}, 96, 3),
       FixedLength{{8, false, false}},
       {{n(60, 0, 48), n(62, 96, 48)}}},
      {"dotted eighths at 96",
       clip({{n(60, 0, 10)}}, 96, 3),
       FixedLength{{8, false, true}},
       {{n(60, 0, 72)}}},
      // 25 ms at 120 bpm and 480 ticks per beat is 24 ticks; ends stay.
      {"strum up",
       clip({{n(67, 0, 480), n(60, 0, 480), n(64, 0, 480), n(72, 960, 100)}, DRUMS}),
       Strum{25, true},
       {{n(60, 0, 480), n(64, 24, 456), n(67, 48, 432), n(72, 960, 100)}, DRUMS}},
      {"strum down at 60 bpm",
       clip({{n(60, 0, 480), n(64, 0, 480)}}, 480, 4, 60.0),
       Strum{25, false},
       {{n(64, 0, 480), n(60, 12, 468)}}},
  };
  for (const Case& row : cases)
    check(row);
}

// Velocities stop at 1, as a note-on with velocity 0 means note-off in MIDI. Compressing halves
// the distance to the centre: 100 becomes 64 + 18 = 82. Expanding by 100% doubles it, so 30 would
// reach -4 and is held at 1. A ramp follows note starts and ends on the last note in its range,
// not at the bar line: in bar 2 the note at 432 already gets 40. Accents reach drums too, 100 + 30
// being held at 127.
TEST(VelocityOperations, StayWithinOneTo127) {
  const MidiPayload three = clip({{n(60, 0, 10, 100), n(62, 480, 10, 30), n(64, 960, 10, 81)}});
  const std::vector<Case> cases = {
      {"set", three, SetVelocity{100}, {{n(60, 0, 10, 100), n(62, 480, 10, 100), n(64, 960, 10, 100)}}},
      {"add, clamped",
       three,
       AddVelocity{40},
       {{n(60, 0, 10, 127), n(62, 480, 10, 70), n(64, 960, 10, 121)}}},
      {"subtract, clamped",
       three,
       AddVelocity{-50},
       {{n(60, 0, 10, 50), n(62, 480, 10, 1), n(64, 960, 10, 31)}}},
      {"scale 50 %, 40.5 to the even 40",
       three,
       ScaleVelocity{50},
       {{n(60, 0, 10, 50), n(62, 480, 10, 15), n(64, 960, 10, 40)}}},
      {"compress 50 % toward 64",
       three,
       VelocitySpread{50, false, 64},
       {{n(60, 0, 10, 82), n(62, 480, 10, 47), n(64, 960, 10, 72)}}},
      // The mean of 100, 30 and 81 is 70 (70.33).
      {"compress 50 % toward the mean",
       three,
       VelocitySpread{50, false, std::nullopt},
       {{n(60, 0, 10, 85), n(62, 480, 10, 50), n(64, 960, 10, 76)}}},
      {"expand 100 % from 64",
       three,
       VelocitySpread{100, true, 64},
       {{n(60, 0, 10, 127), n(62, 480, 10, 1), n(64, 960, 10, 98)}}},
      {"ramp over the clip",
       three,
       VelocityRamp{40, 100, {}, {}},
       {{n(60, 0, 10, 40), n(62, 480, 10, 70), n(64, 960, 10, 100)}}},
      // 3/4 at 96: bar 2 runs from 288 to 575.
      {"ramp over bar 2 only",
       clip({{n(60, 0, 10, 50), n(62, 288, 10, 50), n(64, 432, 10, 50), n(65, 576, 10, 50)}}, 96, 3),
       VelocityRamp{100, 40, 2, 2},
       {{n(60, 0, 10, 50), n(62, 288, 10, 100), n(64, 432, 10, 40), n(65, 576, 10, 50)}}},
      {"accent beat 2 in 3/4, a note 4 ticks late counts",
       clip({{n(60, 96, 10, 60), n(62, 100 + 288, 10, 60), n(64, 192, 10, 60), n(65, 0, 10, 60)}}, 96, 3),
       Accent{{2}, 20},
       {{n(65, 0, 10, 60), n(60, 96, 10, 80), n(64, 192, 10, 60), n(62, 388, 10, 80)}}},
      {"accent drums on 1",
       clip({{}, DRUMS}),
       Accent{{1}, 30},
       {{}, {n(36, 0, 120, 127, 9), n(38, 480, 120, 90, 9)}}},
  };
  for (const Case& row : cases)
    check(row);
}

TEST(Humanize, RepeatsWithItsSeedAndStaysWithinItsSpread) {
  std::vector<Note> notes;
  // Starts are 480 ticks apart and can move by 10 at most, so the order holds and index i means
  // the same note before and after. Velocity 64 is far enough from 1 and 127 that clamping cannot
  // hide too wide a spread.
  for (int i = 0; i < 64; ++i)
    notes.push_back(n(60 + i % 12, 480 * i, 240, 64));
  const MidiPayload input = clip({notes});
  const Humanize op{10, 8, 42};  // 10 ms at 120 bpm and 480 ticks per beat: 10 ticks
  const MidiPayload once = apply_operation(input, op, std::nullopt);
  EXPECT_EQ(apply_operation(input, op, std::nullopt), once);
  EXPECT_NE(apply_operation(input, Humanize{10, 8, 43}, std::nullopt), once);
  // The limits below would also hold if nothing had moved, so at least one start has to differ.
  bool moved = false;
  for (std::size_t i = 0; i < notes.size(); ++i) {
    const Note& after = once.tracks[0].notes[i];
    EXPECT_LE(std::abs(after.start - notes[i].start), 10);
    EXPECT_LE(std::abs(after.velocity - 64), 8);
    EXPECT_EQ(after.duration, 240);
    moved = moved || after.start != notes[i].start;
  }
  EXPECT_TRUE(moved);
  std::uint64_t seed = 0;
  // Without a seed the operation picks one and reports it through the last argument. Passing that
  // number back in must show it in the result and in the summary, which is how a user can repeat
  // the edit.
  apply_operation(input, Humanize{10, 8, std::nullopt}, std::nullopt, {}, &seed);
  const Applied applied = apply(input, {{Humanize{10, 8, seed}}});
  EXPECT_EQ(applied.seed, seed);
  EXPECT_EQ(applied.summary,
            "Humanized timing by up to 10 ms and velocity by up to 8 (seed " + std::to_string(seed) + ").");
}

// Each step is worded twice, as a command in what and in the past tense in summary. The drums
// clause appears once when a step passed over drums, even if another step, such as quantize, did
// reach them. A step aimed at a track ends with that track's name, so index 1 reads "on T2".
TEST(Apply, SummarisesEachStepAndSaysWhenDrumsWereKept) {
  const MidiPayload input = clip({{n(60, 10, 480)}, DRUMS});
  struct Row {
    const char* name;
    std::vector<Step> steps;
    const char* what;
    const char* summary;
  };
  const std::vector<Row> rows = {
      {"a fifth",
       {{Transpose{7, "a perfect fifth"}}},
       "transpose up a perfect fifth (7 semitones)",
       "Transposed up a perfect fifth (7 semitones); drums left as they were."},
      {"two steps",
       {{Transpose{-12, "an octave"}}, {Quantize{}}},
       "transpose down an octave (12 semitones) and quantize to 1/16",
       "Transposed down an octave (12 semitones) and quantized to 1/16; drums left as they were."},
      {"velocity on drums only",
       {{SetVelocity{100}, 1}},
       "set every velocity to 100 on T2",
       "Set every velocity to 100 on T2."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Applied applied = apply(input, row.steps);
    EXPECT_EQ(applied.what, row.what);
    EXPECT_EQ(applied.summary, row.summary);
    EXPECT_TRUE(applied.changed);
  }
  // The note is already on the grid, so quantizing runs without error yet reports no change.
  EXPECT_FALSE(apply(clip({{n(60, 0, 480)}}), {{Quantize{}}}).changed);
}

// A length is four beats divided by the value, times 2/3 for a triplet or 3/2 for a dotted note.
// At 96 ticks per beat 1/64 is 384 / 64 = 6, its triplet 4, and a dotted 1/32 is 12 * 3/2 = 18.
TEST(NoteValues, HaveTheirLengthsInTicks) {
  EXPECT_EQ((NoteValue{1}).ticks(96), 384);
  EXPECT_EQ((NoteValue{64}).ticks(96), 6);
  EXPECT_EQ((NoteValue{64, true}).ticks(96), 4);
  EXPECT_EQ((NoteValue{32, false, true}).ticks(96), 18);
  EXPECT_EQ((NoteValue{16, true}).ticks(480), 80);
  EXPECT_EQ((NoteValue{8, true}).text(), "1/8 triplet");
}

// Ties go to the even neighbour on both sides of zero: 2.5 gives 2, and -3.5 gives -4. Negative
// ratios need their own rows because C++ division truncates toward zero, which would turn -2/3
// into 0 instead of -1.
TEST(RoundRatio, RoundsHalfToEven) {
  EXPECT_EQ(round_ratio(5, 2), 2);
  EXPECT_EQ(round_ratio(7, 2), 4);
  EXPECT_EQ(round_ratio(-5, 2), -2);
  EXPECT_EQ(round_ratio(-7, 2), -4);
  EXPECT_EQ(round_ratio(-1, 3), 0);
  EXPECT_EQ(round_ratio(-2, 3), -1);
}

}  // namespace
}  // namespace transform
