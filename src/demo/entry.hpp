// The demo cache's record: one cached result (`CacheEntry`) with its file
// form, the keys entries are stored under, and the input clip's hash that
// ties an entry to the clip it was recorded with.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace demo {

inline constexpr int CACHE_VERSION = 1;
inline constexpr std::string_view COLLAB_NAMESPACE = "collab";
// The cache file's key of the stored transcription: a value of the file format
// that curation tools share, not an identifier of ours.
inline constexpr std::string_view TRANSCRIBE_SENTINEL_KEY = "__audio_transcribe__";
inline constexpr std::string_view DEMO_CACHE_FILE_NAME = "demo_cache.json";
inline constexpr std::string_view DEMO_TAKES_FILE_NAME = "demo_takes.jsonl";

// One recorded result. Optional texts are null in the file when absent; the
// three JSON members hold null or an object (list for track_creations).
struct CacheEntry {
  std::string prompt_key;
  std::string intent;
  std::optional<std::string> assistant_text;
  std::optional<std::string> edit_summary;
  std::optional<std::string> midi_output_b64;
  std::optional<std::string> input_midi_hash;
  std::string created_at;
  core::Json track_creation_request;  // object or null
  core::Json track_creations;         // list of objects or null
  core::Json extra;                   // object or null
  std::optional<std::vector<std::string>> trigger_substrings;

  // Writes all eleven fields in their order.
  core::Json to_json() const;
  // Reads an entry; the first seven fields are required, the last four
  // default to null. Throws std::invalid_argument naming the first fault (a
  // missing field, an unknown one, or a value of the wrong type).
  static CacheEntry from_json(const core::Json& value);
};

// Lower-cases the text (any script) and joins its white-space separated
// words with single spaces.
std::string normalize_prompt(std::string_view text);

// Returns the first 16 lowercase hex digits of the SHA-256 of the file's
// bytes; nothing when no path is given or the file cannot be read.
std::optional<std::string> input_midi_hash(const std::optional<std::filesystem::path>& path);

// Returns the hash as log lines show it: "None" when there is none.
std::string hash_for_log(const std::optional<std::string>& hash);

}  // namespace demo

namespace demo::detail {

// Returns the member of an object, or null when it is absent or `object` is no object.
const core::Json& member_or_null(const core::Json& object, const char* name);

}  // namespace demo::detail
