/*
 * Tests skill catalogs: lists of skills read from a folder's catalog.json and its text files, or
 * from a bundle delivered with the proxy's client configuration. The local tests write a small
 * catalog into a temporary folder, build a SkillCatalog on it and compare the ids, instructions,
 * log line or error text that come out. The remote tests queue scripted configuration answers on a
 * fake provider and pass the catalog a source that reads them through a shared configuration
 * cache. Loading is lazy, so a test may still rewrite the folder between building a catalog and
 * first using it.
 */
#include "pipeline/skills.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "llm/client_config.hpp"
#include "llm/fake_provider.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"

namespace pipeline {
namespace {

using core::Json;
using testing_support::TempDir;

// Of the five entries three load: the one without a description and the bare string are skipped
// without an error, and the unknown member "extra" does no harm. Tests that expect three skills
// rely on this mix.
constexpr const char* CATALOG = R"([
  {"id": "drums", "description": "Drum parts", "file": "drums.md"},
  {"id": "bassline", "description": "Bass parts", "file": "bassline.md", "extra": 1},
  {"id": "no_description", "file": "drums.md"},
  "not an object",
  {"id": "melodies", "description": "Lead lines", "file": "melodies.md"}
])";

// A catalog directory with three good skills, editable per test.
struct CatalogDir {
  TempDir dir;
  CatalogDir() {
    dir.write("catalog.json", CATALOG);
    // The blank lines and the indent are there to be trimmed: the loaded instructions must be
    // exactly "Kick on 36."
    dir.write("drums.md", "\n  Kick on 36.\n\n");
    dir.write("bassline.md", "Lock to the kick.");
    dir.write("melodies.md", "Chord tones on strong beats.");
  }
  // The null third argument means no remote source, so the catalog depends on the folder alone.
  // The folder has to outlive the returned catalog, which reads it at first use.
  SkillCatalog catalog(SkillKind kind = SkillKind::editor) const {
    return SkillCatalog(kind, dir.path(), nullptr);
  }
};

