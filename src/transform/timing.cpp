// Timing and length operations: quantize, swing, shift, double and half time,
// reverse, legato, staccato, fixed lengths and strummed chords. Positions
// are counted from the start of each bar, so a grid that does not divide the
// bar (a whole note in 3/4) still snaps to the bar lines.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>

#include "transform/edits.hpp"

namespace transform::detail {
namespace {

using midi::MidiPayload;
using midi::Note;

// Returns the position of `start` within its bar and the bar's start.
std::pair<std::int64_t, std::int64_t> in_bar(std::int64_t start, std::int64_t bar) {
  const std::int64_t within = start % bar;
  return {within, start - within};
}

}  // namespace

MidiPayload edit(const MidiPayload& in, const Quantize& op, const Selection& selection) {
  MidiPayload out = in;
  const std::int64_t grid = op.grid.ticks(midi::payload_ticks_per_beat(in));
  const std::int64_t bar = midi::payload_bar_ticks(in);
  for_selected(out, selection, [&](Note& note) {
    const auto [within, bar_start] = in_bar(note.start, bar);
    const std::int64_t target = bar_start + std::min(round_ratio(within, grid) * grid, bar);
    const std::int64_t distance = target - note.start;
    if (std::abs(distance) * 100 <= static_cast<std::int64_t>(op.window) * grid && op.window > 0) return;
    note.start += round_ratio(distance * op.strength, 100);
  });
  return out;
}

MidiPayload edit(const MidiPayload& in, const Swing& op, const Selection& selection) {
  MidiPayload out = in;
  const std::int64_t unit = NoteValue{.denominator = op.denominator}.ticks(midi::payload_ticks_per_beat(in));
  const std::int64_t pair = 2 * unit;
  const std::int64_t bar = midi::payload_bar_ticks(in);
  const std::int64_t off_beat = round_ratio(pair * op.percent, 100);
  // Time within each pair is stretched piecewise: the first unit to the
  // swung off-beat, the rest to the end of the pair. On-beats stay put.
  for_selected(out, selection, [&](Note& note) {
    const std::int64_t within_bar = in_bar(note.start, bar).first;
    const std::int64_t q = within_bar % pair;
    const std::int64_t moved = q <= unit ? round_ratio(q * off_beat, unit)
                                         : off_beat + round_ratio((q - unit) * (pair - off_beat), unit);
    note.start += moved - q;
  });
  return out;
}

MidiPayload edit(const MidiPayload& in, const Shift& op, const Selection& selection) {
  const std::int64_t per = op.unit == TimeUnit::ticks   ? 1
                           : op.unit == TimeUnit::beats ? midi::payload_ticks_per_beat(in)
                                                        : midi::payload_bar_ticks(in);
  const std::int64_t delta = op.amount * per;
  MidiPayload out = in;
  std::size_t early = 0;
  for_selected(out, selection, [&](Note& note) {
    if (note.start + delta < 0) ++early;
    note.start += delta;
  });
  if (early > 0)
    throw TransformError(fmt::format("Shifting by {} ticks would move {} note{} before the start of the clip",
                                     delta, early, early == 1 ? "" : "s"),
                         "amount");
  return out;
}

MidiPayload edit(const MidiPayload& in, const TimeScale& op, const Selection& selection) {
  MidiPayload out = in;
  for_selected(out, selection, [&](Note& note) {
    if (op.double_time) {
      note.start = round_ratio(note.start, 2);
      note.duration = note.duration > 0 ? std::max<std::int64_t>(1, round_ratio(note.duration, 2)) : 0;
    } else {
      note.start *= 2;
      note.duration *= 2;
    }
  });
  return out;
}

MidiPayload edit(const MidiPayload& in, const Reverse&, const Selection& selection, std::int64_t clip_ticks) {
  MidiPayload out = in;
  for_selected(out, selection, [&](Note& note) { note.start = clip_ticks - (note.start + note.duration); });
  return out;
}

MidiPayload edit(const MidiPayload& in, const Legato&, const Selection& selection) {
  MidiPayload out = in;
  for (std::size_t t = 0; t < out.tracks.size(); ++t) {
    std::vector<Note>& notes = out.tracks[t].notes;
    // A voice is a channel of the track: each note runs to the next start
    // after its own; the last notes keep their lengths.
    std::map<int, std::vector<std::int64_t>> starts;
    for (const Note& note : notes)
      if (selection.holds(t, note)) starts[note.channel].push_back(note.start);
    for (auto& [channel, list] : starts)
      std::sort(list.begin(), list.end());
    for (Note& note : notes) {
      if (!selection.holds(t, note)) continue;
      const std::vector<std::int64_t>& list = starts[note.channel];
      const auto next = std::upper_bound(list.begin(), list.end(), note.start);
      if (next != list.end()) note.duration = *next - note.start;
    }
    sort_notes(notes);
  }
  return out;
}

MidiPayload edit(const MidiPayload& in, const Staccato& op, const Selection& selection) {
  MidiPayload out = in;
  for_selected(out, selection, [&](Note& note) {
    if (note.duration > 0)
      note.duration = std::max<std::int64_t>(1, round_ratio(note.duration * op.gate, 100));
  });
  return out;
}

MidiPayload edit(const MidiPayload& in, const FixedLength& op, const Selection& selection) {
  MidiPayload out = in;
  const std::int64_t length = op.value.ticks(midi::payload_ticks_per_beat(in));
  for_selected(out, selection, [&](Note& note) { note.duration = length; });
  return out;
}

MidiPayload edit(const MidiPayload& in, const Strum& op, const Selection& selection) {
  MidiPayload out = in;
  const std::int64_t step = ms_to_ticks(in, op.ms);
  for (std::size_t t = 0; t < out.tracks.size(); ++t) {
    std::vector<Note>& notes = out.tracks[t].notes;
    // A chord: two or more selected notes of one channel starting together.
    std::map<std::pair<int, std::int64_t>, std::vector<std::size_t>> chords;
    for (std::size_t i = 0; i < notes.size(); ++i)
      if (selection.holds(t, notes[i])) chords[{notes[i].channel, notes[i].start}].push_back(i);
    for (auto& [where, members] : chords) {
      if (members.size() < 2) continue;
      std::sort(members.begin(), members.end(), [&](std::size_t a, std::size_t b) {
        return op.up ? std::tie(notes[a].pitch, a) < std::tie(notes[b].pitch, b)
                     : std::tie(notes[b].pitch, a) < std::tie(notes[a].pitch, b);
      });
      // Each later note starts later and ends where it did.
      for (std::size_t k = 1; k < members.size(); ++k) {
        Note& note = notes[members[k]];
        const std::int64_t delay = static_cast<std::int64_t>(k) * step;
        note.start += delay;
        if (note.duration > 0) note.duration = std::max<std::int64_t>(1, note.duration - delay);
      }
    }
    sort_notes(notes);
  }
  return out;
}

}  // namespace transform::detail
