// The Standard MIDI File reader: untrusted bytes in, one noexcept entry, and
// a graded result that tells every failure apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "midi/events.hpp"

namespace midi {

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
  too_many_notes,  // more notes or events than a refusing ReadLimits allows
  // A time division that is no count of ticks per beat (SMPTE frames, or 0):
  // refused by the clip loader, which works in beats; never by the reader.
  unsupported_division,
};

std::string_view read_error_name(ReadError error);

// The graded result of a read: a failure with its reason, or a file, possibly
// with warnings about defects that were tolerated (unknown chunks, chunks
// beyond the announced track count, stray bytes after the last track).
struct ReadResult {
  ReadError error = ReadError::none;
  std::string message;
  int track = 0;  // the track (from 1) a failure lies in; 0 for the file as a whole
  std::vector<std::string> warnings;
  MidiFile file;

  bool ok() const { return error == ReadError::none; }
};

// Bounds checked while decoding, so that a clip beyond them costs a walk
// over its bytes, never the memory of its events.
struct ReadLimits {
  enum class OverLimit {
    refuse,  // the read fails with too_many_notes
    trim,    // notes beyond the limit are left out (with their note-offs),
             // and so is every later channel event but the note-offs of kept notes
  };
  // Note-ons with a velocity above 0, over all tracks in file order.
  std::size_t max_notes = SIZE_MAX;
  OverLimit over_limit = OverLimit::refuse;

  // Returns the bound on events of every kind over all tracks, notes
  // included: none when max_notes has none, else EVENTS_PER_ALLOWED_NOTE per
  // allowed note, at least MIN_EVENT_LIMIT. Beyond it a refusing read fails
  // with too_many_notes and a trimming one keeps only the note-offs of kept
  // notes.
  std::size_t event_limit() const;
};

// The event bound that follows a note bound: room for dense controller,
// pitch-bend and meta work around every note, while a file of nothing but
// such events costs memory in proportion to the bound, not to the file.
inline constexpr std::size_t EVENTS_PER_ALLOWED_NOTE = 4;
inline constexpr std::size_t MIN_EVENT_LIMIT = 65536;

// Largest file the reader takes in; anything larger is refused unread.
inline constexpr std::uintmax_t MAX_MIDI_FILE_BYTES = 64u * 1024u * 1024u;

// Parses a Standard MIDI File. Never throws; memory use is bounded by a small
// multiple of the input size.
ReadResult read_midi_bytes(std::string_view bytes, const ReadLimits& limits = {}) noexcept;
ReadResult read_midi_file(const std::filesystem::path& path, const ReadLimits& limits = {}) noexcept;

// Reads a whole file into memory; throws std::runtime_error when it cannot.
std::string read_file_bytes(const std::filesystem::path& path);

}  // namespace midi
