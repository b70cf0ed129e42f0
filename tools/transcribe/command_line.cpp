/*
 * Turns the argument list into a CommandLine value without printing or exiting. parse_command_line
 * looks for streaming first and takes its rate from stream_rate, which leaves the number to
 * parse_c_double. A failure in either helper travels up as an empty optional, and the mode then
 * stays at its default, usage.
 */
#include "command_line.hpp"

#include <locale.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace transcribe {

std::optional<double> parse_c_double(const std::string& text) {
  // strtod_l skips leading blanks itself, so they must be refused here; the cast keeps isspace
  // defined for bytes above 127.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return std::nullopt;
  // One C locale for the process: the user's locale must not change the decimal point.
  static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  if (c_locale == static_cast<locale_t>(nullptr)) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const double value = ::strtod_l(text.c_str(), &end, c_locale);
  // "48000" is read to its end and passes; "48000Hz" stops at the H and is refused.
  if (end != text.c_str() + text.size()) return std::nullopt;
  return value;
}

std::optional<double> stream_rate(const std::vector<std::string>& args) {
  const auto flag = std::find(args.begin(), args.end(), "--rate");
  if (flag == args.end()) return DEFAULT_STREAM_RATE;
  if (std::next(flag) == args.end()) return std::nullopt;
  const auto value = parse_c_double(*std::next(flag));
  // NaN fails the comparison too.
  if (value && *value > 0) return *value;
  return std::nullopt;
}

std::string usage_text() {
  return "Usage: orvane-transcribe --stream [--rate HZ]\n"
         "       orvane-transcribe FILE\n"
         "Turns dictated speech into text. --stream reads float32 mono PCM on standard input\n"
         "(HZ samples per second, default 48000) and reports the transcript as it grows; FILE\n"
         "transcribes an audio file. Writes one JSON object per line on standard output:\n"
         "{\"partial\": ...} while streaming, then {\"final\": ...} or {\"text\": ...} (exit 0),\n"
         "or {\"error\": ...} (exit 1).\n"
         "  --help     print this help and exit\n"
         "  --version  print the version and exit\n";
}

CommandLine parse_command_line(const std::vector<std::string>& args) {
  CommandLine line;
  // Tested before the argument count, so "--stream --help" streams at the default rate instead of
  // printing help.
  if (std::find(args.begin(), args.end(), "--stream") != args.end()) {
    const std::optional<double> rate = stream_rate(args);
    if (!rate) return line;
    line.mode = Mode::stream;
    line.rate = *rate;
  } else if (args.size() == 2 && args[1] == "--help") {
    line.mode = Mode::help;
  } else if (args.size() == 2 && args[1] == "--version") {
    // The count of 2 includes the program name. Any other single argument becomes the path, even
    // one that starts with a dash.
    line.mode = Mode::version;
  } else if (args.size() == 2) {
    line.mode = Mode::file;
    line.path = args[1];
  }
  return line;
}

}  // namespace transcribe
