// A short account of what an edit changed, read from the files themselves
// rather than from the model's own summary: notes before and after, pitch
// range, length in bars and the tracks with notes in each written file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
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

// The lines that describe the files a result wrote, compared with the clip
// they came from: "Changed: 16 -> 16 notes, A1-E2 -> A2-E3, 4 -> 4 bars;
// tracks written: Bass" for an edited clip, "New bass track: 32 notes, ..."
// for each new track. Files that cannot be read are left out.
std::string describe_changes(const pipeline::ProcessResult& result, const std::filesystem::path& clip,
                             const std::string& pitch_naming);

}  // namespace ask
