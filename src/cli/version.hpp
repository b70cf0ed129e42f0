// What every program and the version route report: the project version (the
// build's project(VERSION)) and the build id (git describe of the source tree
// when it was built, or QUAVIX_BUILD_ID given at configure time).
#pragma once

#include <string>
#include <string_view>

namespace cli {

// Returns the project version, e.g. "1.0.0".
std::string_view project_version();

// Returns the build id, e.g. "9b37150a1c2d" or "9b37150a1c2d-dirty"; "unknown"
// outside a git checkout.
std::string_view build_id();

// Returns "{program} {version} (build {id})" and a line feed: the --version text.
std::string version_line(std::string_view program);

}  // namespace cli
