// Finding and running the MuseScore program, which exports a score to MIDI
// better than the direct reading of its XML can.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace score {

namespace fs = std::filesystem;

inline constexpr int MUSESCORE_TIMEOUT_SECONDS = 30;

// Returns a MuseScore executable: fixed install locations on macOS and
// Windows, then mscore, MuseScore4, MuseScore3 (and .exe forms) on the PATH,
// then Debian's mscore3 and musescore3.
std::optional<fs::path> find_musescore_exe();

// Runs `program` with `args` (no shell), output discarded; without a display
// the Qt platform is "offscreen". Returns the exit code, or nothing when the
// program could not be started, was ended by a signal, or ran past
// `timeout_seconds` (then killed with everything it started).
std::optional<int> run_program(const fs::path& program, const std::vector<std::string>& args,
                               std::optional<int> timeout_seconds);

}  // namespace score
