/*
 * Passes a script to the command with -e and folds each way the process can end into one result
 * with a readable error.
 */
#include "core/env.hpp"
#include "core/subprocess.hpp"
#include "hotkeys/desktop_facilities.hpp"

namespace hotkeys {

ScriptResult OsascriptRunner::run(const std::string& script, std::chrono::milliseconds timeout) {
  core::ProcessOptions options;
  options.timeout = timeout;
  const core::ProcessResult result = core::run_process({command_, "-e", script}, options);
  switch (result.outcome) {
    case core::ProcessOutcome::not_started:
      return {false, "", result.error + ": '" + command_ + "'"};
    case core::ProcessOutcome::timed_out:
      return {false, "", "Timeout"};
    case core::ProcessOutcome::exited:
    case core::ProcessOutcome::signalled:
      // A process ended by a signal is judged below like one that exited.
      break;
  }
  if (result.succeeded()) return {true, core::trim(result.out), core::trim(result.err)};
  std::string error = core::trim(result.err);
  // Gives a failure with no error output a message to show.
  if (error.empty()) error = "AppleScript returned non-zero exit code";
  return {false, core::trim(result.out), error};
}

}  // namespace hotkeys
