// Velocity operations and humanizing. Velocities stay within 1 to 127.
#include <algorithm>
#include <set>

#include "transform/edits.hpp"

namespace transform::detail {
namespace {

using midi::MidiPayload;
using midi::Note;

// Takes 64 bits so that a large sum or product is cut to range before it is narrowed to int. The
// floor is 1 because a MIDI note-on with velocity 0 means note-off.
int clamp_velocity(std::int64_t value) {
  return static_cast<int>(std::clamp<std::int64_t>(value, 1, 127));
}

// Works on a copy and clamps whatever `map` returns, so the edits below may compute values outside
// the range. `map` sees the note before its velocity is replaced.
MidiPayload map_velocities(const MidiPayload& in, const Selection& selection,
                           const std::function<std::int64_t(const Note&)>& map) {
  MidiPayload out = in;
  for_selected(out, selection, [&](Note& note) { note.velocity = clamp_velocity(map(note)); });
  return out;
}

// A small, fixed generator, so that a seed gives the same clip on every
// build and platform.
class SplitMix {
 public:
  explicit SplitMix(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // A value in -spread..spread.
  std::int64_t within(std::int64_t spread) {
    // Returns without drawing, so a spread of 0 does not advance the sequence.
    if (spread <= 0) return 0;
    // With spread 3 the remainder is 0 to 6 and the result -3 to 3.
    return static_cast<std::int64_t>(next() % static_cast<std::uint64_t>(2 * spread + 1)) - spread;
  }

 private:
  std::uint64_t state_;
};

}  // namespace

MidiPayload edit(const MidiPayload& in, const SetVelocity& op, const Selection& selection) {
  return map_velocities(in, selection, [&](const Note&) { return op.value; });
}

MidiPayload edit(const MidiPayload& in, const AddVelocity& op, const Selection& selection) {
  return map_velocities(in, selection, [&](const Note& note) { return note.velocity + op.delta; });
}

MidiPayload edit(const MidiPayload& in, const ScaleVelocity& op, const Selection& selection) {
  return map_velocities(in, selection, [&](const Note& note) {
    return round_ratio(std::int64_t{note.velocity} * op.percent, 100);
  });
}

// Moves velocities away from a centre, or towards it without `expand`. With centre 64 and 50
// percent, velocity 84 becomes 64 + 30 = 94 when expanding and 64 + 10 = 74 otherwise.
MidiPayload edit(const MidiPayload& in, const VelocitySpread& op, const Selection& selection) {
  std::int64_t centre = op.centre.value_or(0);
  if (!op.centre) {
    std::int64_t sum = 0, count = 0;
    for (std::size_t t = 0; t < in.tracks.size(); ++t)
      for (const Note& note : in.tracks[t].notes)
        if (selection.holds(t, note)) sum += note.velocity, ++count;
    // An empty selection has no average; the fixed centre avoids dividing by zero.
    centre = count > 0 ? round_ratio(sum, count) : 64;
  }
  const std::int64_t factor = op.expand ? 100 + op.percent : 100 - op.percent;
  return map_velocities(in, selection, [&](const Note& note) {
    return centre + round_ratio((note.velocity - centre) * factor, 100);
  });
}

MidiPayload edit(const MidiPayload& in, const VelocityRamp& op, const Selection& selection) {
  const auto in_range = [&](const Note& note) {
    const std::int64_t bar = in.bar_of(note.start);
    return (!op.first_bar || bar >= *op.first_bar) && (!op.last_bar || bar <= *op.last_bar);
  };
  // The first note of the range gets `from`, the last `to`, the ones
  // between in proportion to their starts.
  std::set<std::int64_t> starts;
  for (std::size_t t = 0; t < in.tracks.size(); ++t)
    for (const Note& note : in.tracks[t].notes)
      if (selection.holds(t, note) && in_range(note)) starts.insert(note.start);
  if (starts.empty()) return in;
  const std::int64_t first = *starts.begin();
  const std::int64_t span = *starts.rbegin() - first;
  return map_velocities(in, selection, [&](const Note& note) -> std::int64_t {
    if (!in_range(note)) return note.velocity;
    // All notes in range start together, so there is no span to divide by.
    if (span == 0) return op.from;
    // From 40 to 100 over 960 ticks, a note 480 ticks in gets 40 + 60 * 480 / 960 = 70.
    return op.from + round_ratio(std::int64_t{op.to - op.from} * (note.start - first), span);
  });
}

MidiPayload edit(const MidiPayload& in, const Accent& op, const Selection& selection) {
  const std::int64_t beat = midi::payload_ticks_per_beat(in);
  const std::int64_t bar = midi::payload_bar_ticks(in);
  // A note counts as on its beat within a thirty-second note of it.
  const std::int64_t tolerance = beat / 8;
  const std::set<int> beats(op.beats.begin(), op.beats.end());
  return map_velocities(in, selection, [&](const Note& note) -> std::int64_t {
    const std::int64_t within = note.start % bar;
    const std::int64_t nearest = round_ratio(within, beat);
    if (std::abs(within - nearest * beat) > tolerance) return note.velocity;
    // A note just before the bar line rounds up to the beat after the last one, which the
    // remainder turns into beat 1: with 480-tick beats in a 1920-tick bar, tick 1900 gives nearest
    // 4, and 4 % 4 + 1 = 1.
    const int number = static_cast<int>(nearest % (bar / beat)) + 1;
    return beats.count(number) ? note.velocity + op.amount : note.velocity;
  });
}

MidiPayload edit(const MidiPayload& in, const Humanize& op, const Selection& selection, std::uint64_t seed) {
  MidiPayload out = in;
  SplitMix random(seed);
  const std::int64_t timing = ms_to_ticks(in, op.timing_ms);
  for (std::size_t t = 0; t < out.tracks.size(); ++t) {
    for (Note& note : out.tracks[t].notes) {
      if (!selection.holds(t, note)) continue;
      // Timing is drawn before velocity, and notes outside the selection draw nothing; changing
      // either gives other results for the same seed. A shift past the clip's start stops at tick
      // 0.
      note.start = std::max<std::int64_t>(0, note.start + random.within(timing));
      note.velocity = clamp_velocity(note.velocity + random.within(op.velocity));
    }
    // The shifts may have changed the order of the notes.
    sort_notes(out.tracks[t].notes);
  }
  return out;
}

}  // namespace transform::detail
