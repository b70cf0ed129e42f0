/*
 * Pins down how note events timed in seconds become notes in beats on a sixteenth grid, and how
 * those notes are written as a MIDI file. The first test leaves the tempo to be estimated from the
 * onsets, the second passes one in and varies the snapping strength, and the third reads the
 * written file back through the project's own reader.
 */
#include "midi/quantize.hpp"

#include <gtest/gtest.h>

#include "midi/payload.hpp"

namespace midi {
namespace {

TEST(Quantize, DropsShortEventsAndEstimatesTheTempo) {
  struct Row {
    std::string name;
    std::vector<NoteEvent> events;
    std::size_t notes;
    double bpm;
  };
  // The estimate is 60 divided by the median gap between onsets. In the chord row the onset at
  // 0.53 follows 0.5 too closely to count; with it the gaps would be 0.03, 0.47, 0.5 and 0.5, and
  // the tempo about 123.7. In the last row the gaps 0.4 and 0.6 average 0.5, giving 120.
  const std::vector<Row> rows = {
      {"all too short", {{0, 0.05, 60, {}}, {1, 1.05, 62, {}}}, 0, 120.0},
      {"half-second onsets",
       {{0, 0.4, 60, {}}, {0.5, 0.9, 62, {}}, {1.0, 1.4, 64, {}}, {1.5, 1.9, 65, {}}},
       4,
       120.0},
      {"chord tones do not count",
       {{0, 0.4, 60, {}}, {0.5, 0.9, 62, {}}, {0.53, 0.9, 66, {}}, {1.0, 1.4, 64, {}}, {1.5, 1.9, 65, {}}},
       5,
       120.0},
      {"one long note", {{3, 5, 60, {}}}, 1, 30.0},
      {"one short note", {{3, 3.2, 60, {}}}, 1, 120.0},
      {"even count takes the mean of the middle gaps",
       {{0, 0.3, 1, {}}, {0.4, 0.7, 2, {}}, {1.0, 1.3, 3, {}}},
       3,
       120.0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const QuantizeResult result = quantize_note_events_to_grid(row.events);
    EXPECT_EQ(result.notes.size(), row.notes);
    EXPECT_DOUBLE_EQ(result.bpm, row.bpm);
  }
}

TEST(Quantize, SnapsToSixteenthsWithStrength) {
  const std::vector<NoteEvent> events = {
      {10.0, 10.5, 60, 1.0}, {10.1875, 10.5, 62, 0.0}, {10.0625, 10.2, 64, std::nullopt}};
  const QuantizeResult snapped = quantize_note_events_to_grid(events, 120.0, 1.0);
  // At 120 BPM a second is two beats, counted from the first onset. Pitch 62 starts at 0.1875 s =
  // 0.375 beats = 1.5 steps, which rounds to 2 steps or 0.5, and so lands after pitch 64 although
  // it was given before it. Velocity 0.0 becomes 1, and a missing one becomes 95.
  const std::vector<QuantizedNote> expected = {{60, 0.0, 1.0, 127}, {64, 0.0, 0.25, 95}, {62, 0.5, 0.5, 1}};
  EXPECT_EQ(snapped.notes, expected);
  EXPECT_EQ(snapped.bpm, 120.0);

  const QuantizeResult loose = quantize_note_events_to_grid(events, 120.0, 0.0);
  EXPECT_DOUBLE_EQ(loose.notes[1].start_beats, 0.125);
  EXPECT_NEAR(loose.notes[1].duration_beats, 0.275, 1e-9);
  EXPECT_DOUBLE_EQ(loose.notes[2].start_beats, 0.375);
  // Durations under one grid step are raised to it, also without snapping.
  EXPECT_DOUBLE_EQ(quantize_note_events_to_grid({{0, 0.09, 60, {}}}, 120.0, 0.0).notes[0].duration_beats,
                   0.25);
  // Strengths outside 0 to 1 act like the nearer end of that range.
  EXPECT_EQ(quantize_note_events_to_grid(events, 120.0, 3.0).notes, expected);
  EXPECT_EQ(quantize_note_events_to_grid(events, 120.0, -1.0).notes, loose.notes);
  EXPECT_DOUBLE_EQ(snap_to_grid(0.625, 4, 1.0), 0.5);  // 2.5 grid steps: ties to even
}

TEST(Quantize, WritesAFormatZeroFileWithTempoAndTimeSignature) {
  const auto path = std::filesystem::temp_directory_path() /
                    (std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_quantized.mid");
  write_quantized_midi({{60, 0, 1, 100}, {67, 0.5, 0.25, 80}}, 128, path, {3, 4});
  const ReadResult read = read_midi_file(path);
  // Removed before the assertions, as a failing ASSERT leaves the test at once, and the last check
  // needs the path to be free.
  std::filesystem::remove(path);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read.file.type, 0);
  EXPECT_EQ(read.file.ticks_per_beat, 480);
  ASSERT_EQ(read.file.tracks.size(), 1u);
  const auto& events = read.file.tracks[0].events;
  EXPECT_EQ(events[0], Event::time_signature(0, 3, 4, 24, 8));
  // 60,000,000 / 128 = 468,750 microseconds per beat.
  EXPECT_EQ(events[1], Event::set_tempo(0, 468750));
  EXPECT_EQ(track_notes(read.file.tracks[0]),
            (std::vector<Note>{{60, 0, 480, 100, 0}, {67, 240, 120, 80, 0}}));
  // Pitch 128 is one above the MIDI maximum. The refused write must not leave a file behind.
  EXPECT_THROW(write_quantized_midi({{128, 0, 1, 100}}, 120, path), std::runtime_error);
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace midi
