#include "demo/demo_cache.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "core/atomic_file.hpp"
#include "core/logging.hpp"
#include "demo/file_io.hpp"
#include "llm/settings.hpp"

namespace demo {

namespace fs = std::filesystem;
using core::Json;

namespace {

// Returns the cache file's document, or nothing (logged) when it cannot be
// read, is no JSON object, or holds another version.
std::optional<Json> read_document(const fs::path& path) {
  std::string error;
  auto document = detail::read_json_file(path, error, MAX_CACHE_FILE_BYTES);
  if (!document) {
    core::log_warning("failed to load demo cache: {}", error);
    return std::nullopt;
  }
  if (!document->is_object()) {
    core::log_warning("failed to load demo cache: {} does not hold an object", path.string());
    return std::nullopt;
  }
  if (document->value("version", Json()) != Json(CACHE_VERSION)) {
    core::log_warning("demo_cache.json version mismatch \u2014 starting fresh");
    return std::nullopt;
  }
  return document;
}

// Reads the entries in file order into `entries`; stops (logged) at the first
// broken one, keeping those before it. Returns true when all were read. Each
// member of the document is emptied once it is read, so a large file is held
// about once, not twice.
bool read_entries(Json& document, std::vector<CacheEntry>& entries) {
  const auto members = document.find("entries");
  if (members == document.end() || !members->is_object()) {
    core::log_warning("failed to load demo cache: entries must be an object");
    return false;
  }
  for (const auto& item : members->items()) {
    const std::string& key = item.key();
    try {
      CacheEntry entry = CacheEntry::from_json(item.value());
      entry.prompt_key = key;
      entries.push_back(std::move(entry));
      item.value() = nullptr;
    } catch (const std::exception& failure) {
      core::log_warning("failed to load demo cache: entry {}: {}", core::text_literal(key), failure.what());
      return false;
    }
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
  if (::stat(cache_path_.c_str(), &info) != 0) return std::nullopt;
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
  auto document = read_document(cache_path_);
  if (!document) return;
  if (read_entries(*document, entries_)) core::log_info("demo cache loaded: {} entries", entries_.size());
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
    core::write_file_atomically(
        cache_path_, document.dump(2, ' ', true, Json::error_handler_t::replace),
        {.new_file_mode = std::nullopt, .keep_existing_mode = true, .subject = "demo cache"});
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
