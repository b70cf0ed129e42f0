// The demo cache as a library: matching (exact, keyword, fuzzy and the misses
// around them), the cache file's format and loading, reload on change, the
// replayed results' files, and the take journal.
#include "collab/demo_cache.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>

#include "core/base64.hpp"
#include "core/errors.hpp"
#include "llm/scoped_env.hpp"
#include "llm/temp_dir.hpp"
#include "support/log_capture.hpp"

namespace collab {
namespace {

namespace fs = std::filesystem;
using core::Json;
using llm_testing::ScopedEnv;
using llm_testing::TempDir;
using testing_support::captured_log;

// A real MIDI file from the test data serves as the input clip wherever a readable file is needed
// for a hash. DemoCacheText asserts that it hashes; TheInputClipsHashDecidesExactAndFuzzyHits
// dereferences the hash unchecked, so the file has to stay readable.
const fs::path kClip = fs::path(TESTDATA_DIR) / "webern-logic_pro.mid";

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A cache entry as the curation side writes it.
Json entry_json(const std::string& key, Json fields = Json::object()) {
  // These seven fields are enough for an entry to load. Fields such as trigger_substrings, extra
  // and track_creations are optional and come in through the overrides.
  Json entry = {{"prompt_key", key},
                {"intent", "edit"},
                {"assistant_text", nullptr},
                {"edit_summary", "summary of " + key},
                {"midi_output_b64", nullptr},
                {"input_midi_hash", nullptr},
                {"created_at", "2025-01-02T03:04:05.000006+00:00"}};
  // Overrides are applied after the defaults, so a given field replaces its default in place and a
  // new one is appended. An unknown name is not filtered out, which the loading test uses to build
  // a broken entry.
  for (auto& [name, value] : fields.items())
    entry[name] = value;
  return entry;
}

Json cache_document(const std::vector<Json>& entries) {
  // Starting from an explicit object keeps an empty list as {} in the file; a default Json would
  // be written as null.
  Json map = Json::object();
  // The map keeps the order of the vector, and the keyword tie case depends on that stored order.
  // Two entries with the same key would collapse into one, the later replacing the earlier.
  for (const Json& entry : entries)
    map[entry["prompt_key"].get<std::string>()] = entry;
  return {{"version", 1}, {"entries", map}};
}

// Gives each test its own temporary tree: the cache file and the journal live under src, while
// replayed MIDI goes under data, which the cache finds through the environment variable. Nothing
// is shared between tests, so each starts without a cache file unless it writes one.
class DemoCacheStore : public ::testing::Test {
 protected:
  // The initializer reads dir_, so dir_ has to stay declared before env_. Destruction runs the
  // other way round, which puts the environment back before the directory goes.
  DemoCacheStore() : env_({{"QUAVIX_DATA_DIR", (dir_.path() / "data").string()}}) {}

  fs::path cache_file() const { return dir_.path() / "src" / "demo_cache.json"; }
  fs::path journal_file() const { return dir_.path() / "src" / "demo_takes.jsonl"; }
  fs::path midi_dir() const { return dir_.path() / "data" / "outputs" / "midi"; }

  void write_cache(const Json& document) const { dir_.write("src/demo_cache.json", document.dump(2)); }

  // Each call builds a separate cache on the same directory. Tests open a second one to prove that
  // a change reached the disk and not just the memory of the first.
  std::unique_ptr<DemoCache> open() const { return std::make_unique<DemoCache>(dir_.path() / "src"); }

  // The key an entry found for the lookup has, or "" for a miss.
  static std::string found(DemoCache& cache, const std::string& text,
                           std::optional<std::string_view> name_space = std::nullopt,
                           std::optional<fs::path> clip = std::nullopt) {
    // The helper takes the name space before the clip because most callers need just that, while
    // get takes the clip first; swapping them here would not match its parameters.
    const auto entry = cache.get(text, clip, name_space);
    return entry ? entry->prompt_key : "";
  }

