// libFuzzer target: a model's answer (any JSON) through named-tuple
// conversion, segment expansion, the editor guards and payload validation.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string_view>

#include "core/json.hpp"
#include "core/logging.hpp"
#include "midi/note_format.hpp"
#include "midi/payload.hpp"
#include "midi/segments.hpp"

// Keeps log records of the steps (compression, guards) out of the way.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  core::set_log_stream(std::fopen("/dev/null", "w"));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parsed = core::parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) return 0;
  try {
    core::Json payload = midi::convert_named_tuple_midi_json(*parsed, 480, midi::PitchNaming::ableton);
    payload = midi::expand_payload(payload, 1920);
    (void)midi::describe_output_structure(*parsed);
    payload = midi::maybe_fix_beat_fraction_durations(payload, payload, 480);
    payload = midi::apply_quantize_policy_to_midi_payload(payload, midi::QuantizePolicy::snap_to_grid, 480);
    (void)midi::validate_midi_payload(midi::coerce_note_tracks_to_message_payload(payload));
    midi::validate_editor_output(payload, payload, 480);
  } catch (const std::exception&) {
    // Value and runtime errors are the documented refusals.
  }
  (void)midi::normalize_track_creation_request(*parsed);
  (void)midi::compress_payload(*parsed, 1920);
  return 0;
}
