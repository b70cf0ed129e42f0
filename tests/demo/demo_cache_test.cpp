// The entry store: loading stops at a broken entry and reports a broken file
// once, and a file replaced by another program is seen at the next lookup.
#include "demo/demo_cache.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/store_fixture.hpp"

namespace demo {
namespace {

namespace fs = std::filesystem;
using core::Json;
using demo_testing::cache_document;
using demo_testing::entry_json;
using testing_support::captured_log;

using DemoCacheStore = demo_testing::DemoCacheStore;

TEST_F(DemoCacheStore, LoadingStopsAtABrokenEntryAndABrokenFileIsReportedOnce) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t kept;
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
      {"no entries", R"({"version": 1})", 0, "failed to load demo cache: entries must be an object"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    dir_.write("src/demo_cache.json", row.text);
    std::unique_ptr<DemoCache> cache;
    const std::string log = captured_log([&] {
      cache = open();
      EXPECT_EQ(cache->entries().size(), row.kept);
      EXPECT_EQ(found(*cache, "zzz"), "");
      EXPECT_FALSE(cache->get_transcribe());
    });
    EXPECT_NE(log.find(row.logged), std::string::npos) << log;
    // Reported at the load, not again at each lookup while the file stays as it is.
    EXPECT_EQ(log.find(row.logged), log.rfind(row.logged)) << log;
    // A partial load is not reported as a load.
    EXPECT_EQ(log.find("demo cache loaded"), std::string::npos) << log;
  }
}

TEST_F(DemoCacheStore, SeesAFileChangedByAnotherProgram) {
  write_cache(cache_document({entry_json("make it brighter")}));
  auto cache = open();
  EXPECT_EQ(found(*cache, "play it slower"), "");
  // Replaced as a curation tool would: written beside and renamed over.
  dir_.write("src/tmp.json", cache_document({entry_json("play it slower")}).dump(2));
  fs::rename(dir_.path() / "src" / "tmp.json", cache_file());
  EXPECT_EQ(found(*cache, "play it slower"), "play it slower");
  EXPECT_EQ(found(*cache, "make it brighter"), "");
  fs::remove(cache_file());
  EXPECT_EQ(found(*cache, "play it slower"), "");
}

}  // namespace
}  // namespace demo
