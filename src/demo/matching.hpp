// Finding the cache entry for a request's text: the exact key first, then
// keyword entries, then the nearest key by edit distance. Pure functions over
// a list of entries; each step logs its own outcome.
//
//   const Lookup lookup = make_lookup(instructions, std::nullopt, input_midi_hash(clip));
//   if (const CacheEntry* entry = find_match(entries, lookup)) ...
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "demo/entry.hpp"

namespace demo {

inline constexpr double FUZZY_THRESHOLD = 0.85;
inline constexpr std::size_t MAX_FUZZY_EDIT_DISTANCE = 12;

// What one lookup searches for.
struct Lookup {
  std::string normalized;                 // the normalised text
  std::optional<std::string> name_space;  // "collab", or nothing for process entries
  std::string key;                        // the text under its namespace ("collab::...")
  std::optional<std::string> input_hash;  // of the request's clip, when it has one
};

Lookup make_lookup(std::string_view text, std::optional<std::string_view> name_space,
                   std::optional<std::string> input_hash);

// Returns the entry stored under exactly `key`, or null.
const CacheEntry* find_entry(const std::vector<CacheEntry>& entries, std::string_view key);

// Returns `stored` (the entry under the lookup's key) when its clip hash agrees,
// else null: an exact key whose hash differs ends the lookup as a miss.
const CacheEntry* match_exact(const CacheEntry& stored, const Lookup& lookup);

// Returns the keyword entry of the lookup's space all of whose substrings occur
// in the text, the longest total first, the earliest stored of equal totals.
const CacheEntry* match_keyword(const std::vector<CacheEntry>& entries, const Lookup& lookup);

// Returns the nearest plain entry of the lookup's space when it is near enough
// (ratio at least `threshold`, at most MAX_FUZZY_EDIT_DISTANCE edits) and its hash agrees.
const CacheEntry* match_fuzzy(const std::vector<CacheEntry>& entries, const Lookup& lookup,
                              double threshold = FUZZY_THRESHOLD);

// Returns the entry a lookup finds: exact, else keyword, else fuzzy; null for a miss.
const CacheEntry* find_match(const std::vector<CacheEntry>& entries, const Lookup& lookup,
                             double threshold = FUZZY_THRESHOLD);

// Returns the edit distance (insertions, deletions, substitutions; characters) of a and b.
std::size_t levenshtein_distance(std::string_view a, std::string_view b);

}  // namespace demo
