/*
 * Converts intents and programs to text and back by searching one table per enum, so both
 * directions use the same spellings, and tells which stages an intent runs.
 */
#include "pipeline/values.hpp"

#include <array>
#include <utility>

namespace pipeline {
namespace {

// A new Intent needs a row here and a larger array size; without a row, intent_name gives empty
// text and parse_intent cannot produce it.
constexpr std::array<std::pair<Intent, std::string_view>, 6> INTENT_NAMES{{
    {Intent::question, "question"},
    {Intent::edit, "edit"},
    {Intent::both, "both"},
    {Intent::operation, "operation"},
    {Intent::reply, "reply"},
    {Intent::out_of_scope, "out_of_scope"},
}};

constexpr std::array<std::pair<Program, std::string_view>, 3> PROGRAM_IDS{{
    {Program::none, ""},
    {Program::ableton, "ableton"},
    {Program::logic_pro, "logic_pro"},
}};

}  // namespace

std::string_view intent_name(Intent intent) {
  for (const auto& [value, name] : INTENT_NAMES)
    if (value == intent) return name;
  return {};
}

// The comparison is exact, with no trimming or case folding: "Edit" gives nothing.
std::optional<Intent> parse_intent(std::string_view text) {
  for (const auto& [value, name] : INTENT_NAMES)
    if (name == text) return value;
  return std::nullopt;
}

// Operation, reply and out_of_scope run neither this stage nor the editor.
bool runs_semantic_stage(Intent intent) {
  return intent == Intent::question || intent == Intent::both;
}

bool runs_edit_stage(Intent intent) {
  return intent == Intent::edit || intent == Intent::both;
}

std::string_view program_id(Program program) {
  for (const auto& [value, id] : PROGRAM_IDS)
    if (value == program) return id;
  return {};
}

// Empty text matches the row for none, and unknown text reaches the same value through the
// fallback, so callers cannot tell the two apart.
Program parse_program_id(std::string_view text) {
  for (const auto& [value, id] : PROGRAM_IDS)
    if (id == text) return value;
  return Program::none;
}

}  // namespace pipeline
