// The Standard MIDI File writer: refuses what a DAW would choke on, and saves
// through a flushed private file renamed into place.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "midi/events.hpp"

namespace midi {

// Most tracks a written file holds: readers take the header's track count as
// a signed 16-bit number.
inline constexpr std::size_t MAX_TRACKS = 32767;
// Longest system-exclusive message written (data bytes): far above any real
// device dump, and within what hardware and other readers accept.
inline constexpr std::size_t MAX_SYSEX_BYTES = 64 * 1024;

// Serialises `file`; each track is ended by exactly one end_of_track event.
// Throws EventError for a format other than 0, 1 or 2, a type-0 file with
// several tracks, more than MAX_TRACKS tracks, a division outside 1..32767, a
// negative delta time, a system-exclusive message longer than
// MAX_SYSEX_BYTES or a value outside its MIDI range.
std::string write_midi_bytes(const MidiFile& file);

// Writes the file in the hidden partial folder of `path`'s directory and
// renames it into place, so a reader (or a folder's clear step) never sees
// it half-written. Throws EventError as above, or std::runtime_error
// "cannot write {path}".
void save_midi_file(const MidiFile& file, const std::filesystem::path& path);

}  // namespace midi
