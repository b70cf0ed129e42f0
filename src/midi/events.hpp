// The Standard MIDI File event model: event kinds named as in the JSON event
// form, one timed event, a track and a file, with the builders that refuse
// out-of-range values.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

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

// A value the writer or the event model refuses (bad format, out-of-range
// field, negative delta, unknown kind). The message is the reason alone.
class EventError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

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

}  // namespace midi
