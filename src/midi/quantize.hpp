// Note-event quantization: raw note events of a pitch-transcription model
// (seconds, pitch, amplitude) put on a beat grid, with a tempo estimated from
// the onsets when none is given, and written as a one-track MIDI file.
#pragma once

#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

namespace midi {

inline constexpr int GRID_DIVISIONS_PER_BEAT = 4;
inline constexpr double MIN_NOTE_SECONDS = 0.08;
inline constexpr int TICKS_PER_BEAT = 480;
inline constexpr double QUANTIZE_STRENGTH = 0.0;
inline constexpr std::pair<int, int> DEFAULT_TIME_SIGNATURE{4, 4};

struct NoteEvent {
  double start_seconds = 0;
  double end_seconds = 0;
  int pitch = 0;
  std::optional<double> amplitude;  // 0..1; missing counts as 0.75
};

struct QuantizedNote {
  int pitch = 0;
  double start_beats = 0;
  double duration_beats = 0;
  int velocity = 1;
  bool operator==(const QuantizedNote&) const = default;
};

struct QuantizeResult {
  std::vector<QuantizedNote> notes;
  double bpm = 120.0;
};

// Moves `x` (beats) toward the nearest of `grid` lines per beat by `strength`.
double snap_to_grid(double x, int grid, double strength);

// Median gap of at least MIN_NOTE_SECONDS between consecutive onsets, as bpm;
// `fallback_beat_seconds` when there is no such gap.
double estimate_bpm_from_onsets(const std::vector<double>& onsets, double fallback_beat_seconds);

// `bpm` absent, 0 or negative means "estimate".
QuantizeResult quantize_note_events_to_grid(const std::vector<NoteEvent>& events,
                                            std::optional<double> bpm = std::nullopt,
                                            double quantize_strength = 1.0);

// Writes a format-0 file at 480 ticks per beat: time signature, tempo, notes.
// Throws std::runtime_error for an out-of-range note or a bpm that gives no
// valid tempo.
void write_quantized_midi(const std::vector<QuantizedNote>& notes, double bpm,
                          const std::filesystem::path& path,
                          std::pair<int, int> time_signature = DEFAULT_TIME_SIGNATURE);

}  // namespace midi
