/*
 * Supplies the version and build strings fixed at build time and joins them into one printable
 * line.
 */
#include "cli/version.hpp"

#include <fmt/format.h>

#include "build_id.hpp"

namespace cli {

std::string_view project_version() {
  return QUAVIX_PROJECT_VERSION;
}

std::string_view build_id() {
  return QUAVIX_BUILD_ID;
}

std::string version_line(std::string_view program) {
  return fmt::format("{} {} (build {})\n", program, project_version(), build_id());
}

}  // namespace cli
