// Where the service keeps its files, and which desktop platform it runs on.
// Everything reads the environment at each call and creates no directory:
// every writer creates the directory it writes into just before writing.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace core {

#if defined(__APPLE__)
inline constexpr bool IS_MACOS = true;
#else
inline constexpr bool IS_MACOS = false;
#endif
#if defined(_WIN32)
inline constexpr bool IS_WINDOWS = true;
#else
inline constexpr bool IS_WINDOWS = false;
#endif

namespace fs = std::filesystem;

// Returns the project root: the nearest ancestor of the running executable's
// directory that holds the marker file ".quavix-root" (a source checkout's
// repository root, or an install prefix); failing that, the source tree the
// binary was built from.
fs::path project_root();

// Returns the bundled resources directory (project root / resources).
fs::path resources_dir();

// Returns QUAVIX_DATA_DIR (with "~" expanded, absolute, links resolved) when
// set and non-empty, otherwise project root / data.
fs::path data_root();

// Returns (text directory, MIDI directory) under the data root.
std::pair<fs::path, fs::path> output_dirs();

// Returns data root / analytics.
fs::path analytics_dir();

// Returns the read-only fallbacks (legacy text, legacy MIDI) under the project root.
std::pair<fs::path, fs::path> legacy_output_dirs();

// Returns (text candidates, MIDI candidates) for finding an earlier output:
// the current directory first, the legacy one when it differs and exists.
std::pair<std::vector<fs::path>, std::vector<fs::path>> output_read_dirs();

// Expands a leading "~" (alone or before a slash) to the user's home directory.
fs::path expand_user(const std::string& path);

// Returns the user's home directory (HOME, then the password database).
fs::path home_dir();

}  // namespace core
