// Scores to MIDI files and to pitch listings: the conversion (MuseScore's own
// export when the program is there, else a direct reading of the XML) and
// the two listings, pitch names alone or with measure and beat.
#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace score {

namespace fs = std::filesystem;

inline constexpr int DEFAULT_MIDI_TEMPO = 120;

using MeasureRange = std::pair<int, int>;

// Converts a score to MIDI; returns the written path. Throws
// std::runtime_error "Failed to extract MIDI: {error}" when the direct
// conversion fails.
fs::path extract_midi_from_mscx(const fs::path& score_path,
                                std::optional<fs::path> output_path = std::nullopt,
                                std::optional<MeasureRange> measure_range = std::nullopt);

// "C4" for 60, "C#4" for 61, "C-1" for 0.
std::string get_pitch_name(int pitch);

// Returns where the pitch listing of `score_path` is written:
// {text output directory}/{base}_pitches.txt.
fs::path pitches_file_for(const fs::path& score_path);

// Lists pitch names in score order and writes them to pitches_file_for(path);
// nothing on error (printed with its trace).
std::optional<std::vector<std::string>> extract_pitches_from_mscx(const fs::path& path, std::ostream& out,
                                                                  bool debug = false);

struct PositionedPitch {
  std::string name;
  std::string position;  // "M3:2.50" or "M?:?"
  std::optional<long long> tick;
  bool operator==(const PositionedPitch&) const = default;
};

struct PositionListing {
  std::vector<PositionedPitch> notes;
  std::optional<fs::path> path;  // none when nothing was found
};

// Lists pitches with measure and beat and writes
// {base}_pitches_with_position.txt; nothing on error.
std::optional<PositionListing> extract_pitches_with_position_from_mscx(
    const fs::path& path, std::ostream& out, bool debug = true,
    std::optional<MeasureRange> measure_range = std::nullopt);

// Prints the failure being handled: "{prefix}Error processing file: {message}"
// and its trace.
void print_failure(std::ostream& out, const std::string& prefix);

}  // namespace score