  TempDir dir_;
  ScopedEnv env_;
};

// Checks the free functions that matching is built on, without a cache or a directory.
TEST(DemoCacheText, NormalisesAndMeasures) {
  EXPECT_EQ(normalize_prompt("  Make IT\t  Brighter \n"), "make it brighter");
  EXPECT_EQ(normalize_prompt(" \t "), "");
  EXPECT_EQ(normalize_prompt("\u00c9CLAIRCIS\u00a0le \u00c9T\u00c9\u2009 "),
            "\u00e9claircis le \u00e9t\u00e9");
  // Three edits: k becomes s, e becomes i, and g is appended.
  EXPECT_EQ(levenshtein_distance("kitten", "sitting"), 3u);
  EXPECT_EQ(levenshtein_distance("", "abc"), 3u);
  EXPECT_EQ(levenshtein_distance("caf\u00e9", "cafe"), 1u);  // characters, not bytes
  const auto hash = input_midi_hash(kClip);
  ASSERT_TRUE(hash);
  EXPECT_EQ(hash->size(), 16u);
  EXPECT_EQ(hash->find_first_not_of("0123456789abcdef"), std::string::npos);
  // No clip and an unreadable clip both give no hash rather than an error.
  EXPECT_FALSE(input_midi_hash(std::nullopt));
  EXPECT_FALSE(input_midi_hash(fs::path("/nonexistent/clip.mid")));
  // An unset variable leaves the cache on, but once a value is given, "1" turns it on while "0",
  // the empty text and even "true" turn it off.
  EXPECT_TRUE(demo_cache_enabled_for(std::nullopt));
  EXPECT_TRUE(demo_cache_enabled_for("1"));
  EXPECT_FALSE(demo_cache_enabled_for("0"));
  EXPECT_FALSE(demo_cache_enabled_for(""));
  EXPECT_FALSE(demo_cache_enabled_for("true"));
}

// Runs one table of lookups against a single stored set, so every row also has to avoid all the
// other entries. A fuzzy hit needs both a small enough distance and a high enough ratio; a keyword
// hit needs all substrings of an entry, and the greatest total length wins.
TEST_F(DemoCacheStore, MatchesExactKeywordAndFuzzyWithinTheirSpaces) {
  // 80 characters: 12 edits give ratio 0.85 exactly.
  const std::string long_key(80, 'a');
  // With 100 characters, 13 edits give a ratio of 0.87, above the 0.85 that is still accepted for
  // the other key. The miss can then come only from the limit on the distance itself.
  const std::string longer_key(100, 'b');
  // Several entries are here as traps. The blank trigger would be contained in any text if it
  // counted, the uppercase FILL must match lowercase text, and "make it softer" has a trigger, so
  // its key must not match fuzzily although "make it softerr" is one letter away.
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
  std::string twelve_off = long_key, thirteen_off = longer_key;
  // The keys consist of one repeated letter that is not z, so each replaced position costs exactly
  // one edit and no shifting can make the distance shorter.
  for (int i = 0; i < 12; ++i)
    twelve_off[i] = 'z';
  for (int i = 0; i < 13; ++i)
    thirteen_off[i] = 'z';
  // Worked numbers for the keyword rows: "a drum fill please" contains drum and fill, 8 characters
  // together, but also "drum fill please" with 16, so the longer one wins. "more cowbell" gives 7,
  // 6 and 7 for the three tie entries, and the first stored of the two sevens is taken. "make it
  // darker" is 6 edits from "make it brighter", far below the needed ratio.
  struct Case {
    const char* name;
    std::string text;
    // No value means the process space, whose keys carry no prefix; COLLAB_NAMESPACE selects the
    // entries under collab::.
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
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(found(*cache, row.text, row.name_space), row.expected);
  }
}

// An entry's stored hash is compared with the clip's when both exist. The test covers the four
// outcomes: different, no clip given, equal, and a fuzzy match with a different clip.
TEST_F(DemoCacheStore, TheInputClipsHashDecidesExactAndFuzzyHits) {
  const std::string clip_hash = *input_midi_hash(kClip);
  // The second entry has no hash and is one character from the first. It would be a fuzzy hit for
  // the first lookup, so the expected miss also shows that an exact key with the wrong hash ends
  // the search instead of falling through to fuzzy matching.
  write_cache(cache_document({entry_json("make it brighter", {{"input_midi_hash", "00000000deadbeef"}}),
                              entry_json("make it brighter!"),
                              entry_json("make it louder", {{"input_midi_hash", clip_hash}})}));
  auto cache = open();
  // The lookup runs inside the capture because the log line is written while it is being answered.
  std::string log =
      captured_log([&] { EXPECT_EQ(found(*cache, "make it brighter", std::nullopt, kClip), ""); });
  EXPECT_NE(
      log.find("demo cache: exact prompt match but MIDI hash differs (stored=00000000deadbeef, current=" +
               clip_hash + ") \u2014 miss"),
      std::string::npos)
      << log;
  // Without a clip there is nothing to compare: a hit.
  EXPECT_EQ(found(*cache, "make it brighter"), "make it brighter");
  EXPECT_EQ(found(*cache, "make it louder", std::nullopt, kClip), "make it louder");
  EXPECT_EQ(found(*cache, "make it louderr", std::nullopt, kClip), "make it louder");
  // Any other readable file will do here, since its bytes just have to hash differently from the
  // clip.
  const fs::path other = dir_.write("other.mid", "MThd other bytes");
  EXPECT_EQ(found(*cache, "make it louderr", std::nullopt, other), "");
}

// Follows one entry through its whole life: put into a cache that has no file yet, checked as text
// and as JSON, read back by a second cache, and deleted.
TEST_F(DemoCacheStore, WritesTheWholeFileInItsFormatAndReadsItBack) {
  auto cache = open();
  // The content includes control bytes, so the MIDI has to pass through as binary on its way into
  // the entry.
  const fs::path midi = dir_.write("out/take_edit1.mid", "MThd\x01\x02");
  cache->put("  Caf\u00e9   Groove ",
             {{"input_path", kClip.string()},
              {"intent", "both"},
              {"assistant_text", "It is in C."},
              {"output_path", midi.string()},
              {"track_creation_request", {{"name", "Pad"}}}},
             kClip);
  const std::string text = read(cache_file());
  EXPECT_EQ(
      text.rfind("{\n  \"version\": 1,\n  \"entries\": {\n    \"caf\\u00e9 groove\": {\n      \"prompt_key\"",
                 0),
      0u)
      << text;
  const Json stored = Json::parse(text)["entries"]["caf\u00e9 groove"];
  // Comparing the list of names pins their order and shows that fields without a value are still
  // written, as null.
  std::vector<std::string> keys;
  for (const auto& [key, value] : stored.items())
    keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"prompt_key", "intent", "assistant_text", "edit_summary",
                                            "midi_output_b64", "input_midi_hash", "created_at",
                                            "track_creation_request", "track_creations", "extra",
                                            "trigger_substrings"}));
  // The result carried just a path; put has read that file and stored its bytes as base64, so the
  // entry no longer depends on the file.
  EXPECT_EQ(stored["midi_output_b64"], core::base64_encode("MThd\x01\x02"));
  EXPECT_EQ(stored["input_midi_hash"], *input_midi_hash(kClip));
  EXPECT_EQ(stored["edit_summary"], nullptr);
  // The date and time up to the seconds take 19 characters, so the point is at index 19; six
  // digits of microseconds follow, and the offset begins at index 26.
  EXPECT_EQ(stored["created_at"].get<std::string>().substr(19, 1), ".");
  EXPECT_EQ(stored["created_at"].get<std::string>().substr(26), "+00:00");
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(cache_file().parent_path()), fs::directory_iterator()), 1);

  auto again = open();
  const auto entries = again->entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].to_json(), stored);
  // The first delete removes the entry and the second finds nothing, which is reported by the
  // return value rather than by an exception.
  EXPECT_TRUE(again->delete_entry("caf\u00e9 groove"));
  EXPECT_FALSE(again->delete_entry("caf\u00e9 groove"));
  EXPECT_EQ(Json::parse(read(cache_file()))["entries"], Json::object());
}

