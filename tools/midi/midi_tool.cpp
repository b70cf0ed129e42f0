/*
 * Runs the quavix-midi commands on streams passed in by the caller. The entry point at the end
 * picks a command by its first argument, parses the rest against that command's syntax table and
 * calls its handler. Handlers take "-" as a standard stream; where the MIDI or WAV code needs a
 * path, the data goes through a temporary file. They catch exceptions themselves, print the
 * message to the error stream and return 1, while mistakes in the arguments give the parser's
 * usage status.
 */
#include "midi_tool.hpp"

#include <exception>
#include <filesystem>

#include "cli/arguments.hpp"
#include "cli/streams.hpp"
#include "core/atomic_file.hpp"
#include "core/json.hpp"
#include "midi/loading.hpp"
#include "midi/note_format.hpp"
#include "midi/payload.hpp"
#include "midi/payload_model.hpp"
#include "midi/segments.hpp"
#include "piano_roll.hpp"
#include "render.hpp"
#include "transform_command.hpp"

namespace midi_tool {
namespace {

namespace fs = std::filesystem;

constexpr const char* PAYLOAD_USAGE =
    "usage: quavix-midi payload FILE [--naming ableton|logic] [--compressed] [--tuples] [--pretty]\n"
    "  prints the clip's MIDI payload as compact JSON, the service's text (\"-\" reads the\n"
    "  clip from standard input);\n"
    "  --naming      note names: ableton (60 = C4, default) or logic (60 = C3)\n"
    "  --compressed  loop-compressed (repeated bars as segments)\n"
    "  --tuples      notes in the editor's named-tuple form\n"
    "  --pretty      indented by two spaces, a value a line\n";
constexpr const char* WRITE_USAGE =
    "usage: quavix-midi write PAYLOAD.json [OUT.mid] [--output-dir DIR]\n"
    "  writes a payload (notes or event form; \"-\" reads standard input) as a MIDI file;\n"
    "  OUT.mid \"-\" writes the file to standard output. With --output-dir, a relative\n"
    "  OUT.mid is written into DIR (created when missing), and OUT.mid defaults to the\n"
    "  payload's name with .mid (payload.mid for standard input).\n";
constexpr const char* ROLL_USAGE =
    "usage: quavix-midi roll FILE [--against OTHER] [--svg OUT] [--naming ableton|logic]\n"
    "  draws the clip as a piano roll: bars across (a sixteenth a column), pitches down;\n"
    "  --against  marks what changed from OTHER (the clip FILE was made from): added,\n"
    "             removed (drawn where they were), moved, resized, transposed, velocity\n"
    "  --svg      writes the roll as an SVG image to OUT instead (\"-\": standard output)\n"
    "  Colour only when standard output is a terminal and NO_COLOR is unset.\n";
constexpr const char* RENDER_USAGE =
    "usage: quavix-midi render FILE OUT.wav\n"
    "  renders the clip to a WAV file with a General MIDI soundfont (QUAVIX_SOUNDFONT, or\n"
    "  the one Debian's packages install; 'bash scripts/setup.sh --audio' installs one).\n";
constexpr const char* OTHER_USAGE =
    "usage: quavix-midi --help | --version\n"
    "quavix-midi COMMAND --help shows one command's options.\n";

// The first usage text is made a std::string because two character pointers cannot be joined with
// +.
const cli::Syntax TOOL{.program = "quavix-midi",
                       .usage = std::string(PAYLOAD_USAGE) + WRITE_USAGE + ROLL_USAGE + RENDER_USAGE +
                                TRANSFORM_USAGE + OTHER_USAGE,
                       .arguments = {"COMMAND"}};
const cli::Syntax PAYLOAD{
    .program = "quavix-midi payload",
    .usage = PAYLOAD_USAGE,
    .options = {{.name = "--naming", .value_name = "NAMES", .choices = {"ableton", "logic"}},
                {.name = "--compressed"},
                {.name = "--tuples"},
                {.name = "--pretty"}},
    .arguments = {"FILE"}};
// OUT.mid may be absent from the positional arguments, so write_destination() checks how many were
// given before it reads the second.
const cli::Syntax WRITE{.program = "quavix-midi write",
                        .usage = WRITE_USAGE,
                        .options = {{.name = "--output-dir", .value_name = "DIR", .short_name = "-o"}},
                        .arguments = {"PAYLOAD.json", "[OUT.mid]"}};

const cli::Syntax ROLL{
    .program = "quavix-midi roll",
    .usage = ROLL_USAGE,
    .options = {{.name = "--against", .value_name = "OTHER"},
                {.name = "--svg", .value_name = "OUT"},
                {.name = "--naming", .value_name = "NAMES", .choices = {"ableton", "logic"}}},
    .arguments = {"FILE"}};
const cli::Syntax RENDER{
    .program = "quavix-midi render", .usage = RENDER_USAGE, .arguments = {"FILE", "OUT.wav"}};

// Where `write` puts the file: OUT.mid as given, or inside --output-dir.
std::optional<fs::path> write_destination(const cli::Arguments& arguments, std::ostream& err) {
  const std::vector<std::string>& given = arguments.positional();
  const std::optional<std::string> directory = arguments.value("--output-dir");
  // Without a folder there is nothing to derive a name from the payload for, so OUT.mid is
  // required. An empty result means the usage error has already been printed.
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
  // A derived name keeps only the last part of the source path: "songs/take.json" with
  // --output-dir out becomes "out/take.mid".
  const fs::path name = given.size() >= 2 ? fs::path(given[1])
                        : cli::is_standard_stream(given[0])
                            ? fs::path("payload.mid")
                            : fs::path(given[0]).filename().replace_extension(".mid");
  // An absolute OUT.mid replaces the folder here, as the path operator / does; that is why the
  // usage text speaks of a relative one.
  return fs::path(*directory) / name;
}

int write(const cli::Arguments& arguments, std::istream& in, std::ostream& out, std::ostream& err) {
  // Settled before any input is read, so a usage mistake does not consume standard input.
  const std::optional<fs::path> destination = write_destination(arguments, err);
  if (!destination) return cli::EXIT_USAGE;
  const std::string& source = arguments.positional()[0];
  // No value means the source could not be read; empty text is a value and goes on to the JSON
  // parser.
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
      // The MIDI writer takes a path, so the file is made on disk and then copied. If writing
      // throws, nothing has reached standard output yet.
      const cli::TemporaryFile file(".mid");
      midi::write_midi_payload(*payload, file.path());
      out << file.read();
      out.flush();
      return 0;
    }
    // Creates missing parent folders as well and accepts a folder that already exists. This
    // happens after the JSON is parsed, so bad input leaves no new folder behind.
    if (arguments.has("--output-dir")) fs::create_directories(*arguments.value("--output-dir"));
    midi::write_midi_payload(*payload, *destination);
    return 0;
  } catch (const std::exception& exc) {
    err << "quavix-midi: " << exc.what() << "\n";
    return 1;
  }
}

