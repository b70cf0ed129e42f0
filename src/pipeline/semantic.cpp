#include "pipeline/semantic.hpp"

#include <fmt/format.h>

#include "core/env.hpp"
#include "core/logging.hpp"
#include "llm/extraction.hpp"
#include "llm/providers.hpp"
#include "llm/transport.hpp"
#include "midi/segments.hpp"
#include "pipeline/skills.hpp"

namespace pipeline {
namespace {

// clang-format off
constexpr std::string_view ANSWER_RULES =
    R"(MIDI JSON lists notes with bar (1-indexed), ticks_per_beat, and optional bpm. Describe timing in bars/beats, not raw ticks. A track may use "segments" {"start_bar","unit_bars","repeats","notes"}: the notes are one iteration of unit_bars bars repeated repeats times from clip bar start_bar. Never restate the user's request or prior conversatoin requests in your answer. Ground answers for highly specific questions using concrete pitches, chords, bars, and tracks from the MIDI. Don't overuse note name if using more doesn't provide additional clarity. Answer in one plain-text paragraph (~2–5 sentences, <100 words). Be direct. You are an analyzer only—you cannot carry out MIDI edits. Never claim you edited anything. If the user wants a change applied, don't tell them how Ableton works, just briefly tell them to explicitly request an edit instead. If the request is unrelated to MIDI or music production, refuse briefly. Return only the answer text—no markdown, JSON, code fences, or assistant_text wrapper.)";
// clang-format on

constexpr std::string_view BOTH_SCOPE_PREFIX =
    "Answer only analytical parts of the prompt; ignore MIDI edit instructions (handled separately).\n\n";

// The answer's text: an `assistant_text` member when the model wrapped its
// answer anyway (even in a cut-off object), else the whole text.
std::string unwrap_answer(const std::string& text) {
  if (const std::optional<core::Json> parsed = llm::detail::extract_json_object_from_text(text)) {
    if (const auto member = parsed->find("assistant_text"); member != parsed->end())
      return member->is_string() ? member->get<std::string>()
                                 : llm::detail::coerce_response_text_value(*member);
  }
  if (std::optional<std::string> picked =
          llm::detail::extract_string_field_best_effort(text, "assistant_text"))
    return std::move(*picked);
  return core::trim(text);
}

}  // namespace

std::string semantic_system_rules(bool has_extra_clips) {
  std::string text = "You are a music theory and MIDI analysis assistant for a DAW user.\n";
  text +=
      has_extra_clips
          ? "MIDI from multiple clips of the same piece appears below; the first block is the target clip. "
            "Answer from whichever clip contains the relevant material\u2014do not claim something is "
            "missing "
            "if another clip shows it.\n"
          : "They are asking about one MIDI clip below.\n";
  text += ANSWER_RULES;
  return text;
}

SemanticResult run_semantic(llm::LlmClient& client, const SemanticRequest& request) {
  const core::Json compressed =
      midi::compress_payload(request.payload, midi::payload_bar_ticks(request.payload));
  const std::string compressed_text = core::compact_json(compressed);
  ensure_target_json_chars_within_input_budget(compressed_text.size());
  const Conversation conversation = cap_conversation_context(request.conversation);
  const bool has_extra_clips = !core::trim(request.semantic_appendix).empty();
  const std::string clip_block =
      std::string(has_extra_clips ? "Target clip:\n" : "MIDI JSON:\n") + compressed_text;

  SkillCatalog& skills = request.skills != nullptr ? *request.skills : semantic_skill_catalog();
  const std::string system_text = semantic_system_rules(has_extra_clips) + request.selected_app_prompt +
                                  skills.render_instructions(request.skill_ids);
  const std::string scope_prefix = request.intent == "both" ? std::string(BOTH_SCOPE_PREFIX) : std::string();
  const std::string prompt_part = scope_prefix + "User prompt:\n" + core::trim(request.instruction);
  const std::string project_line = core::trim(request.project_context_line);
  const std::string level = request.reasoning_level.value_or(std::string(SEMANTIC_REASONING_LEVEL));

  SemanticResult result;
  std::string text;
  if (llm::uses_anthropic_api()) {
    std::string user_text = prompt_part + "\n\n" + clip_block + request.semantic_appendix;
    if (!project_line.empty()) user_text += "\n\n" + project_line;
    core::Json prior = core::Json::array();
    for (const ConversationTurn& turn : conversation)
      prior.push_back({{"role", turn.role}, {"text", turn.text}});
    const core::Json answer =
        client.send(llm::AnthropicMessagesRequest{.api_key = request.api_key,
                                                  .system_text = system_text,
                                                  .user_text = std::move(user_text),
                                                  .budget = request.budget,
                                                  .telemetry = request.telemetry,
                                                  .max_tokens = SEMANTIC_MAX_OUTPUT_TOKENS,
                                                  .prior_turns = std::move(prior),
                                                  .options = {.role = llm::ModelRole::semantic,
                                                              .call_kind = llm::LlmCallKind::semantic,
                                                              .reasoning_level = level}});
    text = llm::detail::extract_text_from_anthropic_response(answer);
    result.reasoning_summary = llm::detail::extract_reasoning_summary_from_anthropic_response(answer);
  } else {
    const bool proxy = llm::is_proxy_mode();
    core::Json input = core::Json::array();
    if (proxy) input.push_back({{"role", "system"}, {"content", system_text}});
    for (const ConversationTurn& turn : conversation)
      if (std::optional<core::Json> message = responses_message_from_conversation_turn(turn))
        input.push_back(std::move(*message));
    core::Json parts = core::Json::array(
        {{{"type", "input_text"}, {"text", prompt_part}}, {{"type", "input_text"}, {"text", clip_block}}});
    if (const std::string appendix = core::trim(request.semantic_appendix); !appendix.empty())
      parts.push_back({{"type", "input_text"}, {"text", appendix}});
    if (!project_line.empty()) parts.push_back({{"type", "input_text"}, {"text", project_line}});
    input.push_back({{"role", "user"}, {"content", std::move(parts)}});
    core::Json body = {{"model", std::string(llm::DEV_OPENAI_MODEL_SEMANTIC)},
                       {"input", std::move(input)},
                       {"max_output_tokens", SEMANTIC_MAX_OUTPUT_TOKENS}};
    if (!proxy) body["instructions"] = system_text;
    const bool reasoning = llm::detail::normalize_reasoning_level(level) != "none";
    const core::Json answer = client.send(llm::OpenAiResponsesRequest{
        .api_key = request.api_key,
        .body = std::move(body),
        .call_kind = llm::LlmCallKind::semantic,
        .budget = request.budget,
        .key_type = "response",
        .telemetry = request.telemetry,
        .reasoning_level = level,
        .reasoning_summary = reasoning ? std::optional(SEMANTIC_REASONING_SUMMARY) : std::nullopt,
        .capture = request.capture});
    result.response_id = llm::detail::extract_response_id(answer);
    result.reasoning_summary = llm::detail::extract_reasoning_summary_from_openai_response(answer);
    text = llm::detail::extract_text_from_openai_response(answer);
  }
  if (!result.reasoning_summary.empty())
    llm::detail::debug_terminal_dump("LLM semantic reasoning summary",
                                     {{"summary", result.reasoning_summary}});
  result.answer = unwrap_answer(text);
  return result;
}

}  // namespace pipeline
