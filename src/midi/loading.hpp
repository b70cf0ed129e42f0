// Loading clips from disk: the extension gate, and a load that repairs files
// whose tracks start with running status (a fault of some exporters) by
// inserting the missing status bytes in memory. The file on disk is never
// changed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "midi/reader.hpp"
#include "midi/track_walker.hpp"

namespace midi {

inline const std::set<std::string, std::less<>> SUPPORTED_MIDI_EXTENSIONS{".mid", ".midi"};
// Status inserted when a track opens with running status and no channel
// status was seen before it in the file: note-on, channel 0.
inline constexpr std::uint8_t ORPHAN_RUNNING_STATUS_FALLBACK = 0x90;

// Returns `path` when its lowered extension is supported; otherwise throws
// std::runtime_error "Unsupported file type for OpenAI edit: {extension}".
std::filesystem::path ensure_midi_input(const std::filesystem::path& path);

// Reads a clip, repairing cross-track running status when that is the only
// reason the read failed. Throws MidiLoadError for every failure.
MidiFile load_midi_file_for_payload(const std::filesystem::path& path);

// A load failure; `cause()` is the reader's failure that led to it, when any.
class MidiLoadError : public std::runtime_error {
 public:
  MidiLoadError(const std::string& message, ReadError error, std::string cause = {})
      : std::runtime_error(message), error_(error), cause_(std::move(cause)) {}
  ReadError error() const { return error_; }
  const std::string& cause() const { return cause_; }

 private:
  ReadError error_;
  std::string cause_;
};

// Returns the rewritten file, or nothing when it cannot be walked or needed
// no insertion.
std::optional<std::string> repair_midi_cross_track_running_status(std::string_view bytes);

struct TrackRepair {
  std::string data;
  std::optional<std::uint8_t> carried_status;
  bool changed = false;
};
// Rewrites one track chunk's data; nothing when the track cannot be walked.
std::optional<TrackRepair> repair_track_cross_running_status(std::string_view data,
                                                             std::optional<std::uint8_t> carried_status);

}  // namespace midi
