// The demo cache's entry store: the replay cache file `demo_cache.json` (in
// the application directory's `src` folder, beside .env) mirrored in memory,
// with lookups for the three replayed flows and the two changes curation
// makes. A file changed by an outside curation tool is picked up at the next
// lookup; the store's own saves are not mistaken for such a change.
//
//   demo::DemoCache cache(demo::DemoCache::default_directory());
//   if (auto entry = cache.get(instructions, file_path)) ...
//
// Threads: every operation may be called from any thread; one lock guards the
// entries and the file. Nothing here fails a request: file problems are
// logged and the store goes on with what it has.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "demo/entry.hpp"
#include "demo/matching.hpp"

namespace demo {

// The largest cache file loaded: hundreds of times a curated demo set (a few
// dozen entries of a few kilobytes of MIDI each); a larger file is refused
// unread, with a warning, and the store goes on empty.
inline constexpr std::uintmax_t MAX_CACHE_FILE_BYTES = 64u * 1024 * 1024;

class DemoCache {
 public:
  // Uses `directory` for the cache file and loads it at once.
  explicit DemoCache(const std::filesystem::path& directory);
  DemoCache(const DemoCache&) = delete;
  DemoCache& operator=(const DemoCache&) = delete;

  // Returns the application directory's `src` folder.
  static std::filesystem::path default_directory();

  // Looks up an entry for an instruction text (see matching.hpp). `name_space`
  // selects the collab keys; `input_path` the clip whose hash must agree.
  std::optional<CacheEntry> get(std::string_view instructions,
                                const std::optional<std::filesystem::path>& input_path = std::nullopt,
                                std::optional<std::string_view> name_space = std::nullopt,
                                double threshold = FUZZY_THRESHOLD);
  // Returns the transcription entry.
  std::optional<CacheEntry> get_transcribe();
  // Returns the entries in the cache's order.
  std::vector<CacheEntry> entries();

  // Stores the entry under its key (replacing one in place) and saves.
  void store(CacheEntry entry);
  // Removes an entry by key and saves; returns true when it existed.
  bool delete_entry(std::string_view key);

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

  std::filesystem::path cache_path_;
  std::mutex mutex_;
  std::vector<CacheEntry> entries_;
  std::optional<FileStamp> loaded_stamp_;
};

}  // namespace demo
