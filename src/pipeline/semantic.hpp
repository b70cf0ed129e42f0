// The semantic stage: answers a question about the target clip in one plain
// prose paragraph (key, chords, rhythm, structure, how it relates to the other
// clips of the piece and the project's tracks). It never changes MIDI; for a
// request that also asks for an edit it answers only the analytical half, and
// the orchestrator hands its answer to the editor.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "llm/client.hpp"
#include "midi/payload_model.hpp"
#include "pipeline/context.hpp"
#include "pipeline/stream_progress.hpp"
#include "pipeline/values.hpp"

namespace pipeline {

class SkillCatalog;

inline constexpr long SEMANTIC_MAX_OUTPUT_TOKENS = 1000;
inline constexpr llm::ReasoningLevel SEMANTIC_REASONING_LEVEL = llm::ReasoningLevel::medium;
inline constexpr llm::ReasoningSummaryLevel SEMANTIC_REASONING_SUMMARY =
    llm::ReasoningSummaryLevel::automatic;

struct SemanticRequest {
  std::string api_key{};  // the response key; empty in proxy mode
  std::string instruction{};
  const midi::MidiPayload& payload;  // the target clip, sent with `bar`
  llm::OpenAICallBudget* budget = nullptr;
  std::string selected_app_prompt{};
  const llm::LLMCallTelemetryContext* telemetry = nullptr;
  std::string semantic_appendix{};                       // format_semantic_reference_appendix
  Intent intent = Intent::question;                      // or both
  std::optional<llm::ReasoningLevel> reasoning_level{};  // none: SEMANTIC_REASONING_LEVEL
  Conversation conversation{};
  std::vector<std::string> skill_ids{};
  std::optional<core::Json> capture{};
  std::string project_context_line{};    // format_project_context_appendix
  StreamProgressSink stream_progress{};  // where a streamed answer reports
};

struct SemanticResult {
  std::string answer{};
  std::optional<std::string> response_id{};  // answers that chain by id only
  std::string reasoning_summary{};
};

// The system text of the stage (before the selected-application text and the
// skill instructions are appended).
std::string semantic_system_rules(bool has_extra_clips);

// Asks the response model; throws llm::LlmInputLimitError before any call for
// an over-large clip and the transport's errors unchanged. An empty answer is
// not an error.
SemanticResult run_semantic(llm::LlmClient& client, SkillCatalog& skills, const SemanticRequest& request);

}  // namespace pipeline