// Writes compact JSON text (as the payload writer makes it: no blanks, every
// non-ASCII character escaped) indented by two spaces, one value a line, with
// ": " after keys and empty arrays and objects kept on one line.
void write_indented(std::string_view compact, std::ostream& out) {
  std::string text;
  // Twice the size is only an estimate to save reallocations; deeper nesting still lets the text
  // grow.
  text.reserve(compact.size() * 2);
  // Counts the open brackets that have contents. The input must be balanced, because the count is
  // unsigned and a stray closing bracket would wrap it.
  std::size_t depth = 0;
  const auto new_line = [&] {
    text += '\n';
    text.append(2 * depth, ' ');
  };
  for (std::size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    switch (c) {
      case '"': {
        // Copied through to the closing quote; an escaped quote does not close.
        std::size_t end = i + 1;
        while (end < compact.size() && compact[end] != '"')
          end += compact[end] == '\\' ? 2 : 1;
        text.append(compact, i, end + 1 - i);
        // Leaves the index on the closing quote; the loop's own increment then moves past it.
        i = end;
        break;
      }
      case '{':
      case '[':
        text += c;
        // Looks one character ahead for an empty array or object. Taking the closing bracket here
        // with ++i keeps it from the case below, which would lower a depth that was not raised.
        if (i + 1 < compact.size() && (compact[i + 1] == '}' || compact[i + 1] == ']')) {
          text += compact[++i];
          break;
        }
        // Raised before the line break so that the first value is already indented: for {"a":[1]}
        // the key gets two spaces and the 1 gets four.
        ++depth;
        new_line();
        break;
      case '}':
      case ']':
        // Lowered before the line break, which puts the closing bracket at the indentation of the
        // line that opened it.
        --depth;
        new_line();
        text += c;
        break;
      // Commas and colons inside strings do not get here, since the quote case copies a string as
      // a whole.
      case ',':
        text += ',';
        new_line();
        break;
      case ':':
        text += ": ";
        break;
      default:
        text += c;
    }
  }
  text += '\n';
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// The typed payload of a clip given by path or "-" (standard input, which
// only one argument may take), however large.
midi::MidiPayload read_clip(const std::string& file, midi::PitchNaming naming, std::istream& in) {
  if (!cli::is_standard_stream(file)) return midi::read_midi_payload(file, naming, midi::ReadLimits{});
  const cli::TemporaryFile clip(".mid");
  // Input that cannot be read becomes an empty file, which leaves the verdict to the MIDI reader.
  clip.write(cli::read_input(file, in).value_or(""));
  return midi::read_midi_payload(clip.path(), naming, midi::ReadLimits{});
}

// The payload's text is the service's own (the typed writer); --pretty only
// lays the same text out over lines.
int payload(const cli::Arguments& arguments, std::istream& in, std::ostream& out, std::ostream& err) {
  const std::string& file = arguments.positional()[0];
  try {
    const midi::PitchNaming naming =
        midi::parse_pitch_naming(arguments.value("--naming").value_or("ableton"));
    // This check needs a path of the user's own, so it is left out for standard input.
    if (!cli::is_standard_stream(file)) midi::ensure_midi_input(file);
    const midi::MidiPayload clip = read_clip(file, naming, in);
    const midi::PayloadRendering how{.compressed = arguments.has("--compressed"),
                                     .named_tuples = arguments.has("--tuples")};
    // Indenting needs the whole text in memory. The plain form is passed on piece by piece as the
    // writer produces it.
    if (arguments.has("--pretty")) {
      write_indented(midi::payload_json_text(clip, how), out);
    } else {
      midi::write_payload_json(clip, how, [&out](std::string_view text) {
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
      });
      // The pieces carry no final newline of their own making here, so one is added;
      // write_indented() adds its own.
      out.put('\n');
    }
    return 0;
  } catch (const std::exception& exc) {
    err << "quavix-midi: " << exc.what() << "\n";
    return 1;
  }
}

int roll(const cli::Arguments& arguments, std::istream& in, std::ostream& out, std::ostream& err,
         bool colour) {
  const std::string& file = arguments.positional()[0];
  const std::optional<std::string> against = arguments.value("--against");
  // Standard input can be read through only once, so it cannot supply both clips.
  if (against && cli::is_standard_stream(*against) && cli::is_standard_stream(file))
    return cli::usage_error(ROLL, "FILE and --against cannot both be standard input", err);
  try {
    const midi::PitchNaming naming =
        midi::parse_pitch_naming(arguments.value("--naming").value_or("ableton"));
    const midi::MidiPayload clip = read_clip(file, naming, in);
    // The older clip goes first in the diff and FILE second; swapping them would turn added notes
    // into removed ones. Without --against the naming reaches the roll only through the clip that
    // was read with it.
    const midi_view::Roll drawn =
        against ? midi_view::roll_of(midi::diff_clips(read_clip(*against, naming, in), clip),
                                     midi_view::RollSide::both, naming)
                : midi_view::roll_of(clip);
    const std::optional<std::string> svg = arguments.value("--svg");
    // Colour applies to the text roll alone; neither SVG branch receives it.
    if (!svg) {
      out << midi_view::text_roll(drawn, colour);
      return 0;
    }
    if (cli::is_standard_stream(*svg)) {
      out << midi_view::svg_roll(drawn);
      return 0;
    }
    // The image is complete before the file is touched, so a failure while drawing leaves OUT as
    // it was.
    core::write_file_atomically(*svg, midi_view::svg_roll(drawn));
    return 0;
  } catch (const std::exception& exc) {
    err << "quavix-midi: " << exc.what() << "\n";
    return 1;
  }
}

int render(const cli::Arguments& arguments, std::istream& in, std::ostream& out, std::ostream& err) {
  const std::string& file = arguments.positional()[0];
  const std::string& wav = arguments.positional()[1];
  try {
    // Declared outside the branches below so that the temporary files last through rendering and
    // reading back; inside an if block they would be destroyed at its closing brace.
    std::optional<cli::TemporaryFile> clip, rendered;
    // Both paths start as given and are replaced only for a standard stream.
    fs::path source = file, destination = wav;
    if (cli::is_standard_stream(file)) {
      clip.emplace(".mid");
      clip->write(cli::read_input(file, in).value_or(""));
      source = clip->path();
    }
    if (cli::is_standard_stream(wav)) {
      rendered.emplace(".wav");
      destination = rendered->path();
    }
    midi_view::render_wav(source, destination);
    // Reached only after rendering succeeded, so a failure sends no partial WAV to standard
    // output.
    if (rendered) out << rendered->read() << std::flush;
    return 0;
  } catch (const std::exception& exc) {
    err << "quavix-midi: " << exc.what() << "\n";
    return 1;
  }
}

}  // namespace

