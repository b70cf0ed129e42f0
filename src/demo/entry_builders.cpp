/*
 * Each builder copies a finished result's texts into an entry and embeds its MIDI as Base64
 * through stored_midi, so replay does not need the original output file. The key decides which
 * lookup finds the entry later: bare normalized text, the collab prefix, or the fixed
 * transcription key. An unreadable file is logged, never thrown: process and collab entries are
 * kept without MIDI, a created track is left out, and a transcription yields no entry.
 */
#include "demo/entry_builders.hpp"

#include <fmt/format.h>

#include "core/base64.hpp"
#include "core/logging.hpp"
#include "core/time.hpp"
#include "demo/file_io.hpp"

namespace demo {

namespace fs = std::filesystem;
using core::Json;

namespace {

// Reads a result's MIDI file as Base64; logs `warning` and returns nothing when it cannot.
std::optional<std::string> stored_midi(const std::optional<std::string>& path, std::string_view warning) {
  // A result without a file is normal, so no warning is logged.
  if (!path) return std::nullopt;
  std::string error;
  if (auto bytes = detail::read_file(*path, error)) return core::base64_encode(*bytes);
  // The warning is a run-time format string and needs one {} for the error. The finished text goes
  // in as an argument, so braces in a path are not read as placeholders.
  core::log_warning("{}", fmt::format(fmt::runtime(warning), error));
  return std::nullopt;
}

// The created tracks of a process result, each with its MIDI instead of its path.
Json stored_tracks(const std::optional<std::vector<pipeline::CreatedTrack>>& created) {
  Json tracks = Json::array();
  if (!created) return tracks;
  for (const pipeline::CreatedTrack& track : *created) {
    // Erasing by key throws on JSON that is not an object, so such requests are skipped first.
    if (!track.request.is_object()) continue;
    Json stored = track.request;
    stored.erase("output_path");
    // An empty path keeps the track without MIDI, while an unreadable file drops it. Of three
    // tracks, one readable, one without a path and one unreadable, two are stored.
    if (!track.output_path.empty()) {
      auto b64 =
          stored_midi(track.output_path, "demo cache: could not read track MIDI output for storage: {}");
      if (!b64) continue;
      stored["midi_output_b64"] = *b64;
    }
    tracks.push_back(std::move(stored));
  }
  return tracks;
}

}  // namespace

CacheEntry build_process_entry(std::string_view instructions, const pipeline::ProcessResult& result,
                               const std::optional<fs::path>& input_path) {
  Json tracks = stored_tracks(result.track_creation_requests);
  const bool has_track_request = result.track_creation_request && result.track_creation_request->is_object();
  // The key has no name space, so only lookups without one find it. An empty track list becomes
  // null, whether no tracks were created or all were dropped.
  return CacheEntry{.prompt_key = normalize_prompt(instructions),
                    .intent = std::string(pipeline::intent_name(result.intent)),
                    .assistant_text = result.assistant_text,
                    .edit_summary = result.edit_summary,
                    .midi_output_b64 = stored_midi(result.output_path,
                                                   "demo cache: could not read MIDI output for storage: {}"),
                    .input_midi_hash = input_midi_hash(input_path),
                    .created_at = core::utc_now_iso(),
                    .track_creation_request = has_track_request ? *result.track_creation_request : Json(),
                    .track_creations = tracks.empty() ? Json() : tracks,
                    .extra = Json(),
                    .trigger_substrings = std::nullopt};
}

CacheEntry build_collab_entry(std::string_view lookup_text, const collab::CollabTurnResult& result) {
  // Holds only what the turn produced; with neither member set it is stored as null.
  Json extra = Json::object();
  if (result.apply_draft) extra["apply_draft"] = true;
  if (!result.device_changes.empty()) {
    Json changes = Json::array();
    for (const collab::DeviceChange& change : result.device_changes)
      changes.push_back(change.to_json());
    extra["device_changes"] = std::move(changes);
  }
  // "Add  Bass" is stored under "collab::add bass". With no input hash, the entry matches whatever
  // clip the lookup brings.
  return CacheEntry{.prompt_key = std::string(COLLAB_NAMESPACE) + "::" + normalize_prompt(lookup_text),
                    .intent = "collab",
                    .assistant_text = result.assistant_text,
                    .edit_summary = result.edit_summary,
                    .midi_output_b64 = stored_midi(result.output_path,
                                                   "demo cache: could not read collab draft for storage: {}"),
                    .input_midi_hash = std::nullopt,
                    .created_at = core::utc_now_iso(),
                    .track_creation_request = Json(),
                    .track_creations = Json(),
                    .extra = extra.empty() ? Json() : extra,
                    .trigger_substrings = std::nullopt};
}

std::optional<CacheEntry> build_transcribe_entry(const audio::TranscriptionResult& result) {
  std::optional<std::string> midi;
  if (!result.output_path.empty())
    midi = stored_midi(result.output_path, "demo cache: could not read transcribed MIDI for storage: {}");
  // Covers both an empty path and a failed read; the latter has already logged its own reason.
  if (!midi) {
    core::log_warning("demo cache: transcribe result has no readable MIDI \u2014 not stored");
    return std::nullopt;
  }
  // The remaining members of the result are kept for replay; the path goes because the MIDI itself
  // is in the entry.
  Json extra = result.to_json();
  extra.erase("output_path");
  // The key is the same for every transcription, so storing a new one replaces the last.
  return CacheEntry{.prompt_key = std::string(TRANSCRIBE_SENTINEL_KEY),
                    .intent = "transcribe",
                    .assistant_text = std::nullopt,
                    .edit_summary = std::nullopt,
                    .midi_output_b64 = std::move(midi),
                    .input_midi_hash = std::nullopt,
                    .created_at = core::utc_now_iso(),
                    .track_creation_request = Json(),
                    .track_creations = Json(),
                    .extra = std::move(extra),
                    .trigger_substrings = std::nullopt};
}

}  // namespace demo
