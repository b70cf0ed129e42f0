/*
 * Checks diff_clips, which pairs the notes of a clip before and after an edit and counts what
 * became of them. Small builders turn lists of notes into payloads; one table compares the counts
 * for whole clips, and a second test looks inside the result at which notes were paired. The
 * expected values fix the matching rules: notes pair within one channel, a shared transposition
 * beats a nearer pitch, and a shift of more than a bar makes one removed and one added note.
 */
#include "midi/clip_diff.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace midi {
namespace {

// A note as the cases write it: pitch, start, duration, velocity, channel.
Note n(int pitch, std::int64_t start, std::int64_t duration, int velocity = 100, int channel = 0) {
  return Note{.pitch = pitch, .start = start, .duration = duration, .velocity = velocity, .channel = channel};
}

// Each inner list becomes one track, so clip({{}}) holds one track without notes and clip({})
// holds no track at all. The lists are taken by value, which lets the loop move them out.
MidiPayload clip(std::vector<std::vector<Note>> tracks, int ticks_per_beat = 480) {
  MidiPayload payload;
  payload.ticks_per_beat = ticks_per_beat;
  for (auto& notes : tracks)
    payload.tracks.push_back({.name = "", .notes = std::move(notes)});
  return payload;
}

// A note can count under more than one kind, so the counts may add up to more than the notes. Four
// repeated notes cut from 480 to 240 ticks, two of them starting 240 ticks earlier, give resized 4
// and moved 2. Lengths are compared across divisions: 96 ticks at 96 per beat match 480 at 480,
// while 48 are half a beat and count as resized.
TEST(ClipDiff, ClassifiesEveryNoteByWhatBecameOfIt) {
  const struct Row {
    const char* name;
    MidiPayload before, after;
    ChangeCounts counts;
  } rows[] = {
      {"an identical answer",
       clip({{n(60, 0, 480), n(64, 0, 480), n(67, 480, 240)}}),
       clip({{n(60, 0, 480), n(64, 0, 480), n(67, 480, 240)}}),
       {.unchanged = 3}},
      {"a chord transposed up a tone",
       clip({{n(60, 0, 960), n(64, 0, 960), n(67, 0, 960)}}),
       clip({{n(62, 0, 960), n(66, 0, 960), n(69, 0, 960)}}),
       {.transposed = 3}},
      // A fifth up lands the root on the old fifth: the interval most notes
      // moved by wins over leaving that one note where it was.
      {"a chord transposed up a fifth",
       clip({{n(60, 0, 960), n(64, 0, 960), n(67, 0, 960), n(60, 960, 960), n(64, 960, 960),
              n(67, 960, 960)}}),
       clip({{n(67, 0, 960), n(71, 0, 960), n(74, 0, 960), n(67, 960, 960), n(71, 960, 960),
              n(74, 960, 960)}}),
       {.transposed = 6}},
      {"one note moved among unchanged ones",
       clip({{n(41, 0, 240), n(41, 480, 240), n(41, 960, 240), n(41, 1440, 240)}}),
       clip({{n(41, 0, 240), n(41, 240, 240), n(41, 960, 240), n(41, 1440, 240)}}),
       {.unchanged = 3, .moved = 1}},
      {"repeated notes of one pitch, two moved an eighth earlier",
       clip({{n(41, 0, 480), n(41, 480, 480), n(41, 960, 480), n(41, 1440, 480)}}),
       clip({{n(41, 0, 240), n(41, 240, 240), n(41, 960, 240), n(41, 1200, 240)}}),
       {.moved = 2, .resized = 4}},
      {"velocities changed",
       clip({{n(60, 0, 480, 100), n(62, 480, 480, 90), n(64, 960, 480, 80)}}),
       clip({{n(60, 0, 480, 70), n(62, 480, 480, 90), n(64, 960, 480, 60)}}),
       {.unchanged = 1, .revelocitied = 2}},
      {"notes added and removed",
       clip({{n(60, 0, 480), n(72, 480, 480)}}),
       clip({{n(60, 0, 480), n(48, 1920, 480), n(50, 2400, 480)}}),
       {.unchanged = 1, .transposed = 0, .added = 2, .removed = 1}},
      {"drums on channel 9: a hat moved, a kick never matched on another channel",
       clip({{n(36, 0, 60, 110, 9), n(42, 240, 60, 80, 9), n(38, 480, 60, 100, 9)}}),
       clip({{n(36, 0, 60, 110, 9), n(42, 300, 60, 80, 9), n(38, 480, 60, 100, 0)}}),
       {.unchanged = 1, .moved = 1, .added = 1, .removed = 1}},
      {"a humanized start a few ticks off",
       clip({{n(60, 0, 480), n(60, 480, 480)}}),
       clip({{n(60, 0, 480), n(60, 487, 473)}}),
       {.unchanged = 1, .moved = 1, .resized = 1}},
      {"a note moved further than a bar is a new note",
       clip({{n(60, 0, 480)}}),
       clip({{n(60, 2400, 480)}}),
       {.added = 1, .removed = 1}},
      {"a second track of new notes",
       clip({{n(60, 0, 480)}}),
       clip({{n(60, 0, 480)}, {n(36, 0, 480)}}),
       {.unchanged = 1, .added = 1}},
      {"the answer at another division",
       clip({{n(60, 0, 480), n(62, 480, 480)}}),
       clip({{n(60, 0, 96), n(62, 96, 48)}}, 96),
       {.unchanged = 1, .resized = 1}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ClipDiff diff = diff_clips(row.before, row.after);
    EXPECT_EQ(diff.counts, row.counts)
        << "unchanged " << diff.counts.unchanged << " moved " << diff.counts.moved << " resized "
        << diff.counts.resized << " transposed " << diff.counts.transposed << " velocity "
        << diff.counts.revelocitied << " added " << diff.counts.added << " removed " << diff.counts.removed;
  }
}

TEST(ClipDiff, PairsEachNoteWithTheOneItCameFrom) {
  // Repeated F2s: the moved ones pair with their nearest original, in order.
  const ClipDiff diff =
      diff_clips(clip({{n(41, 0, 480), n(41, 480, 480), n(41, 960, 480), n(41, 1440, 480)}}),
                 clip({{n(41, 0, 480), n(41, 240, 480), n(41, 960, 480), n(41, 1200, 480)}}));
  // Stops the test on any other size, since the lines below index up to 3.
  ASSERT_EQ(diff.notes.size(), 4u);
  EXPECT_TRUE(diff.notes[0].unchanged());
  EXPECT_EQ(diff.notes[1].before->start, 480);
  EXPECT_EQ(diff.notes[1].after->start, 240);
  EXPECT_EQ(diff.notes[1].start_shift(), -240);
  EXPECT_TRUE(diff.notes[2].unchanged());
  // The new start 1200 lies 240 ticks from both 960 and 1440; 960 already has its exact match, so
  // 1440 takes it.
  EXPECT_EQ(diff.notes[3].start_shift(), -240);

  // A transposed chord pairs root with root, not with the nearest pitch.
  const ClipDiff chord = diff_clips(clip({{n(60, 0, 960), n(64, 0, 960), n(67, 0, 960)}}),
                                    clip({{n(65, 0, 960), n(69, 0, 960), n(72, 0, 960)}}));
  // 64 is one semitone from the new 65, but pairing by the common interval gives 60 to 65, 64 to
  // 69 and 67 to 72.
  for (const NoteChange& change : chord.notes)
    EXPECT_EQ(change.pitch_shift(), 5) << change.before->pitch;

  // Removed notes keep their place; added ones come last, with their track.
  const ClipDiff changed =
      diff_clips(clip({{n(60, 0, 480), n(61, 480, 480)}}), clip({{n(60, 0, 480)}, {n(30, 0, 10)}}));
  ASSERT_EQ(changed.notes.size(), 3u);
  EXPECT_TRUE(changed.notes[1].removed());
  EXPECT_TRUE(changed.notes[2].added());
  // Tracks count from 0, so this is the answer's second track, which the first clip does not have.
  EXPECT_EQ(changed.notes[2].track, 1u);
  EXPECT_TRUE(changed.notes[2].shows(NoteChangeKind::added));
  EXPECT_EQ(changed.counts.of(NoteChangeKind::removed), 1u);
  EXPECT_FALSE(changed.counts.none_changed());
  // One clip has an empty track and the other has no tracks: the counts are about notes, so
  // nothing changed.
  EXPECT_TRUE(diff_clips(clip({{}}), clip({})).counts.none_changed());
}

}  // namespace
}  // namespace midi
