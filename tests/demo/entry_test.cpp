// Cache entries: prompt normalisation, the input clip's hash, the switch,
// and the whole cache file written by curation and read back.
#include "demo/entry.hpp"

#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "demo/settings.hpp"
#include "support/store_fixture.hpp"

namespace demo {
namespace {

namespace fs = std::filesystem;
using core::Json;
using demo_testing::CLIP;
using demo_testing::read;

// Covers the parts of a lookup that need no store. An absent clip or an unreadable path gives no
// hash instead of a failure, and an unset switch counts as on, while of the values tried here only
// "1" does.
TEST(DemoCacheText, NormalisesAndHashes) {
  EXPECT_EQ(normalize_prompt("  Make IT\t  Brighter \n"), "make it brighter");
  EXPECT_EQ(normalize_prompt(" \t "), "");
  EXPECT_EQ(normalize_prompt("\u00c9CLAIRCIS\u00a0le \u00c9T\u00c9\u2009 "),
            "\u00e9claircis le \u00e9t\u00e9");
  const auto hash = input_midi_hash(CLIP);
  ASSERT_TRUE(hash);
  EXPECT_EQ(hash->size(), 16u);
  EXPECT_EQ(hash->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_FALSE(input_midi_hash(std::nullopt));
  EXPECT_FALSE(input_midi_hash(fs::path("/nonexistent/clip.mid")));
  EXPECT_TRUE(demo_cache_enabled_for(std::nullopt));
  EXPECT_TRUE(demo_cache_enabled_for("1"));
  EXPECT_FALSE(demo_cache_enabled_for("0"));
  EXPECT_FALSE(demo_cache_enabled_for(""));
  EXPECT_FALSE(demo_cache_enabled_for("true"));
}

using DemoCacheFile = demo_testing::DemoCacheStore;

TEST_F(DemoCacheFile, WritesTheWholeFileInItsFormatAndReadsItBack) {
  // Called through this because the local variable of the same name already hides the member
  // function here.
  auto curation = this->curation();
  const fs::path midi = dir_.write("out/take_edit1.mid", "MThd\x01\x02");
  curation->put("  Caf\u00e9   Groove ",
                {.input_path = CLIP.string(),
                 .intent = pipeline::Intent::both,
                 .assistant_text = "It is in C.",
                 .output_path = midi.string(),
                 .track_creation_request = Json{{"name", "Pad"}}},
                CLIP);
  const std::string text = read(cache_file());
  EXPECT_EQ(
      text.rfind("{\n  \"version\": 1,\n  \"entries\": {\n    \"caf\\u00e9 groove\": {\n      \"prompt_key\"",
                 0),
      0u)
      << text;
  const Json stored = Json::parse(text)["entries"]["caf\u00e9 groove"];
  std::vector<std::string> keys;
  for (const auto& [key, value] : stored.items())
    keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"prompt_key", "intent", "assistant_text", "edit_summary",
                                            "midi_output_b64", "input_midi_hash", "created_at",
                                            "track_creation_request", "track_creations", "extra",
                                            "trigger_substrings"}));
  EXPECT_EQ(stored["midi_output_b64"], core::base64_encode("MThd\x01\x02"));
  EXPECT_EQ(stored["input_midi_hash"], *input_midi_hash(CLIP));
  EXPECT_EQ(stored["edit_summary"], nullptr);
  // In "2026-12-15T06:05:09.000042+00:00" the point is at index 19 and six digits follow, so the
  // offset begins at index 26.
  EXPECT_EQ(stored["created_at"].get<std::string>().substr(19, 1), ".");
  EXPECT_EQ(stored["created_at"].get<std::string>().substr(26), "+00:00");
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(cache_file().parent_path()), fs::directory_iterator()), 1);

  // A second store opened on the same file, so the entry it returns has come from disk. Deleting
  // through it rewrites the file: the last entry gone, "entries" is still an object, though an
  // empty one.
  auto again = open();
  const auto entries = again->entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].to_json(), stored);
  EXPECT_TRUE(again->delete_entry("caf\u00e9 groove"));
  EXPECT_FALSE(again->delete_entry("caf\u00e9 groove"));
  EXPECT_EQ(Json::parse(read(cache_file()))["entries"], Json::object());
}

}  // namespace
}  // namespace demo
