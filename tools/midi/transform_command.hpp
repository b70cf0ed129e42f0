// quavix-midi transform IN [OUT] --op ...: exact operations on a clip from
// the terminal, each --op a JSON operation object or a phrase the
// instruction grammar takes.
#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <vector>

namespace midi_tool {

// The command's usage text.
extern const char* const TRANSFORM_USAGE;

// Runs the transform command on `args` (after the command word); returns the exit code.
int transform_command(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                      std::ostream& err);

}  // namespace midi_tool