// Turns a failed load into its message so that a test can compare plain strings. A load that
// succeeds gives "(loaded)", which matches no expected message and so fails the comparison
// readably.
std::string load_failure(SkillCatalog& catalog) {
  try {
    catalog.load();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "(loaded)";
}

TEST(SkillCatalogs, TheShippedCatalogsLoadWithUniqueIdsAndTheChainsSkills) {
  SkillCatalog editor(SkillKind::editor, std::filesystem::path(RESOURCES_DIR) / "editor_skills", nullptr);
  SkillCatalog semantic(SkillKind::semantic, std::filesystem::path(RESOURCES_DIR) / "semantic_skills",
                        nullptr);
  for (SkillCatalog* catalog : {&editor, &semantic}) {
    const std::vector<Skill> skills = catalog->load();
    ASSERT_GE(skills.size(), 5u);
    std::set<std::string> ids;
    for (const Skill& skill : skills) {
      SCOPED_TRACE(skill.id);
      // insert() reports false in second when the id is already in the set, so a repeated id fails
      // here under its own trace.
      EXPECT_TRUE(ids.insert(skill.id).second);
      EXPECT_EQ(skill.description.find('\n'), std::string::npos);
      EXPECT_GT(skill.instructions.size(), 1000u) << "a skill should be a page of instructions";
    }
  }
  // filter_known_ids drops ids the catalog lacks, so getting the same single id back proves that
  // the shipped editor catalog has it.
  for (const char* id : {"drums", "bassline", "harmony_chords", "melodies"})
    EXPECT_EQ(editor.filter_known_ids(std::vector<std::string>{id}), std::vector<std::string>{id});
  // The service's catalogs read these folders.
  const std::filesystem::path resources(RESOURCES_DIR);
  EXPECT_TRUE(
      std::filesystem::equivalent(shipped_skill_directory(SkillKind::editor), resources / "editor_skills"));
  EXPECT_TRUE(std::filesystem::equivalent(shipped_skill_directory(SkillKind::semantic),
                                          resources / "semantic_skills"));
}

TEST(SkillCatalogs, LoadsTrimmedRecordsInCatalogOrderAndLogsThem) {
  CatalogDir dir;
  SkillCatalog catalog = dir.catalog();
  std::vector<Skill> skills;
  const std::string log = testing_support::captured_log([&] { skills = catalog.load(); });
  ASSERT_EQ(skills.size(), 3u);
  EXPECT_EQ(skills[0], (Skill{"drums", "Drum parts", "Kick on 36."}));
  EXPECT_EQ(catalog.ids(), (std::vector<std::string>{"drums", "bassline", "melodies"}));
  EXPECT_EQ(catalog.descriptions()[1], std::make_pair(std::string("bassline"), std::string("Bass parts")));
  // The log line lists the ids in catalog order and in single quotes, and its count covers the
  // loaded skills, not the five entries of the catalog.
  EXPECT_NE(log.find("editor skill catalog loaded count=3 ids=['drums', 'bassline', 'melodies']"),
            std::string::npos);
}

TEST(SkillCatalogs, BrokenCatalogsFailWithTheirMessagesAndAreRetried) {
  struct Case {
    const char* name;
    SkillKind kind;
    std::string catalog;
    std::string message;
  };
  // Messages are compared in full. In the backslash row the JSON text decodes to ..\x.md, and the
  // message shows that name quoted with its backslash doubled. In the duplicate row " drums " is
  // trimmed before the comparison, so it collides with "drums".
  const Case cases[] = {
      {"not a list", SkillKind::editor, R"({"id":"x"})", "Editor skill catalog must be a JSON list."},
      {"not JSON", SkillKind::semantic, "[{", "Semantic skill catalog must be a JSON list."},
      {"file in a folder", SkillKind::editor, R"([{"id":"a","description":"d","file":"sub/dir.md"}])",
       "Editor skill file must be a package-local filename: 'sub/dir.md'"},
      {"backslash", SkillKind::semantic, R"([{"id":"a","description":"d","file":"..\\x.md"}])",
       "Semantic skill file must be a package-local filename: '..\\\\x.md'"},
      {"duplicate id", SkillKind::editor,
       R"([{"id":"drums","description":"d","file":"drums.md"},{"id":" drums ","description":"e","file":"bassline.md"}])",
       "Duplicate editor skill id: 'drums'"},
      {"empty file", SkillKind::semantic, R"([{"id":"e","description":"d","file":"empty.md"}])",
       "Semantic skill file is empty: 'empty.md'"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    CatalogDir dir;
    // A file of nothing but white space counts as empty, since the text is trimmed before it is
    // checked.
    dir.dir.write("empty.md", " \n\t ");
    dir.dir.write("catalog.json", row.catalog);
    SkillCatalog catalog = dir.catalog(row.kind);
    EXPECT_EQ(load_failure(catalog), row.message);
    // A failed load is tried again at the next use.
    dir.dir.write("catalog.json", CATALOG);
    // The same catalog object is used again after the folder is mended, so a cached failure would
    // show here.
    EXPECT_EQ(catalog.ids().size(), 3u);
  }

  CatalogDir missing_file;
  missing_file.dir.write("catalog.json", R"([{"id":"a","description":"d","file":"gone.md"}])");
  SkillCatalog catalog = missing_file.catalog();
  EXPECT_NE(load_failure(catalog).find("gone.md"), std::string::npos);
}

TEST(SkillCatalogs, FiltersChosenIdsInTheChosenOrder) {
  CatalogDir dir;
  SkillCatalog catalog = dir.catalog();
  // The choice is trimmed, then filtered: " bassline " matches, its second mention is dropped, and
  // so are the unknown id, the null and the number. The result follows the choice, not the
  // catalog, where drums comes first.
  EXPECT_EQ(
      catalog.filter_known_ids(Json::parse(R"([" bassline ", "drums", "bassline", "unknown", null, 7])")),
      (std::vector<std::string>{"bassline", "drums"}));
  EXPECT_TRUE(catalog.filter_known_ids(Json()).empty());

  // An empty choice never loads the catalog, even a broken one.
  dir.dir.write("catalog.json", "{}");
  // Loading "{}" would throw because it is not a list, so an empty result without an exception
  // shows that the folder was not read.
  SkillCatalog broken = dir.catalog();
  EXPECT_TRUE(broken.filter_known_ids(Json::array()).empty());
  EXPECT_EQ(broken.render_instructions({}), "");
}

TEST(SkillCatalogs, RendersTheChosenSkillsUnderTheHeading) {
  CatalogDir dir;
  SkillCatalog editor = dir.catalog(SkillKind::editor);
  // Sections follow the order of the argument, unknown ids leave no gap, and a blank line stands
  // between sections but not after the last. When no id is known even the heading is left out, as
  // the last check shows.
  EXPECT_EQ(editor.render_instructions({"melodies", "nope", "drums"}),
            "\nAdditional MIDI editor skill instructions:\n\n### melodies\nChord tones on strong beats.\n\n"
            "### drums\nKick on 36.");
  SkillCatalog semantic = dir.catalog(SkillKind::semantic);
  EXPECT_EQ(semantic.render_instructions({"bassline"}),
            "\nAdditional semantic skill instructions:\n\n### bassline\nLock to the kick.");
  EXPECT_EQ(editor.render_instructions({"unknown"}), "");
}

TEST(SkillCatalogs, ConcurrentFirstLoadsAgree) {
  CatalogDir dir;
  SkillCatalog catalog = dir.catalog();
  // Sized before the threads start, so the references they hold stay valid and each thread writes
  // to its own element.
  std::vector<std::vector<std::string>> seen(8);
  {
    // The jthreads join when this block ends, which makes it safe to read the results below.
    std::vector<std::jthread> threads;
    for (auto& ids : seen)
      threads.emplace_back([&catalog, &ids] { ids = catalog.ids(); });
  }
  for (const auto& ids : seen)
    EXPECT_EQ(ids, (std::vector<std::string>{"drums", "bassline", "melodies"}));
}

class RemoteSkills : public ::testing::Test {
 protected:
  // The catalogs' remote source: the bundles of `config_`.
  RemoteSkillSource remote() {
    // The source captures the fixture and its cache by reference, so a catalog holding it must not
    // be used after the test body.
    return [this](SkillKind kind) { return get_remote_skill_entries(kind, config_); };
  }

  void serve(const std::string& config) {
    fake_.enqueue("GET", "/api/v1/llm-config", llm_testing::ScriptedAnswer::json(200, config));
  }

  llm_testing::FakeProvider fake_;
  // Needs fake_ to be declared first: members are initialised in order of declaration, and
  // base_url() is read here.
  testing_support::ScopedEnv env_{{"ORVANE_PROXY_URL", fake_.base_url()}, {"ORVANE_BETA_TOKEN", "beta"}};
  llm::ClientConfigCache config_;
};

TEST_F(RemoteSkills, TheProxyBundleReplacesTheLocalCatalogEntryByEntry) {
  serve(R"({"ttl_seconds": 600, "skill_bundle": {
    "editor": [
      {"id": "drums", "description": "Remote drums", "instructions": " Four on the floor. "},
      {"id": "drums", "description": "Second drums", "instructions": "ignored"},
      {"id": "bassline", "description": "No instructions"},
      "junk"
    ],
    "semantic": []}})");
  CatalogDir dir;
  SkillCatalog editor(SkillKind::editor, dir.dir.path(), remote());
  // One valid remote entry is enough to replace the whole local list: local bassline and melodies
  // are not merged in. The first "drums" wins, and the entry without instructions and the string
  // are dropped.
  EXPECT_EQ(editor.load(), (std::vector<Skill>{{"drums", "Remote drums", "Four on the floor."}}));
  // An empty remote list falls back to the local catalog.
  SkillCatalog semantic(SkillKind::semantic, dir.dir.path(), remote());
  EXPECT_EQ(semantic.ids(), (std::vector<std::string>{"drums", "bassline", "melodies"}));
}

TEST_F(RemoteSkills, AnyProblemWithTheConfigurationFallsBackSilently) {
  for (const char* config : {R"({"skill_bundle": "x"})", R"({"skill_bundle": {"editor": {}}})", "[1]"}) {
    SCOPED_TRACE(config);
    // A new cache for each configuration keeps an earlier answer from being reused.
    llm::ClientConfigCache fresh;
    serve(config);
    EXPECT_FALSE(get_remote_skill_entries(SkillKind::editor, fresh));
  }
  llm::ClientConfigCache fresh;
  fake_.enqueue("GET", "/api/v1/llm-config", llm_testing::ScriptedAnswer::json(500, "down"));
  EXPECT_FALSE(get_remote_skill_entries(SkillKind::semantic, fresh));

  testing_support::ScopedEnv direct("ORVANE_BETA_TOKEN", nullptr);
  EXPECT_FALSE(get_remote_skill_entries(SkillKind::editor, fresh));
}

}  // namespace
}  // namespace pipeline
