/*
 * Tests a directory by really creating it and a file in it, rather than by reading permission
 * bits. Each problem comes back as text that ends with advice on the setting to change. The
 * start-up style check gathers these texts for several directories, while the check on the MIDI
 * directory alone turns its text into an exception.
 */
#include "core/data_dirs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "core/env.hpp"
#include "core/paths.hpp"
#include "core/uuid.hpp"

namespace core {
namespace {

namespace fs = std::filesystem;

// Returns the nearest part of `dir` (itself or an ancestor) that exists and
// is not a directory: what stands in the way of creating it.
std::optional<fs::path> blocking_file(const fs::path& dir) {
  // Climbs to the first part that exists. With /a/b a file, /a/b/c is not found, so the next step
  // returns /a/b; had /a/b been a directory, nothing would be in the way.
  for (fs::path part = dir; !part.empty(); part = part.parent_path()) {
    std::error_code error;
    const fs::file_status status = fs::status(part, error);
    if (fs::exists(status)) {
      if (!fs::is_directory(status)) return part;
      return std::nullopt;
    }
    // The root is its own parent, so the empty test alone would never end the loop there; a
    // relative path does run out to empty.
    if (part == part.parent_path()) break;
  }
  return std::nullopt;
}

std::string setting_advice() {
  return env_trimmed("QUAVIX_DATA_DIR").empty()
             ? "set QUAVIX_DATA_DIR to a folder this service can write to (the data directory is "
               "project root / data when it is unset)"
             : "set QUAVIX_DATA_DIR to a folder this service can write to";
}

}  // namespace

std::optional<std::string> writable_dir_problem(const fs::path& dir, const std::string& what) {
  std::error_code error;
  fs::create_directories(dir, error);
  if (error) {
    if (const auto file = blocking_file(dir))
      return fmt::format("cannot create {} {}: {} is a file, not a folder; {}", what, dir.string(),
                         file->string(), setting_advice());
    return fmt::format("cannot create {} {}: {}; {}", what, dir.string(), error.message(), setting_advice());
  }
  if (!fs::is_directory(dir, error))
    return fmt::format("cannot use {} {}: it is not a folder; {}", what, dir.string(), setting_advice());
  // The random name keeps simultaneous checks apart, and O_EXCL ensures that the file removed
  // below was made here.
  const fs::path probe = dir / (".quavix-write-check-" + uuid4());
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    // Copied first, because building the message makes calls that may change errno.
    const int cause = errno;
    return fmt::format("cannot write into {} {}: {}; {}", what, dir.string(), std::strerror(cause),
                       setting_advice());
  }
  ::close(fd);
  // A failed removal is not reported, as the write check itself has already passed.
  fs::remove(probe, error);
  return std::nullopt;
}

std::vector<std::string> data_dir_problems() {
  const auto [text_dir, midi_dir] = output_dirs();
  std::vector<std::string> problems;
  for (const auto& [dir, what] : {std::pair{midi_dir, std::string("the MIDI output directory")},
                                  std::pair{text_dir, std::string("the text output directory")},
                                  std::pair{analytics_dir(), std::string("the analytics directory")}})
    if (auto problem = writable_dir_problem(dir, what)) problems.push_back(std::move(*problem));
  return problems;
}

void require_writable_output_dir() {
  // The pair from output_dirs() holds the text directory first and the MIDI directory second.
  if (auto problem = writable_dir_problem(output_dirs().second, "the MIDI output directory"))
    throw DataDirError(*problem);
}

}  // namespace core
