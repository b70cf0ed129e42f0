// The tool's command line: stream mode wherever "--stream" stands (with an
// optional "--rate" in hertz), file mode with exactly one path, "usage"
// otherwise.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace transcribe {

// Stream-mode rate when none (or no usable one) is given.
inline constexpr double DEFAULT_STREAM_RATE = 48000.0;

enum class Mode { stream, file, usage };

struct CommandLine {
  Mode mode = Mode::usage;
  double rate = DEFAULT_STREAM_RATE;  // stream mode
  std::string path;                   // file mode
};

// Parses `text` as a floating-point number in the C locale: the whole text,
// no leading white space. Returns nothing otherwise.
std::optional<double> parse_c_double(const std::string& text);

// Returns the rate after the first "--rate" in `args` (program name first)
// when it parses and is greater than 0; otherwise DEFAULT_STREAM_RATE.
double stream_rate(const std::vector<std::string>& args);

// Chooses the mode for `args` (program name first).
CommandLine parse_command_line(const std::vector<std::string>& args);

}  // namespace transcribe
