// Re-launch of the tool as a child that disclaims responsibility, so that
// the system asks for (and records) the speech-recognition permission for the
// tool itself rather than for the program that started it. Where the
// disclaim function does not exist (Linux), the tool runs on in-process.
#pragma once

#include <spawn.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace transcribe {

// Marker variable set in the re-launched child.
inline constexpr const char* DISCLAIM_SENTINEL = "ORVANE_TRANSCRIBE_DISCLAIMED";

// The private spawn-attribute function: int fn(posix_spawnattr_t*, bool).
using DisclaimFunction = int (*)(posix_spawnattr_t*, int);

// What the re-launch needs from the system; tests replace parts of it.
struct RelaunchHooks {
  // Looks up the disclaim function in the default search scope.
  std::function<DisclaimFunction()> find_disclaim;
  // Returns the path of the running executable.
  std::function<std::optional<std::string>()> executable_path;
};

// Returns the hooks of this system (dlsym with the default handle, the
// executable's own path).
RelaunchHooks system_relaunch_hooks();

// Returns the exit status a re-launching parent passes on for a waitpid status.
int relaunch_exit_status(int wait_status);

// Returns when the tool should run in this process; otherwise spawns the
// child with `args` (program name first), waits, and exits with its status.
void reexec_with_disclaimed_responsibility(const std::vector<std::string>& args,
                                           const RelaunchHooks& hooks = system_relaunch_hooks());

}  // namespace transcribe
