// Intent classification and skill picking: the cheap model calls that run
// before a large one. The classifier decides whether a request is within the
// product's scope, which intent it has ("question", "edit", "both", and where
// offered "operation" and "reply") and whether it asks for two or more new
// instrument layers, backed by a deterministic text rule. Two pickers choose
// skill modules from the catalogs; a picker never fails, it yields no skills.
// A local rule recognises pure analysis questions before any call.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "llm/client.hpp"
#include "pipeline/context.hpp"
#include "pipeline/values.hpp"

namespace pipeline {

class SkillCatalog;

inline constexpr long CLASSIFIER_MAX_OUTPUT_TOKENS = 512;

struct ClassifierResult {
  Intent intent = Intent::edit;  // never out_of_scope: that is `in_scope` false
  bool in_scope = true;
  bool wants_multiple_new_layers = false;
  bool operator==(const ClassifierResult&) const = default;
};

// One cheap call: the classifier's or a picker's.
struct CheapCallRequest {
  std::string api_key{};  // the classifier key; empty in proxy mode
  std::string instruction_text{};
  std::string user_prompt_text{};
  core::Json output_schema{};
  llm::OpenAICallBudget* budget = nullptr;
  const llm::LLMCallTelemetryContext* telemetry = nullptr;
  std::optional<core::Json> capture{};
  Conversation conversation{};  // already capped
};

struct ClassifierRequest {
  std::string api_key{};
  std::string classifier_prompt{};  // pending question + history prefix + instruction + notes
  llm::OpenAICallBudget* budget = nullptr;
  std::string selected_app_prompt{};
  const llm::LLMCallTelemetryContext* telemetry = nullptr;
  bool offer_operation = false;
  bool offer_reply = false;
  std::optional<core::Json> capture{};
  Program selected_app = Program::none;
  std::optional<std::string> raw_instruction{};  // this turn's instruction alone
};

struct SkillPickerRequest {
  std::string api_key{};
  std::string instruction{};
  llm::OpenAICallBudget* budget = nullptr;
  std::string selected_app_prompt{};
  const llm::LLMCallTelemetryContext* telemetry = nullptr;
  Conversation conversation{};
  std::optional<core::Json> capture{};
};

// Sends one cheap call through the provider in force and returns the answer's
// text; consumes one unit of the budget.
std::string cheap_call_text(llm::LlmClient& client, const CheapCallRequest& request);

// The classifier's instruction text for the offered intents and application.
std::string classifier_instruction_text(bool offer_operation, bool offer_reply, Program selected_app,
                                        std::string_view selected_app_prompt);

// Classifies the request; throws std::runtime_error for an unusable answer
// (one that names no offered intent among them) and the transport's errors (a
// rate limit among them) unchanged.
ClassifierResult run_classifier(llm::LlmClient& client, const ClassifierRequest& request);

// The chosen skill ids, known ones only, in the model's order; never throws.
// `catalog` is of the picker's kind.
std::vector<std::string> pick_semantic_skills(llm::LlmClient& client, SkillCatalog& catalog,
                                              const SkillPickerRequest& request);
std::vector<std::string> pick_editor_skills(llm::LlmClient& client, SkillCatalog& catalog,
                                            const SkillPickerRequest& request);

// Whether the text, after its first additive verb, names two or more layer
// families (drums, bass, keys, melody) in separate items.
bool mentions_multiple_new_layers(std::string_view text);

// Whether the text asks a question (why, how, what...) and names no edit verb.
bool looks_like_analysis_only_question(std::string_view text);

// The intents the classifier may answer, in the order the prompt lists them.
std::vector<Intent> offered_intents(bool offer_operation, bool offer_reply);

core::Json classifier_response_schema(const std::vector<Intent>& intents);
core::Json skill_picker_response_schema(const std::vector<std::string>& skill_ids);

}  // namespace pipeline
