// The command lines of the score tools, with the conventions every program
// shares (--help, --version, exit status 2 for a refused command line):
// extract_midi_from_mscx SCORE [OUT] [--measures A-B] [--output-dir DIR],
// with "-" for standard input (the score) and standard output (the MIDI
// file), and the two interactive listing tools, which take no arguments.
#pragma once

#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "conversion.hpp"

namespace score {

// Reads "FIRST-LAST" (whole numbers, FIRST at most LAST); nothing otherwise.
std::optional<MeasureRange> parse_measure_range(std::string_view text);

// Runs the converter on `args` (without the program name): prints the
// written path (or, for OUT "-", the file itself) on `out`. Returns 0, 1 when
// the conversion fails (its message on `err`), 2 for a refused command line.
int run_extract_midi_tool(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                          std::ostream& err);

// Runs an interactive listing tool (`tool`, e.g. run_pitches_tool) unless
// `args` ask for help or the version or are refused; returns the exit status.
int run_listing_command(const std::string& program, const std::string& description,
                        int (*tool)(std::istream&, std::ostream&), const std::vector<std::string>& args,
                        std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace score
