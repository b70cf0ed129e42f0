#include "demo/demo_cache.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "core/atomic_file.hpp"
#include "core/logging.hpp"
#include "demo/file_io.hpp"
#include "llm/settings.hpp"

namespace demo {

namespace fs = std::filesystem;
using core::Json;

namespace {

// Turns each member of the file's `entries` object into a cache entry as soon
// as the parser has read it, and drops it from the document, so a large file
// is held as entries only, never also as a whole document. Stops converting
// at the first broken entry, keeping those before it; a key that comes twice
// keeps its first place and its last value, as in the document.
class EntryReader {
 public:
  // The parser's callback: `depth` counts the levels around the event.
  bool operator()(int depth, Json::parse_event_t event, Json& parsed) {
    using Event = Json::parse_event_t;
    switch (event) {
      case Event::key:
        if (depth == 1) member_ = parsed.get<std::string>();
        if (depth == 2 && in_entries_) key_ = parsed.get<std::string>();
        return true;
      case Event::object_start:
        if (depth == 1 && member_ == "entries") start_entries();
        return true;
      case Event::object_end:
      case Event::array_end:
        if (depth == 1) in_entries_ = false;
        if (depth != 2 || !in_entries_) return true;
        read(parsed);
        return false;
      case Event::value:
        // A value that is no object is no entry; it is reported, and small.
        if (depth == 2 && in_entries_) read(parsed);
        return true;
      case Event::array_start:
        return true;
    }
    return true;
  }

  std::vector<CacheEntry>& entries() { return entries_; }
  // The first broken entry, as the load reports it.
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  void start_entries() {
    in_entries_ = true;
    entries_.clear();
    positions_.clear();
    failure_.reset();
  }

  void read(const Json& value) {
    if (failure_) return;
    try {
      CacheEntry entry = CacheEntry::from_json(value);
      entry.prompt_key = key_;
      const auto [position, added] = positions_.try_emplace(key_, entries_.size());
      if (added) {
        entries_.push_back(std::move(entry));
      } else {
        entries_[position->second] = std::move(entry);
      }
    } catch (const std::exception& broken) {
      failure_ = fmt::format("entry {}: {}", core::text_literal(key_), broken.what());
    }
  }

