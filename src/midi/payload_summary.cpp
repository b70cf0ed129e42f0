/*
 * Boils a note payload down to counts, tempo and clip length, once for the JSON form and once for
 * the typed form. The latest note end in ticks becomes beats if the division is positive, and
 * beats become seconds if the tempo is positive too. A value missing early in that chain therefore
 * leaves the later ones empty.
 */
#include "midi/payload_summary.hpp"

#include <algorithm>
#include <cmath>

#include "midi/payload_walk.hpp"

namespace midi {
namespace {

std::optional<double> number_or_nothing(const core::Json* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

}  // namespace

MidiPayloadSummary summarize_midi_payload(const core::Json& payload) {
  MidiPayloadSummary summary;
  if (!payload.is_object()) return summary;
  for_each_track(payload, [&](const core::Json&) { summary.track_count += 1; });
  for_each_note(payload, [&](const core::Json& note) {
    summary.note_count += 1;
    const core::Json* start = core::present_member(note, "start");
    const core::Json* duration = core::present_member(note, "duration");
    // A member that is not found counts as 0. One that is found but cannot be read as an integer
    // drops the note from the length, though it has already been counted.
    const auto start_ticks = start != nullptr ? core::loose_integer(*start) : std::optional<long>(0);
    const auto duration_ticks = duration != nullptr ? core::loose_integer(*duration) : std::optional<long>(0);
    if (!start_ticks || !duration_ticks) return;
    // Start and duration are clamped separately: start -10 with duration 20 ends at 20, not 10.
    const long end = std::max(0L, *start_ticks) + std::max(0L, *duration_ticks);
    summary.clip_length_ticks = std::max(summary.clip_length_ticks, end);
  });
  if (const auto tpb = number_or_nothing(core::present_member(payload, "ticks_per_beat")))
    summary.ticks_per_beat = static_cast<long>(std::trunc(*tpb));
  summary.bpm = number_or_nothing(core::present_member(payload, "bpm"));
  if (summary.ticks_per_beat && *summary.ticks_per_beat > 0)
    summary.clip_length_beats =
        static_cast<double>(summary.clip_length_ticks) / static_cast<double>(*summary.ticks_per_beat);
  // For example, 1920 ticks at 480 per beat are 4 beats, and at 120 bpm 4 * 60 / 120 gives 2
  // seconds.
  if (summary.clip_length_beats && summary.bpm && *summary.bpm > 0)
    summary.clip_length_seconds_estimate = *summary.clip_length_beats * 60.0 / *summary.bpm;
  return summary;
}

// A track in event form has empty `notes`, so it adds to the track count only.
MidiPayloadSummary summarize_midi_payload(const MidiPayload& payload) {
  MidiPayloadSummary summary;
  summary.track_count = static_cast<long>(payload.tracks.size());
  for (const PayloadTrack& track : payload.tracks)
    for (const Note& note : track.notes) {
      summary.note_count += 1;
      const long end =
          static_cast<long>(std::max<std::int64_t>(0, note.start) + std::max<std::int64_t>(0, note.duration));
      summary.clip_length_ticks = std::max(summary.clip_length_ticks, end);
    }
  summary.ticks_per_beat = payload.ticks_per_beat;
  summary.bpm = payload.bpm;
  if (*summary.ticks_per_beat > 0)
    summary.clip_length_beats =
        static_cast<double>(summary.clip_length_ticks) / static_cast<double>(*summary.ticks_per_beat);
  if (summary.clip_length_beats && summary.bpm && *summary.bpm > 0)
    summary.clip_length_seconds_estimate = *summary.clip_length_beats * 60.0 / *summary.bpm;
  return summary;
}

}  // namespace midi
