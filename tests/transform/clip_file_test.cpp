// An edited clip written over its file: every event but the notes stays
// where it was, and the clip keeps its length.
#include "transform/clip_file.hpp"

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"

namespace transform {
namespace {

using midi::Event;
using midi::EventKind;

midi::Event control(std::int32_t time, int channel, int number, int value) {
  Event event{.time = time,
              .kind = EventKind::control_change,
              .meta_type = 0,
              .channel = channel,
              .data1 = number,
              .data2 = value,
              .bytes = {}};
  return event;
}

// A 3/4 clip of two tracks: a conductor (tempo, meter) and a part with a
// sustain pedal, a program change and two notes, ending at bar 3 (576 ticks
// at 96 per beat), well after its last note.
midi::MidiFile waltz() {
  midi::MidiFile file{.type = 1, .ticks_per_beat = 96, .tracks = {}};
  file.tracks.push_back({{Event::track_name(0, "Conductor"), Event::set_tempo(0, 600000),
                          Event::time_signature(0, 3, 4), Event::end_of_track(576)}});
  Event program{.time = 0,
                .kind = EventKind::program_change,
                .meta_type = 0,
                .channel = 0,
                .data1 = 5,
                .data2 = 0,
                .bytes = {}};
  file.tracks.push_back(
      {{Event::track_name(0, "Piano"), program, control(0, 0, 64, 127), Event::note_on(0, 0, 60, 90),
        Event::note_off(96, 0, 60, 0), control(0, 0, 64, 0), Event::note_on(0, 0, 64, 70),
        Event::note_off(96, 0, 64, 0), Event::end_of_track(384)}});
  return file;
}

TEST(ClipFile, KeepsEveryEventButTheNotesAndTheClipsLength) {
  const testing_support::TempDir dir;
  const std::filesystem::path source = dir.path() / "waltz.mid";
  midi::save_midi_file(waltz(), source);
  const SourceClip clip = read_source_clip(source);
  ASSERT_EQ(clip.frame.length, 576);
  EXPECT_EQ(clip.payload.beats_per_bar, 3);

  const Applied applied = apply(clip.payload, {{Transpose{7, ""}}}, clip.frame);
  const midi::MidiFile merged = merge_notes(clip.file, applied.payload);
  const midi::MidiFile original = clip.file;
  ASSERT_EQ(merged.tracks.size(), 2u);
  EXPECT_EQ(merged.tracks[0], original.tracks[0]);
  // The part: name, program and pedal down at 0, the note, pedal up at 96
  // before the next note, the end still at 576.
  const std::vector<Event> expected = {
      Event::track_name(0, "Piano"), original.tracks[1].events[1],  control(0, 0, 64, 127),
      Event::note_on(0, 0, 67, 90),  control(96, 0, 64, 0),         Event::note_off(0, 0, 67, 0),
      Event::note_on(0, 0, 71, 70),  Event::note_off(96, 0, 71, 0), Event::end_of_track(384)};
  EXPECT_EQ(merged.tracks[1].events, expected);

  const std::filesystem::path written = dir.path() / "waltz_edit1.mid";
  write_over_source(clip.file, applied.payload, written);
  const SourceClip back = read_source_clip(written);
  EXPECT_EQ(back.payload, applied.payload);
  EXPECT_EQ(back.frame.length, 576);
}

TEST(ClipFile, LetsTheClipGrowWhenANoteEndsLater) {
  const testing_support::TempDir dir;
  const std::filesystem::path source = dir.path() / "waltz.mid";
  midi::save_midi_file(waltz(), source);
  const SourceClip clip = read_source_clip(source);
  const Applied later = apply(clip.payload, {{Shift{2, TimeUnit::bars}}}, clip.frame);
  const midi::MidiFile merged = merge_notes(clip.file, later.payload);
  std::int64_t end = 0;
  for (const Event& event : merged.tracks[1].events)
    end += event.time;
  EXPECT_EQ(end, 2 * 288 + 192);
  EXPECT_EQ(merged.tracks[1].events.back().kind, EventKind::end_of_track);
}

TEST(ClipFile, WritesANoteWithoutLengthOnAfterOff) {
  midi::MidiFile file{.type = 1, .ticks_per_beat = 96, .tracks = {{{Event::end_of_track(0)}}}};
  midi::MidiPayload payload = midi::midi_payload(file);
  payload.tracks[0].notes = {{.pitch = 60, .start = 0, .duration = 0, .velocity = 0, .channel = 0}};
  const midi::MidiFile merged = merge_notes(file, payload);
  const std::vector<Event> expected = {Event::note_on(0, 0, 60, 1), Event::note_off(0, 0, 60, 0),
                                       Event::end_of_track(0)};
  EXPECT_EQ(merged.tracks[0].events, expected);
}

}  // namespace
}  // namespace transform
