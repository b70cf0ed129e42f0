/*
 * Turns finished results and journal takes into cache entries and stores them. Each put method
 * calls the matching builder, stores the entry and logs it, while bless_take looks through
 * list_takes for an id and stores the entry found inside that take. Blessing only reads the
 * journal, so the take stays there.
 */
#include "support/curation.hpp"

#include <fmt/format.h>

#include <fstream>

#include "core/env.hpp"
#include "core/errors.hpp"
#include "core/logging.hpp"
#include "demo/entry_builders.hpp"

namespace demo_testing {

namespace fs = std::filesystem;
using core::Json;
using demo::CacheEntry;

Curation::Curation(const fs::path& directory) : cache_(directory), journal_(directory) {}

void Curation::put(std::string_view instructions, const pipeline::ProcessResult& result,
                   const std::optional<fs::path>& input_path) {
  CacheEntry entry = demo::build_process_entry(instructions, result, input_path);
  // Copied out first, because the entry is moved into the cache before the log line needs it.
  const std::string intent = entry.intent;
  cache_.store(std::move(entry));
  core::log_info("demo cache: stored entry for prompt (intent={})", intent);
}

void Curation::put_collab(std::string_view lookup_text, const collab::CollabTurnResult& result) {
  CacheEntry entry = demo::build_collab_entry(lookup_text, result);
  const bool draft = entry.midi_output_b64.has_value();
  cache_.store(std::move(entry));
  core::log_info("demo cache: stored collab entry (draft={})", draft ? "True" : "False");
}

void Curation::put_transcribe(const audio::TranscriptionResult& result) {
  std::optional<CacheEntry> entry = demo::build_transcribe_entry(result);
  // A result whose MIDI file cannot be read yields no entry; nothing is stored or logged.
  if (!entry) return;
  cache_.store(std::move(*entry));
  core::log_info("demo cache: stored transcribe fixture");
}

std::vector<Json> Curation::list_takes() const {
  std::vector<Json> takes;
  std::ifstream in(journal_.path(), std::ios::binary);
  std::string line;
  // A journal that cannot be opened ends the loop at once and gives an empty list.
  while (std::getline(in, line)) {
    if (core::trim(line).empty()) continue;
    if (auto take = core::parse_json(line)) {
      takes.push_back(std::move(*take));
    } else {
      core::log_warning("demo takes: skipping malformed journal line");
    }
  }
  return takes;
}

CacheEntry Curation::bless_take(long long take_id) {
  for (const Json& take : list_takes()) {
    // A take without an id compares as null and never matches. With duplicate ids the earliest
    // line wins.
    if (!take.is_object() || take.value("take_id", Json()) != Json(take_id)) continue;
    CacheEntry entry = CacheEntry::from_json(take.value("entry", Json()));
    cache_.store(entry);
    core::log_info("demo takes: blessed take {} -> {}", take_id, entry.prompt_key);
    return entry;
  }
  throw core::DomainError(core::ErrorKind::not_found,
                          fmt::format("take {} not found in {}", take_id, journal_.path().string()));
}

}  // namespace demo_testing
