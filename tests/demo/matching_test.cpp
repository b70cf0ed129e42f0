// Matching a request's text to an entry: exact, keyword and fuzzy hits and
// the misses around them, each within its own key space, and the input
// clip's hash.
#include "demo/matching.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/store_fixture.hpp"

namespace demo {
namespace {

namespace fs = std::filesystem;
using demo_testing::cache_document;
using demo_testing::CLIP;
using demo_testing::entry_json;
using testing_support::captured_log;

TEST(DemoCacheText, MeasuresEditDistanceInCharacters) {
  // Two substitutions (k to s, e to i) and one added g make three edits. Against an empty string,
  // the distance is the other string's length.
  EXPECT_EQ(levenshtein_distance("kitten", "sitting"), 3u);
  EXPECT_EQ(levenshtein_distance("", "abc"), 3u);
  EXPECT_EQ(levenshtein_distance("caf\u00e9", "cafe"), 1u);  // characters, not bytes
}

using DemoCacheMatching = demo_testing::DemoCacheStore;

TEST_F(DemoCacheMatching, MatchesExactKeywordAndFuzzyWithinTheirSpaces) {
  // 80 characters: 12 edits give ratio 0.85 exactly.
  const std::string long_key(80, 'a');
  // The longer key separates the two limits of a fuzzy hit. With 100 characters, 13 edits still
  // give 1 - 13/100 = 0.87, above the 0.85 that suffices for 80 characters, so a miss here must
  // come from a cap on the number of edits.
  const std::string longer_key(100, 'b');
  // The order of the entries matters, because equal keyword totals are settled by position. The
  // blank trigger must count as no match: were white space taken as present in the text, that
  // entry would turn the expected misses into hits.
  write_cache(cache_document({
      entry_json("make it brighter"),
      entry_json("make it softer", {{"trigger_substrings", {"zzz"}}}),
      entry_json("collab::what do you think"),
      entry_json("trigger::drums", {{"trigger_substrings", {"drum", "FILL"}}}),
      entry_json("trigger::drums-long", {{"trigger_substrings", {"drum fill please"}}}),
      entry_json("trigger::tie-first", {{"trigger_substrings", {"cowbell"}}}),
      entry_json("trigger::tie-second", {{"trigger_substrings", {"cowbel"}}}),
      entry_json("trigger::tie-second-b", {{"trigger_substrings", {"cowbell"}}}),
      entry_json("trigger::blank", {{"trigger_substrings", {"  "}}}),
      entry_json("collab::trigger::sketch", {{"trigger_substrings", {"sketch"}}}),
      entry_json(long_key),
      entry_json(longer_key),
      entry_json("__audio_transcribe__", {{"intent", "transcribe"}}),
  }));
  auto cache = open();
  // Overwriting the leading letters keeps the lengths equal, so the distance is exactly the number
  // of letters replaced.
  std::string twelve_off = long_key, thirteen_off = longer_key;
  for (int i = 0; i < 12; ++i)
    twelve_off[i] = 'z';
  for (int i = 0; i < 13; ++i)
    thirteen_off[i] = 'z';
  // An empty expected string stands for a miss, otherwise it is the key of the entry that must
  // win. Without a name_space the row is a process lookup.
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string_view> name_space;
    std::string expected;
  } cases[] = {
      {"exact up to case and white space", "  Make IT   Brighter\t", std::nullopt, "make it brighter"},
      {"fuzzy: one letter off", "make it brighterr", std::nullopt, "make it brighter"},
      {"near miss: another word", "make it darker", std::nullopt, ""},
      {"keyword entries never match fuzzily", "make it softerr", std::nullopt, ""},
      {"keyword: every substring present", "add a drum and a fill", std::nullopt, "trigger::drums"},
      {"keyword: longer total wins", "a drum fill please", std::nullopt, "trigger::drums-long"},
      {"keyword: equal totals, first stored wins", "more cowbell", std::nullopt, "trigger::tie-first"},
      {"keyword: one substring missing", "add a drum", std::nullopt, ""},
      {"keyword of the collab space", "sketch it", COLLAB_NAMESPACE, "collab::trigger::sketch"},
      {"process keywords stay out of collab", "a drum fill please", COLLAB_NAMESPACE, ""},
      {"collab exact", "What do you THINK", COLLAB_NAMESPACE, "collab::what do you think"},
      {"collab fuzzy", "what do you thinkk", COLLAB_NAMESPACE, "collab::what do you think"},
      {"collab lookups never find process entries", "make it brighter", COLLAB_NAMESPACE, ""},
      {"process lookups never find collab entries", "what do you think", std::nullopt, ""},
      {"process lookups never find the transcription", "__audio_transcribe_", std::nullopt, ""},
      {"distance 12 at ratio 0.85 is a hit", twelve_off, std::nullopt, long_key},
      {"distance 13 is a miss at ratio 0.87", thirteen_off, std::nullopt, ""},
  };
  // Keyword rows weigh the summed length of an entry's substrings: "drum" and "FILL" make 8, "drum
  // fill please" makes 16 and wins when both fit. For "more cowbell" two entries reach 7 and one
  // reaches 6, so the earlier of the two is taken.
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(found(*cache, row.text, row.name_space), row.expected);
  }
}

