// MuseScore scores (.mscx XML, .mscz ZIP archives): reading the score XML,
// finding and running the MuseScore program, the conversion to MIDI (the
// program's own export, or a direct reading of the XML), and the pitch
// listings with the two interactive tools built on them.
#pragma once

#include <filesystem>
#include <istream>
#include <optional>
#include <ostream>
#include <pugixml.hpp>
#include <string>
#include <utility>
#include <vector>

namespace score {

namespace fs = std::filesystem;

inline constexpr int DEFAULT_MIDI_TEMPO = 120;
inline constexpr int MUSESCORE_TIMEOUT_SECONDS = 30;
// Largest archive member the reader unpacks.
inline constexpr std::uint64_t MAX_SCORE_XML_BYTES = 256u * 1024u * 1024u;

using MeasureRange = std::pair<int, int>;

struct ScoreXml {
  pugi::xml_document document;
  std::string member;  // archive member read, empty for a plain .mscx
};

// Reads the score XML; for a .mscz, from its first member ending in .mscx or
// without a "." (the first member when none qualifies). With `log`, prints
// the archive messages. Throws std::runtime_error.
void read_score_xml(const fs::path& path, ScoreXml& out, std::ostream* log = nullptr);

// Returns a MuseScore executable: fixed install locations on macOS and
// Windows, then mscore, MuseScore4, MuseScore3 (and .exe forms) on the PATH,
// then Debian's mscore3 and musescore3.
std::optional<fs::path> find_musescore_exe();

// Runs `program` with `args` (no shell), output discarded; without a display
// the Qt platform is "offscreen". Returns the exit code, or nothing when the
// program could not be started or ran past `timeout_seconds` (then killed).
std::optional<int> run_program(const fs::path& program, const std::vector<std::string>& args,
                               std::optional<int> timeout_seconds);

// Converts a score to MIDI; returns the written path. Throws
// std::runtime_error "Failed to extract MIDI: {error}" when the direct
// conversion fails.
fs::path extract_midi_from_mscx(const fs::path& score_path,
                                std::optional<fs::path> output_path = std::nullopt,
                                std::optional<MeasureRange> measure_range = std::nullopt);

// "C4" for 60, "C#4" for 61, "C-1" for 0.
std::string get_pitch_name(int pitch);

// Lists pitch names in score order and writes {base}_pitches.txt into the
// text output directory; nothing on error (printed with its trace).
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

// The interactive entries of the two tools; return the exit code.
int run_pitches_tool(std::istream& in, std::ostream& out);
int run_pitches_with_position_tool(std::istream& in, std::ostream& out);

}  // namespace score
