// The Standard MIDI File writer: refuses what a DAW would choke on, and saves
// through a flushed private file renamed into place.
#pragma once

#include <filesystem>
#include <string>

#include "midi/events.hpp"

namespace midi {

// Serialises `file`; each track is ended by exactly one end_of_track event.
// Throws EventError for a format other than 0, 1 or 2, a type-0 file with
// several tracks, a division outside 1..32767, a negative delta time or a value
// outside its MIDI range.
std::string write_midi_bytes(const MidiFile& file);

// Writes the file beside `path` and renames it into place, so a reader never
// sees it half-written. Throws EventError as above, or std::runtime_error
// "cannot write {path}".
void save_midi_file(const MidiFile& file, const std::filesystem::path& path);

}  // namespace midi
