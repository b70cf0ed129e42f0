/*
 * Holds what the wire formats share around a neutral call and its answer: labels for the enums,
 * the prompt cache key, the joined user text, and readers for an answer's identity and token
 * counts. The kind labels feed both the parser and the cache key, so changing one changes both.
 * Counts pass through a UsageReader that remembers an unreadable value, which is why checked() has
 * to come after the last read.
 */
#include "llm/model_call.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "llm/wire_format.hpp"

namespace llm {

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
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new kind has no case.
  return "semantic";
}

std::optional<LlmCallKind> parse_call_kind(std::string_view label) {
  // Matching goes through call_kind_label, so no label is spelled twice, but a new kind must join
  // this list or its label will not parse. Case counts: "Operator" gives nothing.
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

long estimated_prompt_tokens(std::string_view text) {
  // Division rounds down: 4095 bytes give 1023 and three bytes give 0.
  return static_cast<long>(text.size() / 4);
}

std::string prompt_cache_key(LlmCallKind kind, std::vector<std::string> skill_ids) {
  std::string key = fmt::format("quavix-{}", call_kind_label(kind));
  if (skill_ids.empty()) return key;
  // Sorting makes the key independent of the caller's order. Duplicates stay, so a repeated id
  // gives another hash.
  std::sort(skill_ids.begin(), skill_ids.end());
  std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
  // The newline marks where an id ends: "ab", "c" and "a", "bc" would otherwise hash the same
  // bytes.
  for (const std::string& id : skill_ids)
    for (const unsigned char c : id + '\n') {
      hash ^= c;
      hash *= 1099511628211ull;
    }
  return fmt::format("{}-{:016x}", key, hash);
}

std::string joined_user_text(const ModelCall& call) {
  if (call.user_text) return *call.user_text;
  std::string text;
  for (const std::string& part : call.user_parts) {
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
  return wire_format(answer.format).describe_missing_text(answer);
}

void detail::read_answer_identity(const core::Json& raw, ModelAnswer& answer) {
  if (const core::Json* model = core::present_member(raw, "model");
      model != nullptr && model->is_string() && !model->get_ref<const std::string&>().empty())
    answer.model = model->get<std::string>();
  if (const core::Json* id = core::present_member(raw, "id"))
    answer.answer_id = id->is_string() ? id->get<std::string>() : id->dump();
}

detail::UsageReader::UsageReader(const core::Json& raw) {
  // The reader keeps a pointer into raw, so raw must outlive it. Without a usage object each read
  // gives nothing and the counts stay unknown.
  const core::Json* usage = core::present_member(raw, "usage");
  if (usage != nullptr && usage->is_object()) usage_ = usage;
}

std::optional<long> detail::UsageReader::read(const char* key) {
  const core::Json* value = usage_ != nullptr ? core::present_member(*usage_, key) : nullptr;
  if (value == nullptr) return std::nullopt;
  std::optional<long> number = value->is_boolean() ? std::nullopt : core::loose_integer(*value);
  // The flag is never cleared, so a later good count under another name cannot bring the answer's
  // counts back.
  if (!number) unreadable_ = true;
  return number;
}

TokenUsage detail::UsageReader::checked(TokenUsage usage) const {
  return unreadable_ ? TokenUsage{} : usage;
}

std::optional<long> detail::UsageReader::read_nested(const char* object, const char* key) {
  const core::Json* details = usage_ != nullptr ? core::present_member(*usage_, object) : nullptr;
  const core::Json* value =
      details != nullptr && details->is_object() ? core::present_member(*details, key) : nullptr;
  if (value == nullptr) return std::nullopt;
  std::optional<long> number = value->is_boolean() ? std::nullopt : core::loose_integer(*value);
  if (!number) unreadable_ = true;
  return number;
}

TokenUsage detail::read_plain_usage(const core::Json& raw) {
  UsageReader usage(raw);
  TokenUsage out{.input_tokens = usage.read("input_tokens"),
                 .output_tokens = usage.read("output_tokens"),
                 .total_tokens = usage.read("total_tokens"),
                 .cached_input_tokens = std::nullopt};
  // The Responses API reports cached input here, Chat Completions servers
  // under prompt_tokens_details.
  out.cached_input_tokens = usage.read_nested("input_tokens_details", "cached_tokens");
  if (!out.cached_input_tokens)
    out.cached_input_tokens = usage.read_nested("prompt_tokens_details", "cached_tokens");
  // With 120 input tokens and no output count the total is 120; with neither, it stays unknown
  // instead of becoming 0.
  if (!out.total_tokens && (out.input_tokens || out.output_tokens))
    out.total_tokens = out.input_tokens.value_or(0) + out.output_tokens.value_or(0);
  return usage.checked(out);
}

}  // namespace llm
