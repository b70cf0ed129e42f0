// libFuzzer target: arbitrary bytes through the reader, the running-status
// repair and every payload step that follows a successful read; the payload
// text written from the typed payload must equal the JSON value's text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "core/logging.hpp"
#include "midi/loading.hpp"
#include "midi/note_format.hpp"
#include "midi/payload.hpp"
#include "midi/payload_model.hpp"
#include "midi/segments.hpp"

// Keeps log records of the steps (compression, guards) out of the way.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  core::set_log_stream(std::fopen("/dev/null", "w"));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  midi::ReadResult result = midi::read_midi_bytes(bytes);
  if (result.error == midi::ReadError::running_status_at_track_start) {
    if (const auto repaired = midi::repair_midi_cross_track_running_status(bytes))
      result = midi::read_midi_bytes(*repaired);
  }
  if (!result.ok()) return 0;
  const midi::MidiPayload typed = midi::midi_payload(result.file);
  const core::Json payload = midi::to_json(typed);
  // The text written from the typed payload is the JSON value's text.
  if (midi::payload_json_text(typed) != core::compact_json(payload)) __builtin_trap();
  const std::int64_t bar = midi::payload_bar_ticks(payload);
  const core::Json compressed = midi::compress_payload(payload, bar);
  (void)core::compact_json(midi::midi_payload_with_named_tuple_notes(compressed, midi::PitchNaming::logic));
  try {
    (void)midi::expand_payload(compressed, bar);
  } catch (const midi::PayloadError&) {
  }
  try {
    (void)midi::write_midi_bytes(result.file);
  } catch (const midi::EventError&) {
  }
  return 0;
}