// Each row writes a different file and opens a new cache on it. A bad entry ends the loading but
// keeps those before it: in the first row a survives, b is refused and c is never reached although
// it is valid. A wrong version or broken JSON leaves the cache empty.
TEST_F(DemoCacheStore, LoadingStopsAtABrokenEntryAndABrokenFileIsReportedOnce) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t kept;
    // The expected text may be just the start of the message, as in the last row, where the JSON
    // parser's own wording follows.
    std::string logged;
  } cases[] = {
      {"unknown field",
       cache_document({entry_json("a"), entry_json("b", {{"colour", "red"}}), entry_json("c")}).dump(), 1,
       "failed to load demo cache: entry 'b': unknown field colour"},
      {"missing field", cache_document({entry_json("a"), entry_json("b"), Json{{"prompt_key", "c"}}}).dump(),
       2, "failed to load demo cache: entry 'c': missing field intent"},
      {"wrong type", cache_document({entry_json("a", {{"extra", "text"}})}).dump(), 0,
       "failed to load demo cache: entry 'a': field extra must be an object or null"},
      {"other version", R"({"version": 2, "entries": {}})", 0,
       "demo_cache.json version mismatch \u2014 starting fresh"},
      {"not JSON", "{\"version\": 1, \"entries\": {", 0, "failed to load demo cache: "},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    dir_.write("src/demo_cache.json", row.text);
    std::unique_ptr<DemoCache> cache;
    // Opening is inside the capture together with three kinds of access, so the report is caught
    // whether loading happens at construction or at first use, and a repeated report would be seen
    // too.
    const std::string log = captured_log([&] {
      cache = open();
      EXPECT_EQ(cache->entries().size(), row.kept);
      EXPECT_EQ(found(*cache, "zzz"), "");
      EXPECT_FALSE(cache->get_transcribe());
    });
    EXPECT_NE(log.find(row.logged), std::string::npos) << log;
    // Reported at the load, not again at each lookup while the file stays as it is.
    EXPECT_EQ(log.find(row.logged), log.rfind(row.logged)) << log;
  }
}

