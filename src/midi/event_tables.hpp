// The tables behind the event model that the reader, the writer and the
// event form share: kind names with their meta type bytes, the system
// messages an SMF track may hold, and the range check behind EventError.
// Private to the midi library.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "midi/events.hpp"

namespace midi::detail {

struct KindInfo {
  EventKind kind;
  std::string_view name;
  int meta_type;  // -1 for non-meta kinds
};

inline constexpr std::array<KindInfo, 35> KINDS{{
    {EventKind::note_off, "note_off", -1},
    {EventKind::note_on, "note_on", -1},
    {EventKind::polytouch, "polytouch", -1},
    {EventKind::control_change, "control_change", -1},
    {EventKind::program_change, "program_change", -1},
    {EventKind::aftertouch, "aftertouch", -1},
    {EventKind::pitchwheel, "pitchwheel", -1},
    {EventKind::sysex, "sysex", -1},
    {EventKind::quarter_frame, "quarter_frame", -1},
    {EventKind::songpos, "songpos", -1},
    {EventKind::song_select, "song_select", -1},
    {EventKind::tune_request, "tune_request", -1},
    {EventKind::clock, "clock", -1},
    {EventKind::start, "start", -1},
    {EventKind::continue_, "continue", -1},
    {EventKind::stop, "stop", -1},
    {EventKind::active_sensing, "active_sensing", -1},
    {EventKind::sequence_number, "sequence_number", 0x00},
    {EventKind::text, "text", 0x01},
    {EventKind::copyright, "copyright", 0x02},
    {EventKind::track_name, "track_name", 0x03},
    {EventKind::instrument_name, "instrument_name", 0x04},
    {EventKind::lyrics, "lyrics", 0x05},
    {EventKind::marker, "marker", 0x06},
    {EventKind::cue_marker, "cue_marker", 0x07},
    {EventKind::device_name, "device_name", 0x09},
    {EventKind::channel_prefix, "channel_prefix", 0x20},
    {EventKind::midi_port, "midi_port", 0x21},
    {EventKind::end_of_track, "end_of_track", 0x2F},
    {EventKind::set_tempo, "set_tempo", 0x51},
    {EventKind::smpte_offset, "smpte_offset", 0x54},
    {EventKind::time_signature, "time_signature", 0x58},
    {EventKind::key_signature, "key_signature", 0x59},
    {EventKind::sequencer_specific, "sequencer_specific", 0x7F},
    {EventKind::unknown_meta, "unknown_meta", -1},
}};

inline const KindInfo& info(EventKind kind) {
  return KINDS[static_cast<std::size_t>(kind)];
}

// Returns the kind of a meta event of type byte `type` with `length` data
// bytes: unknown_meta when the data is too short to decode.
EventKind meta_kind(std::uint8_t type, std::size_t length);

// A system message an SMF track may hold, with its data-byte count.
struct SystemKind {
  int status;
  EventKind kind;
  int count;
};
const SystemKind* system_kind_of_status(int status);
const SystemKind* system_kind_of(EventKind kind);

// Throws EventError "{field} must be in range {lo}..{hi}" when `value` is outside.
void check_range(std::string_view field, std::int64_t value, std::int64_t lo, std::int64_t hi);

}  // namespace midi::detail