  std::string member_;
  std::string key_;
  bool in_entries_ = false;
  std::vector<CacheEntry> entries_;
  std::unordered_map<std::string, std::size_t> positions_;
  std::optional<std::string> failure_;
};

// Reads the cache file's entries in file order into `entries`; logs why the
// file or an entry could not be read (none are kept when the file cannot be
// parsed, is no JSON object, holds another version or no entries object).
// Returns true when all were read.
bool read_entries(const fs::path& path, std::vector<CacheEntry>& entries) {
  EntryReader reader;
  std::string error;
  const auto document = detail::read_json_file(
      path, error, MAX_CACHE_FILE_BYTES,
      [&reader](int depth, Json::parse_event_t event, Json& parsed) { return reader(depth, event, parsed); });
  if (!document) {
    core::log_warning("failed to load demo cache: {}", error);
    return false;
  }
  if (!document->is_object()) {
    core::log_warning("failed to load demo cache: {} does not hold an object", path.string());
    return false;
  }
  if (document->value("version", Json()) != Json(CACHE_VERSION)) {
    core::log_warning("demo_cache.json version mismatch \u2014 starting fresh");
    return false;
  }
  const auto members = document->find("entries");
  if (members == document->end() || !members->is_object()) {
    core::log_warning("failed to load demo cache: entries must be an object");
    return false;
  }
  entries = std::move(reader.entries());
  if (reader.failure()) {
    core::log_warning("failed to load demo cache: {}", *reader.failure());
    return false;
  }
  return true;
}

}  // namespace

DemoCache::DemoCache(const fs::path& directory) : cache_path_(directory / DEMO_CACHE_FILE_NAME) {
  std::lock_guard lock(mutex_);
  load_locked();
}

fs::path DemoCache::default_directory() {
  return llm::application_dir() / "src";
}

std::optional<DemoCache::FileStamp> DemoCache::current_stamp() const {
  struct stat info {};
  // Two absent stamps compare equal, so a file that stays missing causes no repeated loading.
  if (::stat(cache_path_.c_str(), &info) != 0) return std::nullopt;
  // Seconds and nanoseconds join into one number: 5 s and 7 ns give 5000000007. The inode reveals
  // a file renamed over the old one even if time and size agree.
  return FileStamp{
      .mtime_ns = static_cast<long long>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec,
      .size = static_cast<unsigned long long>(info.st_size),
      .inode = static_cast<unsigned long long>(info.st_ino)};
}

void DemoCache::load_locked() {
  entries_.clear();
  // Remembered before parsing, so a broken file is reported once, not at
  // every lookup, until it changes again.
  loaded_stamp_ = current_stamp();
  if (!loaded_stamp_) return;
  if (read_entries(cache_path_, entries_)) core::log_info("demo cache loaded: {} entries", entries_.size());
}

void DemoCache::reload_if_changed_locked() {
  if (current_stamp() != loaded_stamp_) load_locked();
}

void DemoCache::save_locked() {
  try {
    Json entries = Json::object();
    for (const CacheEntry& entry : entries_)
      entries[entry.prompt_key] = entry.to_json();
    const Json document = {{"version", CACHE_VERSION}, {"entries", std::move(entries)}};
    fs::create_directories(cache_path_.parent_path());
    // Non-ASCII text is written as escapes, and invalid UTF-8 becomes U+FFFD; the default handler
    // would throw and the save would be lost.
    core::write_file_atomically(
        cache_path_, document.dump(2, ' ', true, Json::error_handler_t::replace),
        {.new_file_mode = std::nullopt, .keep_existing_mode = true, .subject = "demo cache"});
    // Reached only after a successful write. If that throws, the old stamp stays and the change
    // lives on in memory until the file next changes.
    loaded_stamp_ = current_stamp();
  } catch (const std::exception& failure) {
    core::log_warning("failed to save demo cache: {}", failure.what());
  }
}

std::optional<CacheEntry> DemoCache::get(std::string_view instructions,
                                         const std::optional<fs::path>& input_path,
                                         std::optional<std::string_view> name_space, double threshold) {
  std::lock_guard lock(mutex_);
  reload_if_changed_locked();
  const Lookup lookup = make_lookup(instructions, name_space, input_midi_hash(input_path));
  const CacheEntry* found = find_match(entries_, lookup, threshold);
  // The pointer leads into entries_, which another thread may change once the lock is released, so
  // a copy goes out.
  return found ? std::optional(*found) : std::nullopt;
}

std::optional<CacheEntry> DemoCache::get_transcribe() {
  std::lock_guard lock(mutex_);
  reload_if_changed_locked();
  const CacheEntry* found = find_entry(entries_, TRANSCRIBE_SENTINEL_KEY);
  return found ? std::optional(*found) : std::nullopt;
}

std::vector<CacheEntry> DemoCache::entries() {
  std::lock_guard lock(mutex_);
  reload_if_changed_locked();
  return entries_;
}

void DemoCache::store(CacheEntry entry) {
  std::lock_guard lock(mutex_);
  // An outside tool's changes since the last load are kept, not overwritten.
  reload_if_changed_locked();
  const auto existing = std::find_if(entries_.begin(), entries_.end(), [&entry](const CacheEntry& e) {
    return e.prompt_key == entry.prompt_key;
  });
  // Replacing in place keeps the entry's position, which decides ties in keyword and fuzzy
  // matching.
  if (existing != entries_.end()) {
    *existing = std::move(entry);
  } else {
    entries_.push_back(std::move(entry));
  }
  save_locked();
}

bool DemoCache::delete_entry(std::string_view key) {
  std::lock_guard lock(mutex_);
  reload_if_changed_locked();
  const auto removed = std::erase_if(entries_, [key](const CacheEntry& e) { return e.prompt_key == key; });
  if (removed > 0) save_locked();
  return removed > 0;
}

}  // namespace demo