TEST_F(DemoCacheStore, SeesAFileChangedByAnotherProgram) {
  write_cache(cache_document({entry_json("make it brighter")}));
  auto cache = open();
  // This lookup makes the cache work with the first version of the file before it is replaced;
  // without it a late first load could pass for a reload.
  EXPECT_EQ(found(*cache, "play it slower"), "");
  // Replaced as a curation tool would: written beside and renamed over.
  dir_.write("src/tmp.json", cache_document({entry_json("play it slower")}).dump(2));
  fs::rename(dir_.path() / "src" / "tmp.json", cache_file());
  EXPECT_EQ(found(*cache, "play it slower"), "play it slower");
  // A reload replaces the entries; it does not merge them with the old ones.
  EXPECT_EQ(found(*cache, "make it brighter"), "");
  // A file that disappears empties the cache as well, instead of leaving the last loaded entries
  // in use.
  fs::remove(cache_file());
  EXPECT_EQ(found(*cache, "play it slower"), "");
}

// Replays an entry with one edit and four tracks, then checks the files on disk and the exact
// result. The output names derive from the input name: riff_edit2 leads to riff_edit3, and the
// tracks add their number and role to that.
TEST_F(DemoCacheStore, ReplayedProcessResultWritesTheEditAndItsTracks) {
  const Json track = {{"track_name", "Bass"}, {"role", "bass"}, {"brief", "Roots."}};
  // The four tracks differ on purpose: two ordinary ones, one without MIDI, and one whose role
  // contains path separators.
  Json bass = track, drums = track, silent = track, sneaky = track;
  bass["midi_output_b64"] = core::base64_encode("bass bytes");
  drums["role"] = "drums";
  drums["midi_output_b64"] = core::base64_encode("drum bytes");
  sneaky["role"] = "../../escape";
  sneaky["midi_output_b64"] = core::base64_encode("x");
  const CacheEntry entry =
      CacheEntry::from_json(entry_json("make a band", {{"intent", "edit"},
                                                       {"midi_output_b64", core::base64_encode("edit bytes")},
                                                       {"track_creations", {bass, drums, silent, sneaky}},
                                                       {"track_creation_request", {{"name", "Pad"}}}}));
  auto cache = open();
  fs::create_directories(midi_dir());
  // A file with the name of the next edit is already there, so the test can tell overwriting from
  // choosing another number.
  std::ofstream(midi_dir() / "riff_edit3.mid") << "old";
  const Json result = cache->prepare_result(entry, "/clips/riff_edit2.mid");
  EXPECT_EQ(read(midi_dir() / "riff_edit3.mid"), "edit bytes");  // overwritten
  EXPECT_EQ(read(midi_dir() / "riff_edit3_new1_bass.mid"), "bass bytes");
  EXPECT_EQ(read(midi_dir() / "riff_edit3_new2_drums.mid"), "drum bytes");
  // The slashes of the role have become underscores, which keeps the file inside the output
  // directory. The number is 4 because it is the position in the entry's list; the track without
  // MIDI has used up 3 without getting a file.
  EXPECT_EQ(read(midi_dir() / "riff_edit3_new4_.._.._escape.mid"), "x");
  // The returned track is the stored one with the base64 text left out and the path of the written
  // file added.
  Json expected_bass = track;
  expected_bass["output_path"] = (midi_dir() / "riff_edit3_new1_bass.mid").string();
  EXPECT_EQ(result["track_creation_requests"].size(), 3u);
  EXPECT_EQ(result["track_creation_requests"][0], expected_bass);
  // Comparing the dumps checks the order of the keys too, and that the null assistant_text is
  // omitted. The track list is taken from the result itself because its size and first element
  // were checked just above.
  EXPECT_EQ(result.dump(), Json({{"input_path", "/clips/riff_edit2.mid"},
                                 {"intent", "edit"},
                                 {"provider", "cache"},
                                 {"edit_summary", "summary of make a band"},
                                 {"track_creation_request", {{"name", "Pad"}}},
                                 {"track_creation_requests", result["track_creation_requests"]},
                                 {"output_path", (midi_dir() / "riff_edit3.mid").string()}})
                               .dump());

  // Undecodable MIDI: the result goes out without the path.
  CacheEntry broken = entry;
  broken.midi_output_b64 = "not base64!";
  // Without the tracks, the edit's own MIDI is the only thing that can fail to be written.
  broken.track_creations = nullptr;
  const std::string log = captured_log(
      [&] { EXPECT_FALSE(cache->prepare_result(broken, "/clips/x.mid").contains("output_path")); });
  EXPECT_NE(log.find("demo cache: failed to write MIDI output: "), std::string::npos);
}

