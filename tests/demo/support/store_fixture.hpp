// What the demo cache's library tests share: entries as the curation side
// writes them, a whole cache file of them, and a fixture with a scratch
// application directory and data directory.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "demo/demo_cache.hpp"
#include "llm/scoped_env.hpp"
#include "llm/temp_dir.hpp"
#include "support/curation.hpp"

namespace demo_testing {

inline const std::filesystem::path CLIP = CLIP_FILE;

inline std::string read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A cache entry as the curation side writes it.
inline core::Json entry_json(const std::string& key, core::Json fields = core::Json::object()) {
  core::Json entry = {{"prompt_key", key},
                      {"intent", "edit"},
                      {"assistant_text", nullptr},
                      {"edit_summary", "summary of " + key},
                      {"midi_output_b64", nullptr},
                      {"input_midi_hash", nullptr},
                      {"created_at", "2025-01-02T03:04:05.000006+00:00"}};
  for (auto& [name, value] : fields.items())
    entry[name] = value;
  return entry;
}

inline core::Json cache_document(const std::vector<core::Json>& entries) {
  core::Json map = core::Json::object();
  for (const core::Json& entry : entries)
    map[entry["prompt_key"].get<std::string>()] = entry;
  return {{"version", 1}, {"entries", map}};
}

class DemoCacheStore : public ::testing::Test {
 protected:
  DemoCacheStore() : env_({{"QUAVIX_DATA_DIR", (dir_.path() / "data").string()}}) {}

  std::filesystem::path cache_file() const { return dir_.path() / "src" / "demo_cache.json"; }
  std::filesystem::path journal_file() const { return dir_.path() / "src" / "demo_takes.jsonl"; }
  std::filesystem::path midi_dir() const { return dir_.path() / "data" / "outputs" / "midi"; }

  void write_cache(const core::Json& document) const { dir_.write("src/demo_cache.json", document.dump(2)); }

  std::unique_ptr<demo::DemoCache> open() const {
    return std::make_unique<demo::DemoCache>(dir_.path() / "src");
  }
  std::unique_ptr<Curation> curation() const { return std::make_unique<Curation>(dir_.path() / "src"); }

  // The key an entry found for the lookup has, or "" for a miss.
  static std::string found(demo::DemoCache& cache, const std::string& text,
                           std::optional<std::string_view> name_space = std::nullopt,
                           std::optional<std::filesystem::path> clip = std::nullopt) {
    const auto entry = cache.get(text, clip, name_space);
    return entry ? entry->prompt_key : "";
  }

  llm_testing::TempDir dir_;
  llm_testing::ScopedEnv env_;
};

}  // namespace demo_testing
