// Names for files that jobs write into a shared output folder.
//
// `OutputJob` keeps concurrent jobs of this process from replacing one
// another's outputs: each job holds the stems it writes under, and a stem
// held by a job that ran at the same time as another (still running, or
// finished after the other started) is never handed to that other job. A
// job that starts after an earlier one has finished may reuse its stem, so
// a repeated request still replaces its earlier output, as users expect.
//
//   core::OutputJob job;  // when the request starts
//   const std::string stem = job.claim_stem(dir, "song_edit1", next_edit_stem);
//   job.write_serialised(dir / (stem + ".mid"), [&] { save(...); });
//
// `link_to_free_name` stores a staged file under the first free name of a
// numbered series ("take_transcribed.mid", "take_transcribed_2.mid", ...) in
// constant time per file: the folder is read once per series, the next
// counter is remembered, and an exclusive link settles every race.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/atomic_file.hpp"

namespace core {

namespace fs = std::filesystem;

// One job's hold on output stems. Made when the job starts, destroyed when
// it ends; thread-safe (all jobs share one process-wide register).
class OutputJob {
 public:
  OutputJob();
  ~OutputJob();
  OutputJob(const OutputJob&) = delete;
  OutputJob& operator=(const OutputJob&) = delete;

  // Returns the first of `first`, next(first), next(next(first)), ... that
  // no job overlapping this one holds in `directory`, and holds it. Stems
  // are compared without regard to ASCII case, as case-insensitive file
  // systems would. Stems this job already holds are its own to reuse.
  std::string claim_stem(const fs::path& directory, const std::string& first,
                         const std::function<std::string(const std::string&)>& next);

  // Holds `stem` as it is, even when another job holds it too: a name the
  // caller asked for by name. Other jobs' claim_stem then passes it over.
  void share_stem(const fs::path& directory, const std::string& stem);

  // Runs `write` while no other writer of `path` (of any job) runs.
  void write_serialised(const fs::path& path, const std::function<void()>& write);

 private:
  std::uint64_t id_;
};

// A numbered series of file names: name(1), name(2), ...; `counter_of`
// returns the counter of a name of the series, nothing for other names.
struct NameSeries {
  std::string key;  // tells series apart in the remembered counters
  std::function<std::string(long)> name;
  std::function<std::optional<long>(std::string_view)> counter_of;
};

// Gives `staged` the first name of `series` in `directory` that no entry
// has, by exclusive link (a name is never shared, whatever other writers
// do). Counter 1 is always tried first; after that the search starts from
// the counter remembered for the series. The folder is read once per series
// (again when other writers' names keep turning up), so a store costs a few
// link attempts however many earlier outputs there are. Returns the path. Throws
// std::filesystem::filesystem_error when a link fails for another reason.
fs::path link_to_free_name(StagedFile& staged, const fs::path& directory, const NameSeries& series);

}  // namespace core