// Starts from a damaged journal and shows that recording, listing and blessing still work around
// the damage.
TEST_F(DemoCacheStore, JournalNumbersTakesAndSkipsBrokenLines) {
  auto cache = open();
  const fs::path midi = dir_.write("out/a.mid", "MThd");
  // Three lines (one blank, one broken) already there, the last one cut short.
  dir_.write("src/demo_takes.jsonl", "{\"take_id\": 1}\n\n{\"take_id\": 3, \"entry\": {\"prompt_key\"");
  // The existing text ends without a line break, so the new take must begin on a line of its own
  // or it would be lost in the broken one. The search for a line break followed by take 4 checks
  // this below.
  cache->record_take("process", "Make It Brighter", {{"intent", "edit"}, {"output_path", midi.string()}},
                     kClip);
  std::vector<Json> takes;
  const std::string log = captured_log([&] { takes = cache->list_takes(); });
  EXPECT_NE(log.find("demo takes: skipping malformed journal line"), std::string::npos);
  ASSERT_EQ(takes.size(), 2u);
  const Json& take = takes[1];
  // Only take 1 is readable, yet the new number is 4 and not 2: damaged lines do not lead to a
  // number being given out again.
  EXPECT_EQ(take["take_id"], 4);
  EXPECT_EQ(take["flow"], "process");
  EXPECT_EQ(take["prompt"], "Make It Brighter");
  EXPECT_EQ(take["entry"]["prompt_key"], "make it brighter");
  EXPECT_EQ(take["entry"]["midi_output_b64"], core::base64_encode("MThd"));
  // One line, spaced form.
  const std::string text = read(journal_file());
  EXPECT_NE(text.find("\n{\"take_id\": 4, \"flow\": \"process\", \"prompt\": \"Make It Brighter\", "),
            std::string::npos);

  const CacheEntry blessed = cache->bless_take(4);
  EXPECT_EQ(blessed.prompt_key, "make it brighter");
  // A newly opened cache finds the entry, so blessing has written it to the cache file and not
  // just returned it.
  EXPECT_EQ(open()->get("make it brighter")->midi_output_b64, core::base64_encode("MThd"));
  // The exception is caught by hand because both its kind and its message are checked; the failure
  // line is reached only if nothing is thrown.
  try {
    cache->bless_take(9);
    ADD_FAILURE() << "no take 9";
  } catch (const core::DomainError& error) {
    EXPECT_EQ(error.kind(), core::ErrorKind::not_found);
    EXPECT_EQ(std::string(error.what()), "take 9 not found in " + journal_file().string());
  }
}

