/*
 * Turns the score tools' command lines into calls of the conversion functions and their results
 * into exit statuses. run_extract_midi_tool checks the options first, then settles the input path
 * and the output path, converts, and prints either the path or the MIDI bytes. Standard streams
 * are bridged by temporary files, since extract_midi_from_mscx works on paths. run_listing_command
 * only guards a tool function that does its own input and output.
 */
#include "command_lines.hpp"

#include <exception>

#include "cli/arguments.hpp"
#include "cli/streams.hpp"
#include "core/env.hpp"
#include "core/paths.hpp"

namespace score {
namespace {

const cli::Syntax SYNTAX{
    .program = "extract_midi_from_mscx",
    .usage =
        "usage: extract_midi_from_mscx SCORE [OUT.mid] [--measures FIRST-LAST] [--output-dir DIR]\n"
        "Converts a MuseScore score (.mscx or .mscz) to a MIDI file, through MuseScore when it is\n"
        "installed and no range is given, else directly. Prints the path written.\n"
        "  SCORE \"-\"           read the score from standard input\n"
        "  OUT.mid \"-\"         write the MIDI file to standard output\n"
        "  --measures A-B      only measures A to B (inclusive)\n"
        "  --output-dir DIR    write into DIR (created when missing) instead of the MIDI output\n"
        "                      directory; a relative OUT.mid is taken inside DIR\n",
    .options = {{.name = "--measures", .value_name = "FIRST-LAST"},
                {.name = "--output-dir", .value_name = "DIR", .short_name = "-o"}},
    .arguments = {"SCORE", "[OUT.mid]"},
};

// A score read from standard input, in a file named as its format is: an
// archive starts with the ZIP signature.
std::string score_suffix(std::string_view bytes) {
  // Input shorter than the signature, including empty input, counts as plain XML.
  return bytes.rfind("PK\x03\x04", 0) == 0 ? ".mscz" : ".mscx";
}

}  // namespace

std::optional<MeasureRange> parse_measure_range(std::string_view text) {
  // The split is at the first dash: "3-8" gives 3 and 8, while "5" has no dash and "8-3" runs
  // backwards, so both are refused.
  const std::size_t dash = text.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto first = core::parse_whole_number(text.substr(0, dash));
  const auto last = core::parse_whole_number(text.substr(dash + 1));
  // Checking the upper end is enough, as the lower one is not above it; both then fit an int, and
  // the casts below lose nothing.
  constexpr unsigned long long LIMIT = 1'000'000'000;
  if (!first || !last || *first > *last || *last > LIMIT) return std::nullopt;
  return MeasureRange{static_cast<int>(*first), static_cast<int>(*last)};
}

int run_extract_midi_tool(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                          std::ostream& err) {
  const cli::Parsed parsed = cli::parse(SYNTAX, args, out, err);
  if (!parsed.arguments) return parsed.exit_status;
  const cli::Arguments& arguments = *parsed.arguments;
  std::optional<MeasureRange> range;
  if (const auto text = arguments.value("--measures")) {
    range = parse_measure_range(*text);
    if (!range)
      return cli::usage_error(SYNTAX, "invalid value '" + *text + "' for --measures (FIRST-LAST, e.g. 3-8)",
                              err);
  }
  const std::string& score_name = arguments.positional()[0];
  const std::optional<std::string> out_name =
      arguments.positional().size() > 1 ? std::optional(arguments.positional()[1]) : std::nullopt;
  const std::optional<std::string> directory = arguments.value("--output-dir");
  const bool to_stdout = out_name && cli::is_standard_stream(*out_name);
  if (to_stdout && directory)
    return cli::usage_error(SYNTAX, "--output-dir and OUT.mid \"-\" exclude each other", err);

  // A score from standard input is converted from a temporary copy, which
  // messages call "standard input".
  std::optional<cli::TemporaryFile> score_copy;
  // score_copy lives outside the try so that the handler can still ask for its path.
  try {
    fs::path score_path = score_name;
    if (cli::is_standard_stream(score_name)) {
      const std::optional<std::string> bytes = cli::read_input(score_name, in);
      score_copy.emplace(score_suffix(*bytes));
      score_copy->write(*bytes);
      score_path = score_copy->path();
    }
    std::optional<cli::TemporaryFile> midi_copy;
    // Stays empty only for a named score with neither OUT.mid nor --output-dir;
    // extract_midi_from_mscx then derives the name from the score.
    std::optional<fs::path> output;
    if (to_stdout) {
      midi_copy.emplace(".mid");
      output = midi_copy->path();
    } else if (directory) {
      // An explicit name wins. Otherwise "song.mscz" becomes "song.mid", and a score from standard
      // input gets a fixed name, because its path is that of the temporary copy.
      const fs::path name = out_name     ? fs::path(*out_name)
                            : score_copy ? fs::path("score.mid")
                                         : fs::path(score_path.filename()).replace_extension(".mid");
      fs::create_directories(*directory);
      output = fs::path(*directory) / name;
    } else if (out_name) {
      output = fs::path(*out_name);
    } else if (score_copy) {
      // Without this case the default output name would come from the temporary copy.
      output = core::output_dirs().second / "score.mid";
    }
    const fs::path written = extract_midi_from_mscx(score_path, output, range);
    // midi_copy must still be alive here, since its file holds the converted bytes.
    if (to_stdout)
      out << midi_copy->read();
    else
      out << written.string() << "\n";
    out.flush();
    return 0;
  } catch (const std::exception& exc) {
    std::string message = exc.what();
    const std::string copy = score_copy ? score_copy->path().string() : std::string();
    // Replaces each mention of the temporary path. The test for an empty copy is essential: an
    // empty string is found in every message, so the loop would never end.
    for (std::size_t at; !copy.empty() && (at = message.find(copy)) != std::string::npos;)
      message.replace(at, copy.size(), "standard input");
    err << message << "\n";
    return 1;
  }
}

int run_listing_command(const std::string& program, const std::string& description,
                        int (*tool)(std::istream&, std::ostream&), const std::vector<std::string>& args,
                        std::istream& in, std::ostream& out, std::ostream& err) {
  // The syntax declares neither options nor arguments, so parse has only the shared conventions to
  // accept, and the tool function runs only after it succeeds.
  const cli::Syntax syntax{.program = program,
                           .usage = "usage: " + program + " [--help] [--version]\n" + description};
  const cli::Parsed parsed = cli::parse(syntax, args, out, err);
  if (!parsed.arguments) return parsed.exit_status;
  return tool(in, out);
}

}  // namespace score
