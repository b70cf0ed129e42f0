// Child processes without a shell: an argument vector, an environment given
// as changes to ours, optional text on standard input, standard output and
// error captured, and a time-out that kills the child's whole process group.
// `run_process` waits for the result; `spawn_process` only starts the child
// and hands over its pipes, for callers that read a long-running child's
// output as it comes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace core {

// Where a child's standard output and error go.
enum class OutputMode {
  capture,  // two pipes
  merge,    // one pipe holding both, in the order written
  discard,  // /dev/null
};

struct SpawnOptions {
  // Changes to this process's environment: a value sets, nothing unsets.
  std::map<std::string, std::optional<std::string>> environment;
  // Looks argv[0] up on PATH when it holds no slash.
  bool search_path = true;
  // Gives the child a pipe on standard input instead of /dev/null.
  bool stdin_pipe = false;
  OutputMode output = OutputMode::capture;
  // Makes the child the leader of a new process group, so that it and
  // everything it starts can be signalled together.
  bool new_process_group = true;
};

// A started child and this side of its pipes (-1 where there is none). The
// descriptors are the caller's to close; the child is the caller's to reap.
struct SpawnedProcess {
  pid_t pid = -1;
  int stdin_fd = -1;
  int stdout_fd = -1;  // with OutputMode::merge, both streams
  int stderr_fd = -1;
};

// Starts `argv` (argv[0] is the program). Throws std::system_error with the
// reason (errno of the failed step, e.g. ENOENT for a missing program).
SpawnedProcess spawn_process(const std::vector<std::string>& argv, const SpawnOptions& options = {});

struct ProcessOptions {
  std::map<std::string, std::optional<std::string>> environment;
  bool search_path = true;
  // Written to the child's standard input, which is then closed; nothing
  // gives the child /dev/null.
  std::optional<std::string> stdin_text;
  // Whether standard output and error are kept; otherwise they go to /dev/null.
  bool capture_output = true;
  // Kills the child's process group once this has passed; nothing waits
  // for as long as the child runs.
  std::optional<std::chrono::milliseconds> timeout;
  // Bytes kept of each stream; the rest is read and dropped.
  std::size_t max_output_bytes = 16u * 1024u * 1024u;
};

enum class ProcessOutcome {
  exited,       // `exit_code` holds the status
  signalled,    // `signal` holds the signal that ended it
  timed_out,    // killed at the time-out
  not_started,  // `error` says why
};

struct ProcessResult {
  ProcessOutcome outcome = ProcessOutcome::not_started;
  int exit_code = -1;
  int signal = 0;
  std::string out;
  std::string err;
  std::string error;  // strerror text of the failed start

  bool succeeded() const { return outcome == ProcessOutcome::exited && exit_code == 0; }
};

// Runs `argv` to its end (or to the time-out) and returns what happened.
// Never throws for the child's sake; a failed start is a result.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

}  // namespace core
