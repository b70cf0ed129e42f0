/*
 * Turns the JSON result of a finished flow into a self-contained CacheEntry: where the result
 * names a MIDI file, its bytes are read and embedded as Base64, so the entry no longer depends on
 * that path. Members are read through member_or_null, so an absent one falls back to a default
 * instead of throwing. A process or collab entry is built even without its MIDI, while a
 * transcription without it yields nothing.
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
using detail::member_or_null;

namespace {

// Reads a result's MIDI file as Base64; logs `warning` and returns nothing when it cannot.
std::optional<std::string> stored_midi(const Json& path, std::string_view warning) {
  // Null or any other non-string counts as no path and passes without a warning.
  if (!path.is_string()) return std::nullopt;
  std::string error;
  if (auto bytes = detail::read_file(path.get<std::string>(), error)) return core::base64_encode(*bytes);
  // The warning is a run-time string, hence fmt::runtime, and needs one {} for the reason. Logging
  // the result through "{}" keeps braces in a path from being parsed again.
  core::log_warning("{}", fmt::format(fmt::runtime(warning), error));
  return std::nullopt;
}

std::optional<std::string> optional_text(const Json& value) {
  return value.is_string() ? std::optional(value.get<std::string>()) : std::nullopt;
}

// The created tracks of a process result, each with its MIDI instead of its path.
Json stored_tracks(const Json& requests) {
  Json tracks = Json::array();
  if (!requests.is_array()) return tracks;
  for (const Json& item : requests) {
    if (!item.is_object()) continue;
    Json stored = item;
    stored.erase("output_path");
    // The path is looked up in `item` because `stored` has just lost it. A track with no path is
    // kept without MIDI.
    if (const auto path = item.find("output_path"); path != item.end() && !path->is_null()) {
      auto b64 = stored_midi(*path, "demo cache: could not read track MIDI output for storage: {}");
      // An unreadable file drops the whole track: of three requests with one unreadable, two are
      // stored.
      if (!b64) continue;
      stored["midi_output_b64"] = *b64;
    }
    tracks.push_back(std::move(stored));
  }
  return tracks;
}

}  // namespace

CacheEntry build_process_entry(std::string_view instructions, const Json& result,
                               const std::optional<fs::path>& input_path) {
  const auto member = [&](const char* name) -> const Json& { return member_or_null(result, name); };
  Json tracks = stored_tracks(member("track_creation_requests"));
  const Json& track_request = member("track_creation_request");
  // The key has the form make_lookup builds without a name space, so the same instructions find it
  // exactly. An empty track list is stored as null.
  return CacheEntry{.prompt_key = normalize_prompt(instructions),
                    .intent = member("intent").is_string() ? member("intent").get<std::string>() : "edit",
                    .assistant_text = optional_text(member("assistant_text")),
                    .edit_summary = optional_text(member("edit_summary")),
                    .midi_output_b64 = stored_midi(member("output_path"),
                                                   "demo cache: could not read MIDI output for storage: {}"),
                    .input_midi_hash = input_midi_hash(input_path),
                    .created_at = core::utc_now_iso(),
                    .track_creation_request = track_request.is_object() ? track_request : Json(),
                    .track_creations = tracks.empty() ? Json() : tracks,
                    .extra = Json(),
                    .trigger_substrings = std::nullopt};
}

CacheEntry build_collab_entry(std::string_view lookup_text, const Json& result) {
  const auto member = [&](const char* name) -> const Json& { return member_or_null(result, name); };
  Json extra = Json::object();
  // Only the boolean true counts; false, an absent member or a string leaves it out.
  if (member("apply_draft") == Json(true)) extra["apply_draft"] = true;
  if (const Json& changes = member("device_changes"); changes.is_array() && !changes.empty())
    extra["device_changes"] = changes;
  // The key equals the one make_lookup builds for the collab name space: "Make it  Louder" gives
  // "collab::make it louder". With no clip hash, the entry agrees with any input clip.
  return CacheEntry{.prompt_key = std::string(COLLAB_NAMESPACE) + "::" + normalize_prompt(lookup_text),
                    .intent = "collab",
                    .assistant_text = optional_text(member("assistant_text")),
                    .edit_summary = optional_text(member("edit_summary")),
                    .midi_output_b64 = stored_midi(member("output_path"),
                                                   "demo cache: could not read collab draft for storage: {}"),
                    .input_midi_hash = std::nullopt,
                    .created_at = core::utc_now_iso(),
                    .track_creation_request = Json(),
                    .track_creations = Json(),
                    .extra = extra.empty() ? Json() : extra,
                    .trigger_substrings = std::nullopt};
}

std::optional<CacheEntry> build_transcribe_entry(const Json& result) {
  std::optional<std::string> midi;
  if (const Json& path = member_or_null(result, "output_path"); !path.is_null())
    midi = stored_midi(path, "demo cache: could not read transcribed MIDI for storage: {}");
  if (!midi) {
    core::log_warning("demo cache: transcribe result has no readable MIDI \u2014 not stored");
    return std::nullopt;
  }
  // The rest of the result is kept. It is an object here, since a non-object has no output_path
  // and returned above, so erasing by name is valid.
  Json extra = result;
  extra.erase("output_path");
  // Under this fixed key, storing a new transcription replaces the last one.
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
