// Standard MIDI Files: the event model, a reader of untrusted bytes with one
// noexcept entry and a graded result, a writer that refuses what a DAW would
// choke on, and the JSON event form of a track ("type", "time", fields) that
// round-trips through the event model.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace midi {

// Event kinds, named as in the JSON event form.
enum class EventKind : std::uint8_t {
  // Channel messages.
  note_off,
  note_on,
  polytouch,
  control_change,
  program_change,
  aftertouch,
  pitchwheel,
  // System messages.
  sysex,
  quarter_frame,
  songpos,
  song_select,
  tune_request,
  clock,
  start,
  continue_,
  stop,
  active_sensing,
  // Meta events.
  sequence_number,
  text,
  copyright,
  track_name,
  instrument_name,
  lyrics,
  marker,
  cue_marker,
  device_name,
  channel_prefix,
  midi_port,
  end_of_track,
  set_tempo,
  smpte_offset,
  time_signature,
  key_signature,
  sequencer_specific,
  unknown_meta,
};

// Returns the kind's name in the event form ("note_on", "continue", ...).
std::string_view kind_name(EventKind kind);
bool is_meta_kind(EventKind kind);
bool is_channel_kind(EventKind kind);

// One timed event. Channel messages use `channel`, `data1` and `data2` (the
// raw data bytes: note and velocity, control and value, program, ...); system
// common messages use `data1`/`data2`; sysex and meta events keep their data
// as raw bytes in `bytes` (sysex without the framing F0/F7), and meta events
// their type byte in `meta_type`.
struct Event {
  std::int32_t time = 0;  // delta ticks from the previous event of the track
  EventKind kind = EventKind::end_of_track;
  std::uint8_t meta_type = 0x2F;
  std::int32_t channel = 0;
  std::int32_t data1 = 0;
  std::int32_t data2 = 0;
  std::string bytes;

  static Event note_on(std::int32_t time, int channel, int note, int velocity);
  static Event note_off(std::int32_t time, int channel, int note, int velocity);
  // Builds a meta event of a known kind from its raw data bytes.
  static Event meta(std::int32_t time, std::uint8_t type, std::string data);
  // Throws EventError when `tempo` is outside 0..16777215.
  static Event set_tempo(std::int32_t time, std::int64_t tempo);
  static Event track_name(std::int32_t time, std::string_view latin1_name);
  static Event time_signature(std::int32_t time, int numerator, int denominator, int clocks_per_click = 24,
                              int notated_32nd_notes_per_beat = 8);
  static Event end_of_track(std::int32_t time = 0);

  // Microseconds per quarter note of a set_tempo event.
  std::int64_t tempo() const;
  // 14-bit pitch-wheel value, -8192..8191.
  int pitch() const { return ((data2 << 7) | data1) - 8192; }
  bool operator==(const Event&) const = default;
};

struct Track {
  std::vector<Event> events;
  // Returns the raw bytes of the first track_name event, or empty.
  std::string name() const;
  bool operator==(const Track&) const = default;
};

struct MidiFile {
  int type = 1;
  int ticks_per_beat = 480;
  std::vector<Track> tracks;
  bool operator==(const MidiFile&) const = default;
};

// Why a read failed. `running_status_at_track_start` is kept apart from every
// other failure: it is the one defect the loader knows how to repair.
enum class ReadError {
  none,
  io_error,
  file_too_large,
  not_a_midi_file,
  truncated,
  bad_variable_length,
  running_status_at_track_start,
  undefined_status,
  data_byte_out_of_range,
};

std::string_view read_error_name(ReadError error);

// The graded result of a read: a failure with its reason, or a file, possibly
// with warnings about defects that were tolerated (unknown chunks, chunks
// beyond the announced track count, stray bytes after the last track).
struct ReadResult {
  ReadError error = ReadError::none;
  std::string message;
  std::vector<std::string> warnings;
  MidiFile file;

  bool ok() const { return error == ReadError::none; }
};

// Largest file the reader takes in; anything larger is refused unread.
inline constexpr std::uintmax_t MAX_MIDI_FILE_BYTES = 64u * 1024u * 1024u;

// Parses a Standard MIDI File. Never throws; memory use is bounded by a small
// multiple of the input size.
ReadResult read_midi_bytes(std::string_view bytes) noexcept;
ReadResult read_midi_file(const std::filesystem::path& path) noexcept;

// Reads a whole file into memory; throws std::runtime_error when it cannot.
std::string read_file_bytes(const std::filesystem::path& path);

// A value the writer or the event model refuses (bad format, out-of-range
// field, negative delta, unknown kind). The message is the reason alone.
class EventError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Serialises `file`; each track is ended by exactly one end_of_track event.
// Throws EventError for a format other than 0, 1 or 2, a type-0 file with
// several tracks, a division outside 1..32767, a negative delta time or a value
// outside its MIDI range.
std::string write_midi_bytes(const MidiFile& file);
// Writes the file next to `path` and renames it into place.
void save_midi_file(const MidiFile& file, const std::filesystem::path& path);

// The event form of one event: "type", "time", the kind's fields and, for
// meta events, "is_meta": true. Text fields are the raw bytes read as Latin-1.
core::Json event_to_json(const Event& event);
// Builds an event from its event form; throws EventError naming the reason.
// Unknown keys are refused; "is_meta" and "note_name" must be removed first.
Event event_from_json(const core::Json& message);

// Latin-1 bytes to UTF-8 text, and back (characters beyond U+00FF are kept
// as their UTF-8 bytes so that no name is ever refused).
std::string latin1_to_utf8(std::string_view bytes);
std::string utf8_to_latin1(std::string_view text);

}  // namespace midi
