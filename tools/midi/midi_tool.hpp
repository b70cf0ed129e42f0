// The quavix-midi command line for people who debug clips: prints a file's
// MIDI payload as JSON, plain, loop-compressed or in the editor's named-tuple
// form, writes a payload back to a MIDI file, draws a clip as a piano roll
// (marking what changed from another clip) and renders it to audio.
#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <vector>

namespace midi_tool {

// Runs the tool on `args` (without the program name); returns the exit code.
// `colour`: `out` is a terminal that takes colour.
int run(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err,
        bool colour = false);

}  // namespace midi_tool
