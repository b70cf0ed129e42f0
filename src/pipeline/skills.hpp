// Skill catalogs: named modules of prompt instructions that the pickers offer
// a model by id and description, and that the stages append to their system
// texts. Two catalogs of one form, editor skills and semantic skills, each
// shipped as a resource directory (catalog.json plus one text file per
// skill) or, in proxy mode, supplied by the proxy server's `skill_bundle`.
//
// A local catalog is read once per catalog object after a successful load (a
// failed load is tried again at the next use); remote catalogs follow the
// cached client configuration. The service owns one catalog of each kind. Every operation is safe to call
// from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "llm/client_config.hpp"

namespace pipeline {

// One skill; immutable once loaded.
struct Skill {
  std::string id;
  std::string description;  // one line shown to the picker
  std::string instructions;
  bool operator==(const Skill&) const = default;
};
using EditorSkill = Skill;
using SemanticSkill = Skill;

enum class SkillKind { editor, semantic };

inline constexpr std::string_view EDITOR_SKILLS_CATALOG = "editor_skills/catalog.json";
inline constexpr std::string_view SEMANTIC_SKILLS_CATALOG = "semantic_skills/catalog.json";

// A local catalog that cannot be used; the message says why.
class SkillCatalogError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The proxy server's entries of one kind, or nothing when the local catalog
// is to be used. Never throws.
using RemoteSkillSource = std::function<std::optional<std::vector<Skill>>(SkillKind)>;

// The valid `skill_bundle` entries of the client configuration `config`
// keeps (first of each id wins), or nothing outside proxy mode, when none
// survive or on any failure.
std::optional<std::vector<Skill>> get_remote_skill_entries(SkillKind kind, llm::ClientConfigCache& config);

class SkillCatalog {
 public:
  // `directory` holds catalog.json and the instruction files; `remote`
  // (none: the local catalog alone) may stand in for it.
  SkillCatalog(SkillKind kind, std::filesystem::path directory, RemoteSkillSource remote = nullptr);

  // The remote entries when there are some, else the local catalog. Throws
  // SkillCatalogError (or the file system's error) for a broken local one.
  std::vector<Skill> load();

  std::vector<std::string> ids();
  std::vector<std::pair<std::string, std::string>> descriptions();

  // Chosen values turned into text and trimmed; blanks, unknown ids and
  // repeats dropped; the chosen order kept. An empty choice loads nothing.
  std::vector<std::string> filter_known_ids(const core::Json& chosen);
  std::vector<std::string> filter_known_ids(const std::vector<std::string>& chosen);

  std::vector<Skill> selected(const std::vector<std::string>& chosen);

  // The appendix: an empty line, the heading, then per skill an empty line,
  // "### {id}" and its instructions; "" when nothing known was chosen.
  std::string render_instructions(const std::vector<std::string>& chosen);

  SkillKind kind() const { return kind_; }

 private:
  std::shared_ptr<const std::vector<Skill>> load_local();

  SkillKind kind_;
  std::filesystem::path directory_;
  RemoteSkillSource remote_;
  std::mutex lock_;
  std::shared_ptr<const std::vector<Skill>> local_;
};

// Both catalogs, for the callers that run stages of both kinds. Whoever owns
// the catalogs (the service, a test) keeps them alive while requests run.
struct SkillCatalogs {
  SkillCatalog& editor;
  SkillCatalog& semantic;
};

// The resource directory of a kind's shipped catalog.
std::filesystem::path shipped_skill_directory(SkillKind kind);

// The heading of a kind's rendered appendix.
std::string_view skill_instructions_heading(SkillKind kind);

}  // namespace pipeline
