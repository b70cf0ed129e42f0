// The quavix-midi command line for people who debug clips: prints a file's
// MIDI payload as JSON, plain, loop-compressed or in the editor's named-tuple
// form, and writes a payload back to a MIDI file.
#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <vector>

namespace midi_tool {

// Runs the tool on `args` (without the program name); returns the exit code.
int run(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace midi_tool
