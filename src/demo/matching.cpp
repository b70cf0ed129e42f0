/*
 * Chooses the cached entry that answers a prompt. make_lookup normalizes the text and puts the
 * name space before it; find_match then tries the exact key, the trigger substrings and finally
 * the nearest key by edit distance. Nothing is copied or changed: the returned pointers lead into
 * the caller's vector and hold only until it changes, which is why DemoCache copies the hit under
 * its lock.
 */
#include "demo/matching.hpp"

#include <algorithm>

#include "core/logging.hpp"
#include "core/unicode.hpp"

namespace demo {

namespace {

constexpr std::string_view KEYWORD_PREFIX = "trigger::";

// Splits UTF-8 text into code points (a stray byte counts as one), so that
// edit distances count characters, not bytes.
std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const core::CodePoint point = core::decode_utf8_at(text, i);
    // U+FFFD can also be a real character in the text, but then it takes three bytes; length 1
    // marks a byte that did not decode. Byte 0xFF becomes 0x1100FF, so different stray bytes stay
    // different.
    const bool stray = point.value == 0xFFFD && point.length == 1;
    // A stray byte lies outside Unicode: never equal to a real character.
    out.push_back(stray ? 0x110000 + static_cast<unsigned char>(text[i]) : point.value);
    i += point.length;
  }
  return out;
}

// A hash missing on either side counts as agreement, so a lookup without a readable clip still
// matches an entry tied to one.
bool hashes_agree(const std::optional<std::string>& stored, const std::optional<std::string>& current) {
  return !stored || !current || *stored == *current;
}

// An empty list counts as no triggers; otherwise keyword_score would match every text with score
// 0.
bool has_triggers(const CacheEntry& entry) {
  return entry.trigger_substrings && !entry.trigger_substrings->empty();
}

// Reads only the name space, so make_lookup can call it before the key is set.
std::string space_prefix(const Lookup& lookup) {
  return lookup.name_space ? *lookup.name_space + "::" : "";
}

// The sum of the normalised substrings' lengths when every one occurs in the text.
std::optional<std::size_t> keyword_score(const CacheEntry& entry, const std::string& text) {
  // The caller must have checked has_triggers, as the list is dereferenced unchecked. Triggers
  // "bass" and "funky" score 9 when both occur, and "bass" also occurs inside "bassline".
  std::size_t score = 0;
  for (const std::string& trigger : *entry.trigger_substrings) {
    const std::string needle = normalize_prompt(trigger);
    // An empty needle would be found in every text, so a blank trigger rules the entry out.
    if (needle.empty() || text.find(needle) == std::string::npos) return std::nullopt;
    score += core::utf8_length(needle);
  }
  return score;
}

// Fuzzy candidates: plain entries of the lookup's space, never the transcription.
bool fuzzy_candidate(const CacheEntry& entry, const Lookup& lookup) {
  if (has_triggers(entry) || entry.prompt_key == TRANSCRIBE_SENTINEL_KEY) return false;
  // Without a name space, a key containing "::" belongs to some other space or to the triggers and
  // is passed over.
  return lookup.name_space ? entry.prompt_key.starts_with(space_prefix(lookup))
                           : entry.prompt_key.find("::") == std::string::npos;
}

struct Nearest {
  const CacheEntry* entry = nullptr;
  std::size_t distance = 0;
};

Nearest nearest_candidate(const std::vector<CacheEntry>& entries, const Lookup& lookup) {
  Nearest nearest;
  for (const CacheEntry& entry : entries) {
    if (!fuzzy_candidate(entry, lookup)) continue;
    const std::size_t distance = levenshtein_distance(lookup.key, entry.prompt_key);
    // Strictly less, so the earlier entry wins a tie.
    if (!nearest.entry || distance < nearest.distance) nearest = {&entry, distance};
  }
  return nearest;
}

// 1 minus the distance over the longer key's length in characters.
double similarity_ratio(std::string_view a, std::string_view b, std::size_t distance) {
  // One edit between keys of 10 and 9 characters gives 1 - 1/10 = 0.9. A shared prefix counts too:
  // two edits in 10 characters give 0.8, but behind "collab::" 1 - 2/18, about 0.89. The minimum
  // of 1 avoids dividing by zero for two empty keys.
  const std::size_t longer = std::max(code_points(a).size(), code_points(b).size());
  return 1.0 - static_cast<double>(distance) / static_cast<double>(std::max<std::size_t>(longer, 1));
}

}  // namespace

