// What a model's answer may change of a clip, and nothing more. A model sees
// the clip loop-compressed (each repeated bar with the velocities of its
// first occurrence), in beats rounded to a thousandth (named tuples) or
// without channels (note objects), and never sees its meter, tempo map or
// length. Reading an answer against that view, each note the model left as
// it was shown gets back what the view hid (exact timing, velocity,
// channel); only starts and ends the model moved, and notes it added, are
// put on the grid; the clip keeps its tempo and meter events and its length.
//
//   midi::MidiPayload kept = midi::keep_unasked(
//       input, std::move(answer),
//       {.carries_channels = false, .quantize_policy = midi::QuantizePolicy::snap_to_grid});
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "midi/payload_model.hpp"
#include "midi/quantize_policy.hpp"

namespace midi {

// How an answer was written and what it may change.
struct AnswerReading {
  // The answer rewrites the input (an edit); false for a new layer, whose
  // notes are all new.
  bool edit = true;
  // Times travelled as beats rounded to a thousandth (named tuples).
  bool beats = false;
  // The note format can carry a channel back.
  bool carries_channels = true;
  QuantizePolicy quantize_policy = QuantizePolicy::snap_to_grid;
  // The instruction asks for more bars than the clip has.
  bool may_extend = false;
  // The clip's length to keep; the input's when not given; 0 leaves the
  // answer's length alone (see cut_to_length).
  std::optional<std::int64_t> length_ticks{};
};

// Drops the notes that start at or after `length` and cuts those that run
// past it; the clip then ends there.
void cut_to_length(MidiPayload& payload, std::int64_t length);

// The input as the model was shown it: repeated bars with the velocities of
// their first occurrence, times rounded as the note format rounds them,
// channels only where the format carries them. Notes keep their positions
// in the input's tracks.
MidiPayload clip_as_shown(const MidiPayload& input, const AnswerReading& reading);

// The answer with what the model did not change restored from `input`, its
// changed timing snapped (under `snap_to_grid`), cut to the clip's length,
// with the input's tempo and meter events.
MidiPayload keep_unasked(const MidiPayload& input, MidiPayload answer, const AnswerReading& reading);

// Describes the first note of the answer's segment lists that does not fit
// in its unit (starts before it, or ends after it) where the clip as shown
// had no such note at that place; nothing when every note fits.
std::optional<std::string> note_past_its_unit(const core::Json& midi_json, const MidiPayload& shown);

// The nearest grid position to `ticks`: multiples of a 24th of a beat, or
// (with `tuplets`) of a fifth or a seventh of a beat, each rounded to a
// tick; on a tie the 24th wins. `ticks` itself (rounded) when the resolution
// has no grid. keep_unasked takes a tuplet position only for notes that sit
// on it with another note of their beat.
std::int64_t snap_tick(double ticks, int ticks_per_beat, bool tuplets = true);

// Returns true when `instruction` asks for the clip to grow: it names more
// bars than the clip holds, or asks to extend, lengthen or continue it.
bool instruction_extends_clip(std::string_view instruction, const MidiPayload& input);

}  // namespace midi
