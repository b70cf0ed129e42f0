// The clip summary that the stages hand to call telemetry, taken from the
// MIDI payload summary: the LLM library records the numbers and knows
// nothing of MIDI.
#pragma once

#include "llm/telemetry.hpp"
#include "midi/payload_summary.hpp"

namespace pipeline {

inline llm::ClipSummary telemetry_clip_summary(const midi::MidiPayloadSummary& summary) {
  return {.track_count = summary.track_count,
          .note_count = summary.note_count,
          .clip_length_ticks = summary.clip_length_ticks,
          .clip_length_beats = summary.clip_length_beats,
          .clip_length_seconds_estimate = summary.clip_length_seconds_estimate,
          .ticks_per_beat = summary.ticks_per_beat,
          .bpm = summary.bpm};
}

}  // namespace pipeline
