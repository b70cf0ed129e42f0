// The entry store: loading stops at a broken entry and reports a broken file
// once, and a file replaced by another program is seen at the next lookup. A
// cache file over the bound or one that is no regular file is refused with a
// warning (the store goes on empty), and a large file is held about once.
#include "demo/demo_cache.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>

#include "core/base64.hpp"

#include "support/log_capture.hpp"
#include "support/peak_memory.hpp"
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

TEST_F(DemoCacheStore, ACacheFileOverTheBoundIsRefusedUnreadAndTheStoreGoesOn) {
  // A valid document, padded with white space to one byte over the bound.
  const std::string document = cache_document({entry_json("make it brighter")}).dump(2);
  dir_.write("src/demo_cache.json", document + std::string(MAX_CACHE_FILE_BYTES + 1 - document.size(), ' '));
  std::unique_ptr<DemoCache> cache;
  std::string log;
  const auto growth = demo_testing::peak_growth_kib([&] { log = captured_log([&] { cache = open(); }); });
  EXPECT_NE(log.find("[backend] WARNING: failed to load demo cache: " + cache_file().string() +
                     " holds 67108865 bytes, more than the 67108864 bytes allowed"),
            std::string::npos)
      << log;
  EXPECT_EQ(found(*cache, "make it brighter"), "");
  if (growth) {
    EXPECT_LT(*growth, 8 * 1024) << "KiB resident at the height of the refused load";
  }
  // Once the file is back within the bound, its entries are served.
  write_cache(cache_document({entry_json("make it brighter")}));
  EXPECT_EQ(found(*cache, "make it brighter"), "make it brighter");
}

TEST_F(DemoCacheStore, ACacheFileThatIsAFifoIsRefusedWithoutWaitingForAWriter) {
  fs::create_directories(cache_file().parent_path());
  ASSERT_EQ(::mkfifo(cache_file().c_str(), 0644), 0);
  testing_support::LogCapture capture;
  auto opened = std::async(std::launch::async, [this] { return open(); });
  if (opened.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    // Let the load that waits for a writer go on, so the test can end.
    const int writer = ::open(cache_file().c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
    FAIL() << "loading waited for a writer of the FIFO";
  }
  const auto cache = opened.get();
  EXPECT_NE(capture.text().find("[backend] WARNING: failed to load demo cache: " + cache_file().string() +
                                " is not a regular file"),
            std::string::npos)
      << capture.text();
  EXPECT_TRUE(cache->entries().empty());
}

TEST_F(DemoCacheStore, ALargeCacheFileIsHeldAboutOnceWhileItLoads) {
  // 40 MB: forty entries with 1 MB of Base64 MIDI each.
  std::vector<Json> entries;
  for (int i = 0; i < 40; ++i)
    entries.push_back(entry_json("variation " + std::to_string(i),
                                 {{"midi_output_b64", core::base64_encode(std::string(750'000, 'M'))}}));
  write_cache(cache_document(entries));
  entries.clear();
  const auto file_kib = static_cast<long>(fs::file_size(cache_file()) / 1024);
  std::unique_ptr<DemoCache> cache;
  const auto growth = demo_testing::peak_growth_kib([&] { cache = open(); });
  EXPECT_EQ(found(*cache, "variation 39"), "variation 39");
  if (!growth) GTEST_SKIP() << "peak memory cannot be measured in this build";
  // The text is parsed as it is read, and each parsed entry is let go once it
  // is stored: about one copy of the file at the height, never text, document
  // and entries at once (that was near three).
  EXPECT_LT(*growth, file_kib * 3 / 2)
      << "KiB resident at the height of the load of a " << file_kib << " KiB file";
}

}  // namespace
}  // namespace demo
