/*
 * Builds paths by appending fixed names to two bases. The project root is searched for once and
 * then kept, while the data root is worked out afresh at each call. Output and analytics
 * directories hang off the data root, the resources and legacy ones off the project root, so a
 * changed QUAVIX_DATA_DIR moves only the first group.
 */
#include "core/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <system_error>

#include "core/env.hpp"

namespace core {
namespace {

constexpr const char* ROOT_MARKER = ".quavix-root";

// An unreadable link gives an empty path, which makes find_project_root skip its climb and return
// QUAVIX_SOURCE_ROOT.
fs::path executable_dir() {
  std::error_code error;
  fs::path exe = fs::read_symlink("/proc/self/exe", error);
  if (error) return {};
  return exe.parent_path();
}

fs::path find_project_root() {
  for (fs::path dir = executable_dir(); !dir.empty(); dir = dir.parent_path()) {
    std::error_code error;
    if (fs::exists(dir / ROOT_MARKER, error)) return dir;
    // The parent of a root path is that same path, so without this test the climb would not end.
    if (dir == dir.root_path()) break;
  }
  return fs::path(QUAVIX_SOURCE_ROOT);
}

}  // namespace

fs::path home_dir() {
  if (auto home = get_env("HOME"); home && !home->empty()) return fs::path(*home);
  if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) {
    return fs::path(entry->pw_dir);
  }
  return fs::path("/");
}

fs::path expand_user(const std::string& path) {
  if (path == "~") return home_dir();
  if (path.rfind("~/", 0) == 0) return home_dir() / path.substr(2);
  return fs::path(path);
}

fs::path project_root() {
  // The executable does not move while the process runs.
  static const fs::path root = find_project_root();
  return root;
}

fs::path resources_dir() {
  return project_root() / "resources";
}

fs::path data_root() {
  const std::string configured = env_or("QUAVIX_DATA_DIR", "");
  if (configured.empty()) return project_root() / "data";
  std::error_code error;
  fs::path absolute = fs::absolute(expand_user(configured), error);
  if (error) return expand_user(configured);
  // weakly_canonical also accepts a path whose last parts do not exist yet, so the data directory
  // need not have been created.
  fs::path resolved = fs::weakly_canonical(absolute, error);
  return error ? absolute.lexically_normal() : resolved;
}

std::pair<fs::path, fs::path> output_dirs() {
  const fs::path outputs = data_root() / "outputs";
  return {outputs / "text", outputs / "midi"};
}

fs::path analytics_dir() {
  return data_root() / "analytics";
}

std::pair<fs::path, fs::path> legacy_output_dirs() {
  const fs::path legacy = project_root() / "legacy-implementation";
  return {legacy / "txts", legacy / "midis"};
}

std::pair<std::vector<fs::path>, std::vector<fs::path>> output_read_dirs() {
  auto [text, midi] = output_dirs();
  auto [legacy_text, legacy_midi] = legacy_output_dirs();
  auto candidates = [](const fs::path& current, const fs::path& legacy) {
    std::vector<fs::path> list{current};
    std::error_code error;
    // With the error_code overload, a directory that cannot be examined counts as absent instead
    // of throwing.
    if (legacy != current && fs::is_directory(legacy, error)) list.push_back(legacy);
    return list;
  };
  return {candidates(text, legacy_text), candidates(midi, legacy_midi)};
}

}  // namespace core
