// Suggestions as a model writes them, for the suggestion tests.
#pragma once

#include <string>
#include <vector>

#include "core/json.hpp"

namespace suggest_testing {

// A complete suggestion; `plan` null means a one-clip rewrite plan.
inline core::Json suggestion(const std::string& title, core::Json kind = "pattern",
                             core::Json plan = nullptr) {
  if (plan.is_null())
    plan = {{"type", "midi_rewrite"},
            {"clipId", "c1"},
            {"barRange", {9, 12}},
            {"instructions", "Vary the hats."}};
  return {{"kind", std::move(kind)},
          {"title", title},
          {"rationale", "The loop repeats unchanged."},
          {"locationLabel", "Bars 9-12"},
          {"target",
           {{"trackIndices", core::Json::array({0})},
            {"clipIds", core::Json::array({"c1"})},
            {"barRange", {9, 12}},
            {"sectionName", nullptr}}},
          {"editPlan", std::move(plan)}};
}

inline core::Json without(core::Json object, const std::string& key) {
  object.erase(key);
  return object;
}

// The titles of a list of suggestions, in order.
inline std::vector<std::string> titles(const core::Json& suggestions) {
  std::vector<std::string> out;
  for (const core::Json& item : suggestions)
    out.push_back(item.value("title", "?"));
  return out;
}

}  // namespace suggest_testing