Lookup make_lookup(std::string_view text, std::optional<std::string_view> name_space,
                   std::optional<std::string> input_hash) {
  Lookup lookup{.normalized = normalize_prompt(text),
                .name_space = name_space ? std::optional<std::string>(*name_space) : std::nullopt,
                .key = "",
                .input_hash = std::move(input_hash)};
  // Only the key carries the prefix; triggers are searched in the bare normalized text.
  lookup.key = space_prefix(lookup) + lookup.normalized;
  return lookup;
}

const CacheEntry* find_entry(const std::vector<CacheEntry>& entries, std::string_view key) {
  const auto found = std::find_if(entries.begin(), entries.end(),
                                  [key](const CacheEntry& e) { return e.prompt_key == key; });
  return found == entries.end() ? nullptr : &*found;
}

const CacheEntry* match_exact(const CacheEntry& stored, const Lookup& lookup) {
  if (hashes_agree(stored.input_midi_hash, lookup.input_hash)) {
    core::log_info("demo cache: exact hit for prompt");
    return &stored;
  }
  core::log_info("demo cache: exact prompt match but MIDI hash differs (stored={}, current={}) \u2014 miss",
                 hash_for_log(stored.input_midi_hash), hash_for_log(lookup.input_hash));
  return nullptr;
}

const CacheEntry* match_keyword(const std::vector<CacheEntry>& entries, const Lookup& lookup) {
  // Gives "trigger::" or, for collab, "collab::trigger::", so triggers of one space never answer
  // another.
  const std::string prefix = space_prefix(lookup) + std::string(KEYWORD_PREFIX);
  const CacheEntry* winner = nullptr;
  std::size_t best_score = 0;
  for (const CacheEntry& entry : entries) {
    if (!has_triggers(entry) || !entry.prompt_key.starts_with(prefix)) continue;
    const auto score = keyword_score(entry, lookup.normalized);
    // The highest score wins, favouring the more specific trigger set; on a tie the earlier entry
    // stays. Hashes are not compared for triggers.
    if (score && (!winner || *score > best_score)) {
      winner = &entry;
      best_score = *score;
    }
  }
  if (winner) core::log_info("demo cache: trigger hit ({})", winner->prompt_key);
  return winner;
}

const CacheEntry* match_fuzzy(const std::vector<CacheEntry>& entries, const Lookup& lookup,
                              double threshold) {
  const Nearest nearest = nearest_candidate(entries, lookup);
  // Also reached when entries exist but none is a fuzzy candidate.
  if (!nearest.entry) {
    core::log_info("demo cache: miss (cache empty)");
    return nullptr;
  }
  const double ratio = similarity_ratio(lookup.key, nearest.entry->prompt_key, nearest.distance);
  // The edit limit matters for long keys, where 20 edits in 200 characters still give a ratio of
  // 0.9. Only the nearest entry is tested; if its hash differs, the next nearest is not tried.
  if (ratio >= threshold && nearest.distance <= MAX_FUZZY_EDIT_DISTANCE &&
      hashes_agree(nearest.entry->input_midi_hash, lookup.input_hash)) {
    core::log_info("demo cache: fuzzy hit (ratio={:.2f}, edits={})", ratio, nearest.distance);
    return nearest.entry;
  }
  core::log_info("demo cache: miss (best ratio={:.2f}, edits={})", ratio, nearest.distance);
  return nullptr;
}

const CacheEntry* find_match(const std::vector<CacheEntry>& entries, const Lookup& lookup, double threshold) {
  // An exact key settles the lookup: a differing hash is a miss, with no fall back to triggers or
  // fuzzy matching.
  if (const CacheEntry* stored = find_entry(entries, lookup.key)) return match_exact(*stored, lookup);
  if (const CacheEntry* keyword = match_keyword(entries, lookup)) return keyword;
  return match_fuzzy(entries, lookup, threshold);
}

std::size_t levenshtein_distance(std::string_view a_text, std::string_view b_text) {
  const std::vector<char32_t> a = code_points(a_text);
  const std::vector<char32_t> b = code_points(b_text);
  // One row of the distance table is enough: before pass i, row[j] is the distance from the first
  // i - 1 characters of a to the first j of b.
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j)
    row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      // The cheapest of deleting, inserting, and replacing or keeping a character. For "ab" and
      // "b" the row goes from 0 1 to 1 1 to 2 1, so the distance is 1. The old row[j] must be
      // saved beforehand, as it is the next column's diagonal.
      row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace demo