TEST_F(DemoCacheMatching, TheInputClipsHashDecidesExactAndFuzzyHits) {
  const std::string clip_hash = *input_midi_hash(CLIP);
  // The second key is one character longer than the prompt, near enough by text for a fuzzy hit.
  // The empty result expected below shows that a hash mismatch on the exact key does not fall
  // through to it.
  write_cache(cache_document({entry_json("make it brighter", {{"input_midi_hash", "00000000deadbeef"}}),
                              entry_json("make it brighter!"),
                              entry_json("make it louder", {{"input_midi_hash", clip_hash}})}));
  auto cache = open();
  std::string log =
      captured_log([&] { EXPECT_EQ(found(*cache, "make it brighter", std::nullopt, CLIP), ""); });
  EXPECT_NE(
      log.find("demo cache: exact prompt match but MIDI hash differs (stored=00000000deadbeef, current=" +
               clip_hash + ") \u2014 miss"),
      std::string::npos)
      << log;
  // Without a clip there is nothing to compare: a hit.
  EXPECT_EQ(found(*cache, "make it brighter"), "make it brighter");
  EXPECT_EQ(found(*cache, "make it louder", std::nullopt, CLIP), "make it louder");
  // One extra letter takes the fuzzy path, and the stored hash equals the clip's. The same text
  // with a clip of other bytes must miss, so a fuzzy hit is bound to the clip too.
  EXPECT_EQ(found(*cache, "make it louderr", std::nullopt, CLIP), "make it louder");
  const fs::path other = dir_.write("other.mid", "MThd other bytes");
  EXPECT_EQ(found(*cache, "make it louderr", std::nullopt, other), "");
}

// Each step on its own, over a list of entries and no file.
TEST(DemoCacheSteps, EachStepDecidesOnlyItsOwnCase) {
  // The steps return pointers into this vector, and the checks compare addresses. It must be
  // completely filled first, since growing it could move the entries.
  std::vector<CacheEntry> entries;
  for (const auto& json :
       {entry_json("make it brighter", {{"input_midi_hash", "00000000deadbeef"}}),
        entry_json("trigger::bright", {{"trigger_substrings", {"bright"}}}), entry_json("make it brighten")})
    entries.push_back(CacheEntry::from_json(json));
  const Lookup other_clip = make_lookup(" Make it BRIGHTER", std::nullopt, "ffffffffffffffff");
  EXPECT_EQ(other_clip.key, "make it brighter");
  // find_entry goes by the key alone and ignores the hash. match_exact then compares the hashes
  // and turns the same entry down.
  ASSERT_EQ(find_entry(entries, other_clip.key), &entries[0]);
  EXPECT_EQ(match_exact(entries[0], other_clip), nullptr);
  // The exact miss ends the lookup, although a keyword and a fuzzy entry would match.
  EXPECT_EQ(find_match(entries, other_clip), nullptr);
  EXPECT_EQ(match_keyword(entries, other_clip), &entries[1]);
  // The nearest key is the exact one, whose hash differs: no second choice.
  EXPECT_EQ(match_fuzzy(entries, other_clip), nullptr);
  // The text is one edit from "make it brighten" and two from "make it brighter", so the nearest
  // key is the third entry's.
  EXPECT_EQ(match_fuzzy(entries, make_lookup("make it brightens", std::nullopt, std::nullopt)), &entries[2]);
  // The name space becomes a prefix of the key, so the process entry with the same words is out of
  // reach.
  const Lookup collab = make_lookup("make it brighter", COLLAB_NAMESPACE, std::nullopt);
  EXPECT_EQ(collab.key, "collab::make it brighter");
  EXPECT_EQ(find_match(entries, collab), nullptr);
}

}  // namespace
}  // namespace demo
