// Checks that the service can write where it keeps its files, so that a data
// directory it cannot use is reported at start-up, and before a job spends
// anything, in words that name the setting that moves it (QUAVIX_DATA_DIR).
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/failure_kind.hpp"

namespace core {

// A directory the service must write into cannot be created or written.
class DataDirError : public std::runtime_error, public HasFailureKind {
 public:
  using std::runtime_error::runtime_error;
  FailureKind failure_kind() const noexcept override { return FailureKind::output_unwritable; }
};

// Creates `dir` with its parents when missing and writes and removes a probe
// file in it. Returns what is wrong in plain words, naming `what` (e.g. "the
// MIDI output directory"), the path and the setting that moves it; nothing
// when the directory can be written.
std::optional<std::string> writable_dir_problem(const std::filesystem::path& dir, const std::string& what);

// Checks the data root's directories: both output directories and the
// analytics directory. Returns one problem per directory that cannot be used.
std::vector<std::string> data_dir_problems();

// Throws DataDirError when the MIDI output directory cannot be written.
void require_writable_output_dir();

}  // namespace core
