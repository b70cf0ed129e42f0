// The curation side of the demo cache, as an outside tool works on the same
// files: store results as entries, list the journal's takes, bless a take
// into the cache, delete an entry. The service itself never curates.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "demo/demo_cache.hpp"
#include "demo/take_journal.hpp"

namespace demo_testing {

class Curation {
 public:
  // Opens the cache and the journal in `directory`.
  explicit Curation(const std::filesystem::path& directory);

  demo::DemoCache& cache() { return cache_; }
  demo::TakeJournal& journal() { return journal_; }

  // Build an entry from a result and store it (saved at once).
  void put(std::string_view instructions, const pipeline::ProcessResult& result,
           const std::optional<std::filesystem::path>& input_path = std::nullopt);
  void put_collab(std::string_view lookup_text, const collab::CollabTurnResult& result);
  void put_transcribe(const audio::TranscriptionResult& result);
  // Returns every readable take of the journal, in file order.
  std::vector<core::Json> list_takes() const;
  // Copies a take's entry into the cache; throws a not-found core::DomainError
  // "take {id} not found in {journal path}" when there is no such take, and
  // std::invalid_argument when its entry is not a readable cache entry.
  demo::CacheEntry bless_take(long long take_id);
  // Removes an entry by key; returns true when it existed.
  bool delete_entry(std::string_view key) { return cache_.delete_entry(key); }

 private:
  demo::DemoCache cache_;
  demo::TakeJournal journal_;
};

}  // namespace demo_testing
