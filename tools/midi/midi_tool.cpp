#include "midi_tool.hpp"

#include <exception>
#include <filesystem>

#include "cli/arguments.hpp"
#include "cli/streams.hpp"
#include "core/json.hpp"
#include "midi/loading.hpp"
#include "midi/note_format.hpp"
#include "midi/payload.hpp"
#include "midi/segments.hpp"
#include "transform_command.hpp"

namespace midi_tool {
namespace {

namespace fs = std::filesystem;

constexpr const char* PAYLOAD_USAGE =
    "usage: quavix-midi payload FILE [--naming ableton|logic] [--compressed] [--tuples]\n"
    "  prints the clip's MIDI payload as JSON (\"-\" reads the clip from standard input);\n"
    "  --naming      note names: ableton (60 = C4, default) or logic (60 = C3)\n"
    "  --compressed  loop-compressed (repeated bars as segments)\n"
    "  --tuples      notes in the editor's named-tuple form\n";
constexpr const char* WRITE_USAGE =
    "usage: quavix-midi write PAYLOAD.json [OUT.mid] [--output-dir DIR]\n"
    "  writes a payload (notes or event form; \"-\" reads standard input) as a MIDI file;\n"
    "  OUT.mid \"-\" writes the file to standard output. With --output-dir, a relative\n"
    "  OUT.mid is written into DIR (created when missing), and OUT.mid defaults to the\n"
    "  payload's name with .mid (payload.mid for standard input).\n";
constexpr const char* OTHER_USAGE =
    "usage: quavix-midi --help | --version\n"
    "quavix-midi COMMAND --help shows one command's options.\n";

const cli::Syntax TOOL{.program = "quavix-midi",
                       .usage = std::string(PAYLOAD_USAGE) + WRITE_USAGE + OTHER_USAGE,
                       .arguments = {"COMMAND"}};
const cli::Syntax PAYLOAD{
    .program = "quavix-midi payload",
    .usage = PAYLOAD_USAGE,
    .options = {{.name = "--naming", .value_name = "NAMES", .choices = {"ableton", "logic"}},
                {.name = "--compressed"},
                {.name = "--tuples"}},
    .arguments = {"FILE"}};
const cli::Syntax WRITE{.program = "quavix-midi write",
                        .usage = WRITE_USAGE,
                        .options = {{.name = "--output-dir", .value_name = "DIR", .short_name = "-o"}},
                        .arguments = {"PAYLOAD.json", "[OUT.mid]"}};

// Where `write` puts the file: OUT.mid as given, or inside --output-dir.
std::optional<fs::path> write_destination(const cli::Arguments& arguments, std::ostream& err) {
  const std::vector<std::string>& given = arguments.positional();
  const std::optional<std::string> directory = arguments.value("--output-dir");
  if (!directory) {
    if (given.size() < 2) {
      cli::usage_error(WRITE, "OUT.mid is missing (or give --output-dir)", err);
      return std::nullopt;
    }
    return fs::path(given[1]);
  }
  if (given.size() >= 2 && cli::is_standard_stream(given[1])) {
    cli::usage_error(WRITE, "--output-dir and OUT.mid \"-\" exclude each other", err);
    return std::nullopt;
  }
  const fs::path name = given.size() >= 2 ? fs::path(given[1])
                        : cli::is_standard_stream(given[0])
                            ? fs::path("payload.mid")
                            : fs::path(given[0]).filename().replace_extension(".mid");
  return fs::path(*directory) / name;
}

int write(const cli::Arguments& arguments, std::istream& in, std::ostream& out, std::ostream& err) {
  const std::optional<fs::path> destination = write_destination(arguments, err);
  if (!destination) return cli::EXIT_USAGE;
  const std::string& source = arguments.positional()[0];
  const std::optional<std::string> text = cli::read_input(source, in);
  if (!text) {
    err << "quavix-midi: cannot read " << source << "\n";
    return 1;
  }
  const auto payload = core::parse_json(*text);
  if (!payload) {
    err << "quavix-midi: " << (cli::is_standard_stream(source) ? "standard input" : source)
        << " is not JSON\n";
    return 1;
  }
  try {
    if (cli::is_standard_stream(destination->string())) {
      const cli::TemporaryFile file(".mid");
      midi::write_midi_payload(*payload, file.path());
      out << file.read();
      out.flush();
      return 0;
    }
    if (arguments.has("--output-dir")) fs::create_directories(*arguments.value("--output-dir"));
    midi::write_midi_payload(*payload, *destination);
    return 0;
  } catch (const std::exception& exc) {
    err << "quavix-midi: " << exc.what() << "\n";
    return 1;
  }
}

int payload(const cli::Arguments& arguments, std::istream& in, std::ostream& out, std::ostream& err) {
  const std::string& file = arguments.positional()[0];
  try {
    const midi::PitchNaming pitch_naming =
        midi::parse_pitch_naming(arguments.value("--naming").value_or("ableton"));
    // The whole clip, however large: this tool shows what the file holds.
    const midi::ReadLimits whole_clip{};
    core::Json payload;
    if (cli::is_standard_stream(file)) {
      const cli::TemporaryFile clip(".mid");
      clip.write(*cli::read_input(file, in));
      payload = midi::midi_to_text_payload(clip.path(), pitch_naming, whole_clip);
    } else {
      payload = midi::midi_to_text_payload(midi::ensure_midi_input(file), pitch_naming, whole_clip);
    }
    if (arguments.has("--compressed"))
      payload = midi::compress_payload(payload, midi::payload_bar_ticks(payload));
    if (arguments.has("--tuples")) payload = midi::midi_payload_with_named_tuple_notes(payload, pitch_naming);
    out << payload.dump(2, ' ', true) << "\n";
    return 0;
  } catch (const std::exception& exc) {
    err << "quavix-midi: " << exc.what() << "\n";
    return 1;
  }
}

}  // namespace

int run(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err) {
  // The command comes first; options before it are the tool's own (--help, --version).
  if (args.empty() || args[0].rfind("-", 0) == 0) {
    const cli::Parsed parsed = cli::parse(TOOL, args, out, err);
    if (!parsed.arguments) return parsed.exit_status;
    return cli::usage_error(TOOL, "unknown command '" + parsed.arguments->positional()[0] + "'", err);
  }
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (args[0] == "transform") return transform_command(rest, in, out, err);
  const cli::Syntax* syntax = args[0] == "payload" ? &PAYLOAD : args[0] == "write" ? &WRITE : nullptr;
  if (!syntax) return cli::usage_error(TOOL, "unknown command '" + args[0] + "'", err);
  const cli::Parsed parsed = cli::parse(*syntax, rest, out, err);
  if (!parsed.arguments) return parsed.exit_status;
  return syntax == &PAYLOAD ? payload(*parsed.arguments, in, out, err)
                            : write(*parsed.arguments, in, out, err);
}

}  // namespace midi_tool
