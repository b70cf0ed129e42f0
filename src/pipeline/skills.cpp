/*
 * Supplies skills from a remote source or from a local directory, and renders the chosen ones as
 * prompt text. load asks the remote source first and falls back to the local catalog, which
 * load_local reads under lock_ and keeps. The other queries build on load: filter_known_ids
 * reduces a choice to known ids, selected turns those into skills, and render_instructions formats
 * them. A faulty local catalog throws, while a faulty remote one yields nothing, so that the local
 * one takes over.
 */
#include "pipeline/skills.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "core/env.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "llm/client_config.hpp"
#include "llm/providers.hpp"
#include "midi/note_format.hpp"

namespace pipeline {
namespace {

namespace fs = std::filesystem;

// The words a kind's messages use.
struct KindWords {
  std::string_view capitalised;  // "Editor"
  std::string_view lower;        // "editor"
  std::string_view bundle_key;   // the `skill_bundle` member
  std::string_view heading;
};

KindWords words_of(SkillKind kind) {
  if (kind == SkillKind::editor)
    return {"Editor", "editor", "editor", "Additional MIDI editor skill instructions:"};
  return {"Semantic", "semantic", "semantic", "Additional semantic skill instructions:"};
}

// A catalog value as text: strings as they are, null or missing as "",
// anything else as its literal.
std::string value_text(const core::Json& object, std::string_view key) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return {};
  if (found->is_string()) return core::trim(found->get<std::string>());
  // A number or other literal becomes its text, so an id written as 7 is held as "7".
  return core::trim(midi::value_literal(*found));
}

// Converts by the same steps as value_text, so that a choice of 7 matches a catalog id given as 7
// or "7". Null becomes "", which the filter drops.
std::string chosen_text(const core::Json& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return core::trim(value.get<std::string>());
  return core::trim(midi::value_literal(value));
}

std::string read_text_file(const fs::path& path, std::string_view word) {
  std::ifstream in(path, std::ios::binary);
  std::error_code error;
  // On some platforms a directory opens as a stream without error, so it is tested for separately.
  // ENOENT stands in for an errno of zero, which would otherwise be worded as success.
  if (!in || fs::is_directory(path, error))
    throw SkillCatalogError(fmt::format("Cannot read {} skill file {}: {}", word,
                                        core::text_literal(path.string()),
                                        std::strerror(errno ? errno : ENOENT)));
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string ids_literal(const std::vector<Skill>& skills) {
  core::Json ids = core::Json::array();
  for (const Skill& skill : skills)
    ids.push_back(skill.id);
  return midi::value_literal(ids);
}

// Loads all or nothing: one throw discards the skills gathered so far. Elements that are no object
// or lack an id, description or file name are skipped, whereas a path separator, a repeated id or
// an unreadable or blank file ends the load.
std::vector<Skill> load_local_catalog(SkillKind kind, const fs::path& directory) {
  const KindWords words = words_of(kind);
  const fs::path catalog_path = directory / "catalog.json";
  const std::optional<core::Json> catalog = core::parse_json(read_text_file(catalog_path, words.lower));
  if (!catalog || !catalog->is_array())
    throw SkillCatalogError(fmt::format("{} skill catalog must be a JSON list.", words.capitalised));

  std::vector<Skill> skills;
  std::set<std::string, std::less<>> seen;
  for (const core::Json& element : *catalog) {
    if (!element.is_object()) continue;
    std::string id = value_text(element, "id");
    std::string description = value_text(element, "description");
    const std::string file = value_text(element, "file");
    if (id.empty() || description.empty() || file.empty()) continue;
    // Files are named relative to the catalog's own directory: "a.txt" passes, "sub/a.txt" throws.
    if (file.find_first_of("/\\") != std::string::npos)
      throw SkillCatalogError(fmt::format("{} skill file must be a package-local filename: {}",
                                          words.capitalised, core::text_literal(file)));
    if (seen.contains(id))
      throw SkillCatalogError(fmt::format("Duplicate {} skill id: {}", words.lower, core::text_literal(id)));
    std::string instructions = core::trim(read_text_file(directory / file, words.lower));
    if (instructions.empty())
      throw SkillCatalogError(
          fmt::format("{} skill file is empty: {}", words.capitalised, core::text_literal(file)));
    // The id is copied into seen before the next line moves it away; the other order would record
    // a moved-from string.
    seen.insert(id);
    skills.push_back({std::move(id), std::move(description), std::move(instructions)});
  }
  core::log_info("{} skill catalog loaded count={} ids={}", words.lower, skills.size(), ids_literal(skills));
  return skills;
}

}  // namespace

std::optional<std::vector<Skill>> get_remote_skill_entries(SkillKind kind, llm::ClientConfigCache& cache) {
  try {
    if (!llm::is_proxy_mode()) return std::nullopt;
    const core::Json config = cache.get();
    if (!config.is_object()) return std::nullopt;
    const auto bundle = config.find("skill_bundle");
    if (bundle == config.end() || !bundle->is_object()) return std::nullopt;
    const auto entries = bundle->find(words_of(kind).bundle_key);
    if (entries == bundle->end() || !entries->is_array()) return std::nullopt;
    std::vector<Skill> skills;
    std::set<std::string, std::less<>> seen;
    for (const core::Json& entry : *entries) {
      if (!entry.is_object()) continue;
      Skill skill{value_text(entry, "id"), value_text(entry, "description"),
                  value_text(entry, "instructions")};
      if (skill.id.empty() || skill.description.empty() || skill.instructions.empty()) continue;
      // The id is recorded after the completeness test, so an incomplete entry doesn't claim it:
      // if the first "a" has no instructions and the second is complete, the second is kept.
      if (!seen.insert(skill.id).second) continue;
      skills.push_back(std::move(skill));
    }
    // load accepts any list it is given, even an empty one, so nothing is returned here to let the
    // local catalog be used.
    if (skills.empty()) return std::nullopt;
    return skills;
  } catch (...) {
    return std::nullopt;
  }
}

SkillCatalog::SkillCatalog(SkillKind kind, fs::path directory, RemoteSkillSource remote)
    : kind_(kind), directory_(std::move(directory)), remote_(std::move(remote)) {}

std::shared_ptr<const std::vector<Skill>> SkillCatalog::load_local() {
  // The lock is held while the files are read, so callers arriving together wait for one load
  // instead of each reading the directory. If that load throws, local_ stays null and the next
  // call tries again.
  std::lock_guard guard(lock_);
  if (!local_) local_ = std::make_shared<const std::vector<Skill>>(load_local_catalog(kind_, directory_));
  return local_;
}

// The remote source is asked at each call, so two calls may return different lists. The caller
// gets its own copy, which is why ids and descriptions can move strings out of it without touching
// local_.
std::vector<Skill> SkillCatalog::load() {
  if (remote_) {
    if (std::optional<std::vector<Skill>> remote = remote_(kind_)) return std::move(*remote);
  }
  return *load_local();
}

std::vector<std::string> SkillCatalog::ids() {
  std::vector<std::string> out;
  for (Skill& skill : load())
    out.push_back(std::move(skill.id));
  return out;
}

std::vector<std::pair<std::string, std::string>> SkillCatalog::descriptions() {
  std::vector<std::pair<std::string, std::string>> out;
  for (Skill& skill : load())
    out.emplace_back(std::move(skill.id), std::move(skill.description));
  return out;
}

std::vector<std::string> SkillCatalog::filter_known_ids(const core::Json& chosen) {
  std::vector<std::string> texts;
  // A value that is no array leaves texts empty, which chooses nothing and loads no catalog.
  if (chosen.is_array()) {
    for (const core::Json& value : chosen)
      texts.push_back(chosen_text(value));
  }
  return filter_known_ids(texts);
}

std::vector<std::string> SkillCatalog::filter_known_ids(const std::vector<std::string>& chosen) {
  if (chosen.empty()) return {};
  std::set<std::string, std::less<>> known;
  for (std::string& id : ids())
    known.insert(std::move(id));
  std::vector<std::string> out;
  std::set<std::string, std::less<>> taken;
  for (const std::string& value : chosen) {
    std::string id = core::trim(value);
    // Blank and unknown ids are rejected before insert runs, so taken holds accepted ids alone.
    // With a and b known, {" b ", "x", "b", "a"} gives {"b", "a"}.
    if (id.empty() || !known.contains(id) || !taken.insert(id).second) continue;
    out.push_back(std::move(id));
  }
  return out;
}

std::vector<Skill> SkillCatalog::selected(const std::vector<std::string>& chosen) {
  const std::vector<std::string> wanted = filter_known_ids(chosen);
  if (wanted.empty()) return {};
  // This is a second load after the one in filter_known_ids. Should a remote list have changed in
  // between, a wanted id that is no longer in it finds no match and is left out.
  const std::vector<Skill> all = load();
  std::vector<Skill> out;
  // Looping over the wanted ids on the outside keeps the chosen order rather than the catalog's.
  for (const std::string& id : wanted) {
    for (const Skill& skill : all) {
      if (skill.id == id) {
        out.push_back(skill);
        break;
      }
    }
  }
  return out;
}

std::string SkillCatalog::render_instructions(const std::vector<std::string>& chosen) {
  const std::vector<Skill> skills = selected(chosen);
  if (skills.empty()) return {};
  // One skill "a" with the instructions "Do X" gives "\n{heading}\n\n### a\nDo X". Nothing follows
  // the last instructions, so text appended later has to bring its own line break.
  std::string out = fmt::format("\n{}", skill_instructions_heading(kind_));
  for (const Skill& skill : skills)
    out += fmt::format("\n\n### {}\n{}", skill.id, skill.instructions);
  return out;
}

std::string_view skill_instructions_heading(SkillKind kind) {
  return words_of(kind).heading;
}

fs::path shipped_skill_directory(SkillKind kind) {
  return core::resources_dir() / (kind == SkillKind::editor ? "editor_skills" : "semantic_skills");
}

}  // namespace pipeline
