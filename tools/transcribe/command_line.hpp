// The tool's command line: stream mode wherever "--stream" stands (with an
// optional "--rate" in hertz; a rate that is no positive number is a usage
// error), "--help" or "--version" alone, file mode with exactly one path,
// "usage" otherwise.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace transcribe {

// Stream-mode rate when none is given.
inline constexpr double DEFAULT_STREAM_RATE = 48000.0;

enum class Mode { stream, file, help, version, usage };

struct CommandLine {
  Mode mode = Mode::usage;
  double rate = DEFAULT_STREAM_RATE;  // stream mode
  std::string path;                   // file mode
};

// Parses `text` as a floating-point number in the C locale: the whole text,
// no leading white space. Returns nothing otherwise.
std::optional<double> parse_c_double(const std::string& text);

// Returns the rate after the first "--rate" in `args` (program name first):
// DEFAULT_STREAM_RATE without one, nothing when no value follows it or the
// value does not parse or is not greater than 0.
std::optional<double> stream_rate(const std::vector<std::string>& args);

// The text --help prints.
std::string usage_text();

// Chooses the mode for `args` (program name first).
CommandLine parse_command_line(const std::vector<std::string>& args);

}  // namespace transcribe
