// The operations one by one, over the notes a selection holds; apply() in
// operations.cpp picks the one an Operation names. Each returns the payload
// with only the selected notes changed, every track's notes sorted as a
// read file sorts them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "transform/operations.hpp"

namespace transform::detail {

// The notes an operation may touch: one track or all, drums or not.
struct Selection {
  std::optional<std::size_t> track{};
  bool drums = true;

  bool holds(std::size_t track_index, const midi::Note& note) const {
    return (!track || *track == track_index) && (drums || note.channel != DRUM_CHANNEL);
  }
};

// Calls `edit` on every selected note of `payload`, then sorts each track.
void for_selected(midi::MidiPayload& payload, const Selection& selection,
                  const std::function<void(midi::Note&)>& edit);

// Sorts a track's notes by start, channel, pitch, duration and velocity.
void sort_notes(std::vector<midi::Note>& notes);

// Ticks of `ms` milliseconds at the payload's tempo (120 bpm when it has none).
std::int64_t ms_to_ticks(const midi::MidiPayload& payload, double ms);

midi::MidiPayload edit(const midi::MidiPayload& in, const Transpose& op, const Selection& selection);
midi::MidiPayload edit(const midi::MidiPayload& in, const DiatonicTranspose& op, const Selection& selection);
midi::MidiPayload edit(const midi::MidiPayload& in, const Invert& op, const Selection& selection);
midi::MidiPayload edit(const midi::MidiPayload& in, const OctaveDouble& op, const Selection& selection);

midi::MidiPayload edit(const midi::MidiPayload& in, const Quantize& op, const Selection& selection);
midi::MidiPayload edit(const midi::MidiPayload& in, const Swing& op, const Selection& selection);
midi::MidiPayload edit(const midi::MidiPayload& in, const Shift& op, const Selection& selection);
midi::MidiPayload edit(const midi::MidiPayload& in, const TimeScale& op, const Selection& selection);
midi::MidiPayload edit(const midi::MidiPayload& in, const Reverse& op, const Selection& selection,
                       std::int64_t clip_ticks);
midi::MidiPayload edit(const midi::MidiPayload& in, const Legato& op, const Selection& selection);
midi::MidiPayload edit(const midi::MidiPayload& in, const Staccato& op, const Selection& selection);
midi::MidiPayload edit(const midi::MidiPayload& in, const FixedLength& op, const Selection& selection);
midi::MidiPayload edit(const midi::MidiPayload& in, const Strum& op, const Selection& selection);

midi::MidiPayload edit(const midi::MidiPayload& in, const SetVelocity& op, const Selection& selection);
midi::MidiPayload edit(const midi::MidiPayload& in, const AddVelocity& op, const Selection& selection);
midi::MidiPayload edit(const midi::MidiPayload& in, const ScaleVelocity& op, const Selection& selection);
midi::MidiPayload edit(const midi::MidiPayload& in, const VelocitySpread& op, const Selection& selection);
midi::MidiPayload edit(const midi::MidiPayload& in, const VelocityRamp& op, const Selection& selection);
midi::MidiPayload edit(const midi::MidiPayload& in, const Accent& op, const Selection& selection);
midi::MidiPayload edit(const midi::MidiPayload& in, const Humanize& op, const Selection& selection,
                       std::uint64_t seed);

}  // namespace transform::detail
