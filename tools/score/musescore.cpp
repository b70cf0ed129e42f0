/*
 * Finds an installed MuseScore program and runs a program for its exit code. The search tries
 * fixed install locations first, then the directories of PATH. Its result is a path that
 * run_program can start without a further search.
 */
#include "musescore.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "core/env.hpp"
#include "core/paths.hpp"
#include "core/subprocess.hpp"

namespace score {

std::optional<fs::path> find_musescore_exe() {
  std::vector<fs::path> fixed;
  if constexpr (core::IS_MACOS) {
    fixed = {"/Applications/MuseScore 4.app/Contents/MacOS/mscore",
             "/Applications/MuseScore 4.app/Contents/MacOS/MuseScore4",
             "/Applications/MuseScore.app/Contents/MacOS/mscore"};
  } else if constexpr (core::IS_WINDOWS) {
    fixed = {R"(C:\Program Files\MuseScore 4\bin\MuseScore4.exe)",
             R"(C:\Program Files (x86)\MuseScore 4\bin\MuseScore4.exe)",
             R"(C:\Program Files\MuseScore 3\bin\MuseScore3.exe)",
             R"(C:\Program Files (x86)\MuseScore 3\bin\MuseScore3.exe)"};
  }
  for (const auto& p : fixed)
    if (fs::exists(p)) return p;
  const std::string path = core::env_or("PATH", "");
  // Names are the outer loop, so an earlier name in any directory wins over a later name in an
  // earlier directory.
  for (const char* name :
       {"mscore", "MuseScore4", "MuseScore3", "MuseScore4.exe", "MuseScore3.exe", "mscore3", "musescore3"}) {
    std::size_t begin = 0;
    while (begin <= path.size()) {
      // The last entry has no colon after it, so the missing match is clamped to the end of the
      // string.
      const std::size_t end = std::min(path.find(':', begin), path.size());
      const std::string dir = path.substr(begin, end - begin);
      begin = end + 1;
      if (dir.empty()) continue;
      const fs::path candidate = fs::path(dir) / name;
      std::error_code ec;
      // The file must be regular and executable by this process; a directory of the same name is
      // passed over.
      if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
  }
  return std::nullopt;
}

std::optional<int> run_program(const fs::path& program, const std::vector<std::string>& args,
                               std::optional<int> timeout_seconds) {
  core::ProcessOptions options;
  options.search_path = false;
  options.capture_output = false;
  if (timeout_seconds) options.timeout = std::chrono::seconds(*timeout_seconds);
  // Qt needs a platform plugin; without any display only "offscreen" works,
  // and a Wayland-only session must not inherit a setting meant for X.
  if (!core::get_env("DISPLAY")) {
    options.environment["QT_QPA_PLATFORM"] =
        core::get_env("WAYLAND_DISPLAY") ? std::nullopt : std::optional<std::string>("offscreen");
  }
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  const core::ProcessResult result = core::run_process(argv, options);
  // A run that did not exit normally has no usable code; the empty result keeps it apart from
  // every real exit status.
  if (result.outcome != core::ProcessOutcome::exited) return std::nullopt;
  return result.exit_code;
}

}  // namespace score
