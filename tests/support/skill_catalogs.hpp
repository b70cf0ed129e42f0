// The shipped skill catalogs, one pair per test binary as one pair per
// service run, for tests that run stages against the shipped skills.
#pragma once

#include "pipeline/skills.hpp"

namespace testing_support {

inline pipeline::SkillCatalogs shipped_skill_catalogs() {
  using pipeline::SkillKind;
  static pipeline::SkillCatalog editor(SkillKind::editor,
                                       pipeline::shipped_skill_directory(SkillKind::editor));
  static pipeline::SkillCatalog semantic(SkillKind::semantic,
                                         pipeline::shipped_skill_directory(SkillKind::semantic));
  return {editor, semantic};
}

}  // namespace testing_support
