/*
 * Applies the operations given on the command line to one clip and writes the result to a file or
 * to standard output. The input is read first, because steps_of needs its payload to resolve the
 * tracks that operations refer to. The steps are then applied together, and the changed payload is
 * written over the source file's content at the destination. Messages go to the error stream, so
 * standard output can carry the MIDI bytes alone.
 */
#include "transform_command.hpp"

#include <exception>
#include <filesystem>

#include "cli/arguments.hpp"
#include "cli/streams.hpp"
#include "core/json.hpp"
#include "midi/loading.hpp"
#include "transform/clip_file.hpp"
#include "transform/grammar.hpp"
#include "transform/operation_json.hpp"

namespace midi_tool {
namespace {

namespace fs = std::filesystem;

// Uses TRANSFORM_USAGE before its definition below. That works because a pointer to a literal is
// initialised at compile time, ahead of any start-up code.
const cli::Syntax TRANSFORM{
    .program = "quavix-midi transform",
    .usage = TRANSFORM_USAGE,
    .options = {{.name = "--op", .value_name = "OP"},
                {.name = "--naming", .value_name = "NAMES", .choices = {"ableton", "logic"}}},
    .arguments = {"IN.mid", "[OUT.mid]"}};

// The steps the --op values name, or the reason they do not.
std::vector<transform::Step> steps_of(const std::vector<std::string>& ops, const midi::MidiPayload& payload,
                                      midi::PitchNaming naming) {
  std::vector<transform::Step> steps;
  for (const std::string& op : ops) {
    // Only a brace as the very first character selects JSON; anything else, even JSON after a
    // space, is read as a phrase.
    if (!op.empty() && op.front() == '{') {
      const std::optional<core::Json> object = core::parse_json(op);
      if (!object) throw transform::TransformError("--op '" + op + "' is not JSON");
      const transform::OperationSpec parsed = transform::operation_from_json(*object);
      // A named track is looked up in this clip; without one the step carries no track.
      steps.push_back({parsed.operation, parsed.track
                                             ? std::optional(transform::find_track(payload, *parsed.track))
                                             : std::nullopt});
      continue;
    }
    const auto parsed = transform::parse_instruction(op, naming);
    const auto resolved = parsed ? transform::resolve_targets(*parsed, payload) : std::nullopt;
    if (!resolved) throw transform::TransformError("--op '" + op + "' names no exact operation on this clip");
    // One phrase can resolve to several steps. They are appended in place, so the order of the
    // --op options is kept.
    steps.insert(steps.end(), resolved->begin(), resolved->end());
  }
  return steps;
}

}  // namespace

const char* const TRANSFORM_USAGE =
    "usage: quavix-midi transform IN.mid [OUT.mid] --op OP [--op OP ...] [--naming ableton|logic]\n"
    "  applies exact operations to a clip and writes it (default OUT.mid: IN's next\n"
    "  edit name beside it, IN_edit1.mid; \"-\" reads standard input or writes standard\n"
    "  output). OP is a JSON operation ('{\"op\": \"transpose\", \"semitones\": 7}') or a\n"
    "  phrase ('quantize the drums to 1/16'); the change summary goes to standard error.\n";

int transform_command(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                      std::ostream& err) {
  const cli::Parsed parsed = cli::parse(TRANSFORM, args, out, err);
  if (!parsed.arguments) return parsed.exit_status;
  const cli::Arguments& arguments = *parsed.arguments;
  const std::vector<std::string> ops = arguments.values("--op");
  if (ops.empty()) return cli::usage_error(TRANSFORM, "give at least one --op", err);
  const std::string& source = arguments.positional()[0];
  try {
    const midi::PitchNaming naming =
        midi::parse_pitch_naming(arguments.value("--naming").value_or("ableton"));
    const midi::ReadLimits whole_clip{};
    // Declared outside the branch so that the temporary file outlives it and still exists when the
    // clip is read.
    std::optional<cli::TemporaryFile> piped;
    fs::path input = source;
    if (cli::is_standard_stream(source)) {
      const std::optional<std::string> bytes = cli::read_input(source, in);
      if (!bytes) {
        err << "quavix-midi: cannot read standard input\n";
        return 1;
      }
      piped.emplace(".mid");
      piped->write(*bytes);
      input = piped->path();
    } else {
      midi::ensure_midi_input(input);
    }
    // Every operation is resolved against the clip as read, before any is applied. A bad --op
    // therefore stops the command before anything is written.
    const transform::SourceClip clip = transform::read_source_clip(input, naming, whole_clip);
    const transform::Applied applied =
        transform::apply(clip.payload, steps_of(ops, clip.payload, naming), clip.frame);
    // An explicit OUT.mid wins, piped input defaults to standard output, and a named file gets a
    // new name in its own folder: songs/beat.mid leads to another .mid in songs.
    const std::string destination =
        arguments.positional().size() > 1 ? arguments.positional()[1]
        : cli::is_standard_stream(source)
            ? "-"
            : (fs::path(source).parent_path() /
               (midi::format_ai_edit_output_stem(fs::path(source).stem().string()) + ".mid"))
                  .string();
    if (cli::is_standard_stream(destination)) {
      // The writer takes a path, so output for a pipe goes through a temporary file first.
      const cli::TemporaryFile file(".mid");
      transform::write_over_source(clip.file, applied.payload, file.path());
      out << file.read();
      out.flush();
    } else {
      transform::write_over_source(clip.file, applied.payload, destination);
      err << destination << "\n";
    }
    err << applied.summary << "\n";
    return 0;
  } catch (const std::exception& exc) {
    err << "quavix-midi: " << exc.what() << "\n";
    return 1;
  }
}

}  // namespace midi_tool
