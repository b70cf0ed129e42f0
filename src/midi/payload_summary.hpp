// The shape of a note payload in a few numbers (tracks, notes, clip length in
// ticks, beats and seconds, tempo), as telemetry rows and prompts report it.
#pragma once

#include <optional>

#include "core/json.hpp"
#include "midi/payload_model.hpp"

namespace midi {

// The shape of a MIDI payload in its flat JSON form.
struct MidiPayloadSummary {
  long track_count = 0;
  long note_count = 0;
  long clip_length_ticks = 0;
  std::optional<double> clip_length_beats;
  std::optional<double> clip_length_seconds_estimate;
  std::optional<long> ticks_per_beat;
  std::optional<double> bpm;
};

// Summarises a payload (anything but an object gives zero counts and nulls).
// Tracks and notes that are not objects are skipped; a note whose start or
// duration is not a whole number (integers, floats truncated, digit strings)
// counts as a note but not towards the clip length.
MidiPayloadSummary summarize_midi_payload(const core::Json& payload);

// The same summary of a typed payload.
MidiPayloadSummary summarize_midi_payload(const MidiPayload& payload);

}  // namespace midi
