// quavix-ask: asks a running service about a clip from the command line.
// Posts a process job, follows its event stream (printing each progress line
// as it arrives) and ends with the answer, the paths of the written files and
// what changed in them.
#pragma once

#include <atomic>
#include <functional>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "display.hpp"
#include "pipeline/process_result.hpp"

namespace ask {

// How much quavix-ask says while a job runs.
enum class Verbosity {
  quiet,    // no progress lines: the answer, the files and problems only
  normal,   // the service's progress lines
  verbose,  // also the job, the service's address and the counts of the clip diff
};

struct AskOptions {
  std::string clip{};
  std::string instruction{};
  // Where the instruction is still to be read from ("-": standard input):
  // load_instruction fills `instruction` from it.
  std::optional<std::string> instruction_from{};
  std::optional<std::string> intent{};  // "question", "edit" or "both"
  std::vector<std::string> context_paths{};
  std::string reasoning_level = "none";
  std::string quantize_policy = "snap_to_grid";
  std::optional<std::string> output_stem{};
  std::string pitch_naming = "ableton";
  bool json = false;
  bool demo_replay = false;  // sends demo_cache_replay: the service may answer from its demo cache
  Verbosity verbosity = Verbosity::normal;
  bool show = false;    // the piano rolls before and after an edit
  bool play = false;    // renders the edit and plays it
  bool usage = false;   // what the request's model calls used
  bool colour = false;  // standard output is a terminal that takes colour (set by the caller)
  // Where the service listens; by default what the service itself reads:
  // QUAVIX_API_HOST, QUAVIX_API_PORT and QUAVIX_API_TOKEN.
  std::string host{};
  std::string port{};
  std::string token{};
};

// Exit statuses.
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_JOB_FAILED = 1;
inline constexpr int EXIT_USAGE = 2;
inline constexpr int EXIT_UNREACHABLE = 3;
inline constexpr int EXIT_REFUSED = 4;
inline constexpr int EXIT_INTERRUPTED = 130;  // 128 + the signal: 129 for SIGHUP, 143 for SIGTERM

// What replaces the line naming the model when the demo cache answered an
// edit, and the line said when it answered anything else.
inline constexpr std::string_view REPLAYED_EDIT_LINE =
    "MIDI edit complete (replayed from the demo cache: no model was called).";
inline constexpr std::string_view REPLAYED_LINE = "Replayed from the demo cache: no model was called.";

// The usage text.
std::string usage();

// The options to run with, or the exit status to end with at once.
struct ParsedOptions {
  std::optional<AskOptions> options;
  int exit_status = EXIT_OK;
};

// Parses the arguments (without the program name). --help and --version
// print on `out`; a refused command line is reported on `errors` (EXIT_USAGE).
ParsedOptions parse_arguments(const std::vector<std::string>& arguments, std::ostream& out,
                              std::ostream& errors);

// Reads the instruction from `options.instruction_from` (standard input is
// `in`); a file that cannot be read or an empty instruction is reported on
// `errors`. Returns EXIT_OK or EXIT_USAGE.
int load_instruction(AskOptions& options, std::istream& in, std::ostream& errors);

// The process request body the options describe.
core::Json request_body(const AskOptions& options);

// The closing text of a result: the answer, then one line per written file.
std::string describe_result(const pipeline::ProcessResult& result);

// The first of the clip and the context clips that is not a file, or nothing.
std::optional<std::string> missing_file(const AskOptions& options);

// The line of advice after a job's failure text: how to set a missing key,
// or which setting holds a key the provider refused (401, 403) under
// `provider` (the service's llm_provider). Nothing for other failures.
std::optional<std::string> failure_advice(const std::string& error, const std::string& provider);

// Runs one request against the service: checks the clips exist, posts the
// job and follows its event stream; progress lines and problems go to
// `display`, the answer (or the result as JSON) and what changed in the
// written files to `out`, with the piano rolls (`show`) and the edit
// played (`play`). A progress line naming the model of a replayed answer
// says it came from the demo cache instead. Setting `interrupted` cancels
// the job and ends the run. Returns the exit status.
int run_ask(const AskOptions& options, std::ostream& out, ProgressDisplay& display,
            const std::atomic<bool>& interrupted);

}  // namespace ask
