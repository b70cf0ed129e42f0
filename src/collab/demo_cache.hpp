// The demo cache: recorded results that a demonstration replays instead of
// calling a model, and the take journal of real runs they are curated from.
//
// Two files live in the application directory's `src` folder (beside .env):
// `demo_cache.json`, the replay cache (version plus entries by key), and
// `demo_takes.jsonl`, one take per line, appended by the service. The service
// only looks entries up, builds replayed results and records takes; the
// curation operations (put, bless_take, delete_entry) serve an outside tool,
// whose changes to the cache file are picked up at the next lookup.
//
//   collab::DemoCache cache(collab::DemoCache::default_directory());
//   if (auto entry = cache.get(instructions, file_path))
//     return cache.prepare_result(*entry, file_path);
//
// Threads: every operation may be called from any thread; one lock guards the
// in-memory entries and the files. Nothing here fails a request: file
// problems are logged and the operation goes on with what it has (except
// prepare_transcribe_result and bless_take, as documented).
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace collab {

inline constexpr int CACHE_VERSION = 1;
inline constexpr double FUZZY_THRESHOLD = 0.85;
inline constexpr std::size_t MAX_FUZZY_EDIT_DISTANCE = 12;
inline constexpr std::string_view COLLAB_NAMESPACE = "collab";
// The cache file's key of the stored transcription: a value of the file format
// that curation tools share, not an identifier of ours.
inline constexpr std::string_view TRANSCRIBE_SENTINEL_KEY = "__audio_transcribe__";
inline constexpr std::string_view DEMO_CACHE_FILE_NAME = "demo_cache.json";
inline constexpr std::string_view DEMO_TAKES_FILE_NAME = "demo_takes.jsonl";

// Returns the master switch: true unless DEMO_CACHE_ENABLED is set to
// something other than "1". Read once, at the first call.
bool demo_cache_enabled();

// Returns the switch for a given value of DEMO_CACHE_ENABLED (nothing: unset).
bool demo_cache_enabled_for(const std::optional<std::string>& value);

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

// Returns the edit distance (insertions, deletions, substitutions; characters) of a and b.
std::size_t levenshtein_distance(std::string_view a, std::string_view b);

// Returns the seconds of a replay wait scaled by QUAVIX_DEMO_REPLAY_TIME_SCALE
// (a non-negative number, default 1; read once).
double demo_replay_time_scale();

class DemoCache {
 public:
  // Uses `directory` for both files and loads the cache at once.
  explicit DemoCache(std::filesystem::path directory);
  DemoCache(const DemoCache&) = delete;
  DemoCache& operator=(const DemoCache&) = delete;

  // Returns the application directory's `src` folder.
  static std::filesystem::path default_directory();

  // Looks up an entry for an instruction text: exact key, then keyword
  // entries, then the nearest key by edit distance. `name_space` selects the
  // collab keys; `input_path` the clip whose hash must agree.
  std::optional<CacheEntry> get(std::string_view instructions,
                                const std::optional<std::filesystem::path>& input_path = std::nullopt,
                                std::optional<std::string_view> name_space = std::nullopt,
                                double threshold = FUZZY_THRESHOLD);
  // Returns the transcription entry (reloading first when the file changed).
  std::optional<CacheEntry> get_transcribe();

  // Result builders of a replay; each writes the cached MIDI into the MIDI
  // output directory. The first two log write failures and leave the path out.
  core::Json prepare_result(const CacheEntry& entry, const std::string& file_path) const;
  core::Json prepare_collab_result(const CacheEntry& entry, const std::string& file_path) const;
  // Throws when the MIDI cannot be decoded or written.
  core::Json prepare_transcribe_result(const CacheEntry& entry) const;

  // Appends a finished real run to the journal ("process", "collab" or
  // "transcribe"); never throws.
  void record_take(std::string_view flow, std::string_view prompt, const core::Json& result,
                   const std::optional<std::filesystem::path>& input_path = std::nullopt);

  // Curation: build an entry from a result and store it (saved at once).
  void put(std::string_view instructions, const core::Json& result,
           const std::optional<std::filesystem::path>& input_path = std::nullopt);
  void put_collab(std::string_view lookup_text, const core::Json& result);
  void put_transcribe(const core::Json& result);
  // Returns every readable take of the journal, in file order.
  std::vector<core::Json> list_takes() const;
  // Copies a take's entry into the cache; throws a not-found core::DomainError
  // "take {id} not found in {journal path}" when there is no such take, and
  // std::invalid_argument when its entry is not a readable cache entry.
  CacheEntry bless_take(long long take_id);
  // Removes an entry by key; returns true when it existed.
  bool delete_entry(std::string_view key);
  // Returns the entries in the cache's order (after a reload when needed).
  std::vector<CacheEntry> entries();

 private:
  struct FileStamp {
    long long mtime_ns = 0;
    unsigned long long size = 0;
    unsigned long long inode = 0;
    bool operator==(const FileStamp&) const = default;
  };

  std::optional<FileStamp> current_stamp() const;
  void load_locked();
  void reload_if_changed_locked();
  void save_locked();
  // Stores the entry under its key (replacing one in place) and saves.
  void store_and_save(CacheEntry entry);
  const CacheEntry* find_locked(std::string_view key) const;

  std::filesystem::path cache_path_;
  std::filesystem::path journal_path_;
  mutable std::mutex mutex_;
  std::vector<CacheEntry> entries_;
  std::optional<FileStamp> loaded_stamp_;
};

// Builds cache entries from results (nothing when there is nothing to store).
CacheEntry build_process_entry(std::string_view instructions, const core::Json& result,
                               const std::optional<std::filesystem::path>& input_path);
CacheEntry build_collab_entry(std::string_view lookup_text, const core::Json& result);
std::optional<CacheEntry> build_transcribe_entry(const core::Json& result);

}  // namespace collab