int run(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err,
        bool colour) {
  // The command comes first; options before it are the tool's own (--help, --version).
  if (args.empty() || args[0].rfind("-", 0) == 0) {
    // An empty argument list comes here too, which leaves the missing command to the parser.
    const cli::Parsed parsed = cli::parse(TOOL, args, out, err);
    // No arguments means the parser has already dealt with the call, so its status is final.
    if (!parsed.arguments) return parsed.exit_status;
    // A command found behind a leading option is not run; the command has to be the first
    // argument.
    return cli::usage_error(TOOL, "unknown command '" + parsed.arguments->positional()[0] + "'", err);
  }
  // The command's name is dropped, so positional index 0 in a handler is its first own argument.
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  // Handled before the table because it takes the raw arguments and has no syntax entry here.
  if (args[0] == "transform") return transform_command(rest, in, out, err);
  // The address of a syntax table also identifies its command in the comparisons below. A new
  // command needs an entry here and a comparison there, as the last return treats whatever is left
  // as render.
  const std::pair<const char*, const cli::Syntax*> commands[] = {
      {"payload", &PAYLOAD}, {"write", &WRITE}, {"roll", &ROLL}, {"render", &RENDER}};
  const cli::Syntax* syntax = nullptr;
  for (const auto& [name, command] : commands)
    if (args[0] == name) syntax = command;
  if (!syntax) return cli::usage_error(TOOL, "unknown command '" + args[0] + "'", err);
  const cli::Parsed parsed = cli::parse(*syntax, rest, out, err);
  if (!parsed.arguments) return parsed.exit_status;
  if (syntax == &PAYLOAD) return payload(*parsed.arguments, in, out, err);
  if (syntax == &WRITE) return write(*parsed.arguments, in, out, err);
  if (syntax == &ROLL) return roll(*parsed.arguments, in, out, err, colour);
  return render(*parsed.arguments, in, out, err);
}

}  // namespace midi_tool
