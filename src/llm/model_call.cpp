/*
 * Maps the enums of a model call to their wire labels and back, joins a call's user message into
 * one text and words the log line for an answer without text. The label switches name their
 * enumerators with no default case, so the return after each switch serves only a value outside
 * the enum. describe_missing_text chooses a describer by the answer's format; the describers are
 * only declared here, and they use incomplete_suffix for the reason part of their line.
 */
#include "llm/model_call.hpp"

namespace llm {
namespace detail {
std::string describe_missing_openai_text(const ModelAnswer& answer);
std::string describe_missing_anthropic_text(const ModelAnswer& answer);
std::string describe_missing_chat_completions_text(const ModelAnswer& answer);
}  // namespace detail

std::string_view call_kind_label(LlmCallKind kind) {
  switch (kind) {
    case LlmCallKind::classifier:
      return "classifier";
    case LlmCallKind::semantic:
      return "semantic";
    case LlmCallKind::editor:
      return "editor";
    case LlmCallKind::planner:
      return "planner";
    case LlmCallKind::operator_agent:
      return "operator";
    case LlmCallKind::suggest:
      return "suggest";
    case LlmCallKind::suggest_message:
      return "suggest_message";
    case LlmCallKind::cowork:
      return "cowork";
  }
  return "semantic";
}

// Compares against call_kind_label, so the label texts stand in one place. A new kind must also
// join this list, or its label parses as nothing. "operator" gives operator_agent; "Operator"
// gives nothing.
std::optional<LlmCallKind> parse_call_kind(std::string_view label) {
  for (LlmCallKind kind :
       {LlmCallKind::classifier, LlmCallKind::semantic, LlmCallKind::editor, LlmCallKind::planner,
        LlmCallKind::operator_agent, LlmCallKind::suggest, LlmCallKind::suggest_message, LlmCallKind::cowork})
    if (call_kind_label(kind) == label) return kind;
  return std::nullopt;
}

std::string_view reasoning_summary_label(ReasoningSummaryLevel level) {
  switch (level) {
    case ReasoningSummaryLevel::automatic:
      return "auto";
    case ReasoningSummaryLevel::concise:
      return "concise";
    case ReasoningSummaryLevel::detailed:
      return "detailed";
  }
  return "auto";
}

std::string_view api_key_role_label(ApiKeyRole role) {
  return role == ApiKeyRole::classifier ? "classifier" : "response";
}

std::string joined_user_text(const ModelCall& call) {
  // A user_text that is present wins even when it is empty; the parts are then ignored.
  if (call.user_text) return *call.user_text;
  std::string text;
  for (const std::string& part : call.user_parts) {
    // Skipped before the separator is added, so "a", "", "b" joins to "a\n\nb" without a doubled
    // gap.
    if (part.empty()) continue;
    if (!text.empty()) text += "\n\n";
    text += part;
  }
  return text;
}

std::string detail::incomplete_suffix(const ModelAnswer& answer) {
  return answer.incomplete_reason ? " (" + *answer.incomplete_reason + ")" : std::string();
}

std::string describe_missing_text(const ModelAnswer& answer) {
  switch (answer.format) {
    case WireFormat::chat_completions:
      return detail::describe_missing_chat_completions_text(answer);
    case WireFormat::anthropic_messages:
      return detail::describe_missing_anthropic_text(answer);
    case WireFormat::openai_responses:
      break;
  }
  return detail::describe_missing_openai_text(answer);
}

}  // namespace llm