// Eight threads with five takes each share one cache, giving 40 takes. Choosing a number and
// appending the line have to happen as one step, or two threads could use the same number.
TEST_F(DemoCacheStore, TakesRecordedAtOnceGetDistinctIds) {
  auto cache = open();
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&cache, i] {
      for (int k = 0; k < 5; ++k)
        cache->record_take("collab", "turn " + std::to_string(i), {{"assistant_text", "hi"}});
    });
  for (std::thread& thread : threads)
    thread.join();
  // The set drops duplicates. Forty distinct numbers with 1 as the smallest and 40 as the largest
  // leave no room for a gap.
  std::set<long long> ids;
  for (const Json& take : cache->list_takes())
    ids.insert(take["take_id"].get<long long>());
  EXPECT_EQ(ids.size(), 40u);
  EXPECT_EQ(*ids.begin(), 1);
  EXPECT_EQ(*ids.rbegin(), 40);
}

// Builds entries from results of the other two flows and replays them, which exercises the round
// trip from a file to base64 and back to a new file.
TEST_F(DemoCacheStore, BuildsCollabAndTranscriptionEntriesAndResults) {
  const fs::path draft = dir_.write("out/draft.mid", "draft bytes");
  const CacheEntry collab_entry = build_collab_entry(" Darker  please", {{"intent", "collab"},
                                                                         {"assistant_text", "Here you go."},
                                                                         {"output_path", draft.string()},
                                                                         {"apply_draft", true},
                                                                         {"device_changes", Json::array()}});
  EXPECT_EQ(collab_entry.prompt_key, "collab::darker please");
  // Fields without a place of their own go into extra, but the empty device_changes list is left
  // out.
  EXPECT_EQ(collab_entry.extra, Json({{"apply_draft", true}}));
  auto cache = open();
  // On replay the contents of extra return to the top level of the result, and the file is named
  // after the input clip with _replay added.
  EXPECT_EQ(cache->prepare_collab_result(collab_entry, "/clips/Lead.mid").dump(),
            Json({{"intent", "collab"},
                  {"provider", "cache"},
                  {"assistant_text", "Here you go."},
                  {"apply_draft", true},
                  {"output_path", (midi_dir() / "Lead_replay.mid").string()}})
                .dump());
  EXPECT_EQ(read(midi_dir() / "Lead_replay.mid"), "draft bytes");

  // A transcription is useless without its MIDI, so an unreadable output file gives no entry at
  // all.
  EXPECT_FALSE(build_transcribe_entry({{"input_path", "/a.wav"}, {"output_path", "/missing.mid"}}));
  const auto transcription = build_transcribe_entry(
      {{"input_path", "/a.wav"}, {"output_path", draft.string()}, {"note_count", 8}, {"engine", "x"}});
  ASSERT_TRUE(transcription);
  EXPECT_EQ(transcription->prompt_key, TRANSCRIBE_SENTINEL_KEY);
  const Json result = cache->prepare_transcribe_result(*transcription);
  const std::string name = fs::path(result["output_path"].get<std::string>()).filename().string();
  EXPECT_EQ(name.rfind("sung_melody_replay_", 0), 0u);
  // The middle of the name is a time of day and changes from run to run, so its length is compared
  // instead of its text.
  EXPECT_EQ(name.size(), std::string("sung_melody_replay_HHMMSS.mid").size());
  EXPECT_EQ(read(result["output_path"].get<std::string>()), "draft bytes");
  Json shape = result;
  // The path varies with the time, so it is removed before the rest is compared in its exact
  // order.
  shape.erase("output_path");
  EXPECT_EQ(
      shape.dump(),
      Json({{"input_path", "/a.wav"}, {"note_count", 8}, {"engine", "x"}, {"provider", "cache"}}).dump());
  CacheEntry broken = *transcription;
  broken.midi_output_b64 = "%%%";
  // Undecodable MIDI is an error here, unlike in a process replay, which drops the path and still
  // returns a result.
  EXPECT_THROW(cache->prepare_transcribe_result(broken), std::runtime_error);
}

}  // namespace
}  // namespace collab
