// quavix-ask: asks a running service about a clip from the command line.
// Posts a process job, follows its events (printing each progress line as it
// arrives) and ends with the answer and the paths of the written files.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace ask {

struct AskOptions {
  std::string clip{};
  std::string instruction{};
  std::optional<std::string> intent{};  // "question", "edit" or "both"
  std::vector<std::string> context_paths{};
  std::string reasoning_level = "none";
  std::string quantize_policy = "snap_to_grid";
  std::optional<std::string> output_stem{};
  std::string pitch_naming = "ableton";
  bool json = false;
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
inline constexpr int EXIT_INTERRUPTED = 130;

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

// The process request body the options describe.
core::Json request_body(const AskOptions& options);

// The closing text of a result: the answer, then one line per written file.
std::string describe_result(const core::Json& result);

// Runs one request against the service: progress lines go to `progress`, the
// answer (or the result as JSON) to `out`, problems to `errors`. Setting
// `interrupted` cancels the job and ends the run. Returns the exit status.
int run_ask(const AskOptions& options, std::ostream& out, std::ostream& progress, std::ostream& errors,
            const std::atomic<bool>& interrupted);

}  // namespace ask
