// The editor's note format and output guards: named-tuple notes
// [pitch, name, start_beats, duration_beats, velocity(, channel)] in both
// directions, bar stripping, the bare-payload test, grid snapping (the
// quantize policy), the repair of durations written in beats, the bar/tick
// confusion guard, and normalisation of a model's request for a new track.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "midi/answer_fidelity.hpp"
#include "midi/payload.hpp"
#include "midi/payload_model.hpp"
#include "midi/quantize_policy.hpp"

namespace midi {

inline constexpr std::size_t AI_TRACK_NAME_MAX_LENGTH = 80;
inline constexpr std::size_t AI_TRACK_REASON_MAX_LENGTH = 240;
inline constexpr std::string_view AI_TRACK_NAME_FALLBACK = "AI MIDI Track";

// Ticks as beats for the model: three decimals at most, an integer when whole.
core::Json fmt_beats(double ticks, int ticks_per_beat);

// The payload's ticks_per_beat when it is a positive integral value within
// int, else 480.
int payload_ticks_per_beat(const core::Json& payload);

// Writes a JSON value as a Python literal ([60, 'C4', 2, 1.5, True, None]).
using core::value_literal;

core::Json note_dict_to_named_tuple(const core::Json& note, int ticks_per_beat, PitchNaming naming);
// The payload with its notes (nested segments included) as named tuples,
// rewritten where it stands (pass a copy to keep one).
core::Json midi_payload_with_named_tuple_notes(core::Json payload, PitchNaming naming);

// One named tuple back to a note object; throws PayloadError.
core::Json named_tuple_to_note_dict(const core::Json& raw_note, std::size_t index, int ticks_per_beat,
                                    PitchNaming naming);
// The model's midi_json with note objects again; throws PayloadError.
core::Json convert_named_tuple_midi_json(core::Json midi_json, int ticks_per_beat, PitchNaming naming);

// The contract paragraph the editor model is given.
std::string named_tuple_note_spec(PitchNaming naming);

// The payload without `bar` in any note of any track's `notes`.
core::Json strip_bar_field_from_payload(core::Json payload);

// Whether a model's reply is a bare payload rather than {midi_json, ...}.
bool looks_like_midi_payload(const core::Json& candidate);

// Snaps starts and durations to ticks_per_beat * beats_per_bar / division
// (rounded down); unchanged when that grid is 0. Throws std::runtime_error
// for a note without numeric start or duration.
core::Json snap_notes_to_grid(core::Json notes, int ticks_per_beat, int beats_per_bar = 4,
                              int snap_division = 96);
// Only `snap_to_grid` changes anything; `humanize` leaves notes as played.
core::Json apply_quantize_policy_to_midi_payload(core::Json payload, QuantizePolicy policy,
                                                 int ticks_per_beat);

struct NoteStats {
  std::size_t note_count = 0;
  std::vector<std::int64_t> starts;
  std::vector<std::int64_t> durations;
};
// Starts and durations (numeric values cut to integers) of every track's notes.
NoteStats extract_note_stats(const core::Json& payload);
NoteStats extract_note_stats(const MidiPayload& payload);
// Raw numeric durations of every track's notes.
std::vector<double> get_raw_durations_from_payload(const core::Json& payload);

// The output with durations scaled by ticks_per_beat when they look like
// beats rather than ticks; otherwise the output unchanged.
core::Json maybe_fix_beat_fraction_durations(const core::Json& input_payload, core::Json output_payload,
                                             int ticks_per_beat);
core::Json maybe_fix_beat_fraction_durations(const MidiPayload& input_payload, core::Json output_payload,
                                             int ticks_per_beat);

// Throws std::runtime_error when the output looks like bar numbers written
// where tick positions belong.
void validate_editor_output(const core::Json& input_payload, const core::Json& output_payload,
                            int ticks_per_beat);
void validate_editor_output(const MidiPayload& input_payload, const core::Json& output_payload,
                            int ticks_per_beat);

// The checks a clip written by a model passes before it is kept, in order:
// the repair of durations written as beat fractions (when asked),
// writability as MIDI events and the bar/tick confusion guard, all against
// the clip the model was given; then what the answer did not change is kept
// from that clip and the quantize policy applied to what it did
// (keep_unasked). Returns the clip to write, or throws.
MidiPayload check_model_clip(const MidiPayload& input_payload, core::Json payload,
                             const AnswerReading& reading, bool repair_beat_fractions);

// The normalised new-track request, or nothing when the candidate asks for
// none or gives no reason.
std::optional<core::Json> normalize_track_creation_request(const core::Json& candidate);

}  // namespace midi
