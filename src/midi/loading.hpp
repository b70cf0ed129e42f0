// Loading clips from disk: the extension gate, and a load that repairs files
// whose tracks start with running status (a fault of some exporters) by
// inserting the missing status bytes in memory. The file on disk is never
// changed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/failure_kind.hpp"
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

// Checks at once, before a request spends anything on a clip, that `path`
// has a MIDI file's extension. Throws MidiLoadError
// (ReadError::not_a_midi_file) whose message names the file in plain words,
// e.g. "riff.txt is not a MIDI file"; what is inside the file is the load's
// to judge (read_clip_payload names the file the same way).
void require_midi_clip(const std::filesystem::path& path);

// Reads a clip, repairing cross-track running status when that is the only
// reason the read failed. Throws MidiLoadError for every failure (a clip
// beyond a refusing `limits`: ReadError::too_many_notes; a time division in
// SMPTE frames or of 0 ticks per beat: ReadError::unsupported_division).
MidiFile load_midi_file_for_payload(const std::filesystem::path& path, const ReadLimits& limits = {});

// A load failure; `cause()` is the reader's failure that led to it, when any.
class MidiLoadError : public std::runtime_error, public core::HasFailureKind {
 public:
  MidiLoadError(const std::string& message, ReadError error, std::string cause = {}, int track = 0)
      : std::runtime_error(message), error_(error), cause_(std::move(cause)), track_(track) {}
  ReadError error() const { return error_; }
  // The track (from 1) the failure lies in; 0 for the file as a whole.
  int track() const { return track_; }
  core::FailureKind failure_kind() const noexcept override {
    return error_ == ReadError::too_many_notes || error_ == ReadError::file_too_large
               ? core::FailureKind::clip_too_large
               : core::FailureKind::bad_clip;
  }
  const std::string& cause() const { return cause_; }

 private:
  ReadError error_;
  std::string cause_;
  int track_;
};

// `error` as the producer reads it: the clip's file name and what is wrong
// with it in plain words ("riff.mid is damaged: track 2 ends early"), the
// same kind of error.
MidiLoadError named_load_error(const std::filesystem::path& path, const MidiLoadError& error);

// The largest target clip a model call may carry: compact JSON characters of
// its loop-compressed payload.
inline constexpr std::size_t TARGET_MIDI_MAX_JSON_CHARS = 28000;

// Returns the refusal of a target clip whose payload measures `payload_chars`.
std::string input_limit_message(std::size_t payload_chars);

// Returns the JSON size that a clip of `notes` notes needs at the least, in
// its flat form: the size a refusal while reading reports.
std::size_t min_payload_json_chars(std::size_t notes);

// A target clip refused while reading, before it was built in memory: more
// notes than any payload within TARGET_MIDI_MAX_JSON_CHARS could carry.
class ClipTooLargeError : public std::runtime_error, public core::HasFailureKind {
 public:
  using std::runtime_error::runtime_error;
  core::FailureKind failure_kind() const noexcept override { return core::FailureKind::clip_too_large; }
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
