// A short account of what an edit changed, read from the files themselves
// rather than from the model's own summary: notes before and after, pitch
// range, length in bars and the tracks with notes in each written file; what
// the clip diff found, in a producer's words; which written file took the
// place of an earlier one; and the piano rolls before and after.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pipeline/process_result.hpp"

namespace ask {

struct ClipFacts {
  std::size_t notes = 0;
  int lowest = 0;                     // meaningful only with notes
  int highest = 0;                    // meaningful only with notes
  std::int64_t bars = 0;              // whole 4/4 bars up to the end of the last note
  std::vector<std::string> tracks{};  // names of the tracks that hold notes
};

// Reads the facts of a MIDI file; nothing when it cannot be read.
std::optional<ClipFacts> read_clip_facts(const std::filesystem::path& path);

// "16 notes, A1-E2, 4 bars" (pitch names the way `pitch_naming` says).
std::string describe_facts(const ClipFacts& facts, const std::string& pitch_naming);

// The files of a folder as they were before a request: name to identity
// (inode and modification time), so a file the request writes under a name
// already taken can be told from a new one.
struct FolderSnapshot {
  std::filesystem::path folder{};
  std::map<std::string, std::pair<std::uintmax_t, std::int64_t>> files{};
};

// Records the MIDI files in `folder` (nothing when it cannot be listed).
FolderSnapshot snapshot_folder(const std::filesystem::path& folder);

// The written files of a result that replaced a file of the snapshot.
std::vector<std::string> replaced_files(const pipeline::ProcessResult& result, const FolderSnapshot& before);

// The lines that describe the files a result wrote, compared with the clip
// they came from: "Changed: 16 -> 16 notes, A1-E2 -> A2-E3, 4 -> 4 bars;
// tracks written: Bass" and what the clip diff found ("Moved 8 notes an
// eighth earlier; ...") for an edited clip, "New bass track: 32 notes, ..."
// for each new track, and "Replaced the earlier PATH" for each written file
// that took the place of one in `before`. Files that cannot be read are
// left out.
std::string describe_changes(const pipeline::ProcessResult& result, const std::filesystem::path& clip,
                             const std::string& pitch_naming, const FolderSnapshot& before = {});

// The counts of the clip diff between the clip and the edit, kind by kind
// ("Notes: 3 unchanged, 2 moved, ..."), or "" when either cannot be read.
std::string diff_counts_line(const std::filesystem::path& clip, const std::filesystem::path& edited);

// The piano rolls of the clip ("Before: PATH") and of the edit ("After:
// PATH"), marked with what changed; "" when either cannot be read.
std::string before_after_rolls(const std::filesystem::path& clip, const std::filesystem::path& edited,
                               const std::string& pitch_naming, bool colour);

}  // namespace ask
