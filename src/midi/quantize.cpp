/*
 * Puts transcribed notes on a beat grid and writes such notes as MIDI. Events are filtered and
 * sorted first, then the tempo comes from the caller or from the gaps between onsets, and seconds
 * become beats counted from the first kept note. Writing is a separate step that turns beats into
 * ticks and builds the track from note objects.
 */
#include "midi/quantize.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "midi/numbers.hpp"
#include "midi/payload.hpp"

namespace midi {

double snap_to_grid(double x, int grid, double strength) {
  const double nearest = static_cast<double>(round_half_even(x * grid)) / grid;
  return x + strength * (nearest - x);
}

double estimate_bpm_from_onsets(const std::vector<double>& onsets, double fallback_beat_seconds) {
  std::vector<double> gaps;
  for (std::size_t i = 1; i < onsets.size(); ++i) {
    const double gap = onsets[i] - onsets[i - 1];
    // Notes of a chord start almost together; their tiny gaps would pull the median down and the
    // tempo up.
    if (gap >= MIN_NOTE_SECONDS) gaps.push_back(gap);
  }
  double beat = fallback_beat_seconds;
  if (!gaps.empty()) {
    std::sort(gaps.begin(), gaps.end());
    const std::size_t mid = gaps.size() / 2;
    beat = gaps.size() % 2 == 1 ? gaps[mid] : (gaps[mid - 1] + gaps[mid]) / 2.0;
  }
  return 60.0 / beat;
}

QuantizeResult quantize_note_events_to_grid(const std::vector<NoteEvent>& events, std::optional<double> bpm,
                                            double quantize_strength) {
  std::vector<NoteEvent> kept;
  for (const auto& ev : events) {
    // NaN has to be gone before the sort, because it would break the strict ordering the
    // comparison must provide.
    if (!std::isfinite(ev.start_seconds) || !std::isfinite(ev.end_seconds)) continue;
    if (ev.end_seconds - ev.start_seconds < MIN_NOTE_SECONDS) continue;
    kept.push_back(ev);
  }
  std::stable_sort(kept.begin(), kept.end(), [](const NoteEvent& a, const NoteEvent& b) {
    return std::tie(a.start_seconds, a.pitch) < std::tie(b.start_seconds, b.pitch);
  });
  QuantizeResult result;
  if (kept.empty()) return result;
  double tempo = bpm.value_or(0);
  // The negated test also catches NaN, which then leads to an estimate.
  if (!(tempo > 0) || !std::isfinite(tempo)) {
    std::vector<double> onsets;
    for (const auto& ev : kept)
      onsets.push_back(ev.start_seconds);
    // Without a usable gap the first note's length serves as the beat; the floor of 0.5 s keeps
    // that fallback at 120 bpm or slower.
    const double fallback = std::max(kept.front().end_seconds - kept.front().start_seconds, 0.5);
    tempo = estimate_bpm_from_onsets(onsets, fallback);
  }
  const double beat = 60.0 / tempo;
  const double strength = std::clamp(std::isnan(quantize_strength) ? 0.0 : quantize_strength, 0.0, 1.0);
  const double origin = kept.front().start_seconds;
  for (const auto& ev : kept) {
    QuantizedNote note;
    note.pitch = ev.pitch;
    note.start_beats = snap_to_grid((ev.start_seconds - origin) / beat, GRID_DIVISIONS_PER_BEAT, strength);
    // A short note can snap to length 0, so it keeps at least one grid step, a quarter of a beat.
    note.duration_beats =
        std::max(snap_to_grid((ev.end_seconds - ev.start_seconds) / beat, GRID_DIVISIONS_PER_BEAT, strength),
                 1.0 / GRID_DIVISIONS_PER_BEAT);
    const double amplitude = ev.amplitude.value_or(0.75);
    // The lower bound is 1 because a note-on with velocity 0 means note-off. The default amplitude
    // 0.75 gives 95.25, so 95.
    note.velocity = static_cast<int>(
        std::clamp<std::int64_t>(round_half_even(std::isfinite(amplitude) ? amplitude * 127 : 0), 1, 127));
    result.notes.push_back(note);
  }
  result.bpm = tempo;
  return result;
}

void write_quantized_midi(const std::vector<QuantizedNote>& notes, double bpm,
                          const std::filesystem::path& path, std::pair<int, int> time_signature) {
  core::Json objects = core::Json::array();
  for (const auto& n : notes) {
    core::Json note = core::Json::object();
    note["pitch"] = n.pitch;
    note["start"] = round_half_even(n.start_beats * TICKS_PER_BEAT);
    note["duration"] = round_half_even(n.duration_beats * TICKS_PER_BEAT);
    note["velocity"] = n.velocity;
    objects.push_back(std::move(note));
  }
  if (!(bpm > 0) || !std::isfinite(bpm)) throw std::runtime_error(fmt::format("Invalid bpm: {}", bpm));
  MidiFile file;
  file.type = 0;
  file.ticks_per_beat = TICKS_PER_BEAT;
  try {
    Track track = note_objects_to_midi_track(objects, round_half_even(60'000'000.0 / bpm));
    // Placed in front at time 0, the event leaves the timing of the tempo and notes behind it
    // unchanged.
    track.events.insert(track.events.begin(),
                        Event::time_signature(0, time_signature.first, time_signature.second, 24, 8));
    file.tracks.push_back(std::move(track));
    save_midi_file(file, path);
  } catch (const EventError& exc) {
    throw std::runtime_error(fmt::format("Invalid MIDI file: {}", exc.what()));
  }
}

}  // namespace midi
