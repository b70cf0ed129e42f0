// The interactive entries of the two pitch tools: they ask for a score on
// standard input, run the listing or the conversion, and summarise it.
#pragma once

#include <istream>
#include <ostream>

namespace score {

// Run the tools; return the exit code.
int run_pitches_tool(std::istream& in, std::ostream& out);
int run_pitches_with_position_tool(std::istream& in, std::ostream& out);

}  // namespace score
