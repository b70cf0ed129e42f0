/*
 * Answers one question about a clip with a single model call. run_semantic turns the clip into
 * compressed text and checks its size, semantic_prompt joins that text with the rules, skills and
 * context, semantic_call lays the pieces out as a call, and unwrap_answer reduces the reply to
 * plain text. No state is kept between runs, but the request holds its payload by reference, so
 * the payload must outlive the run.
 */
#include "pipeline/semantic.hpp"

#include <fmt/format.h>

#include "core/env.hpp"
#include "core/logging.hpp"
#include "llm/extraction.hpp"
#include "llm/providers.hpp"
#include "midi/payload_model.hpp"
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
  // The readings go from strict to loose. {"assistant_text": "In C."} gives "In C." here, and a
  // member that is not a string is coerced to text. An object without the member falls through to
  // the field search and then to the whole trimmed text, so a reply of another shape is passed on
  // rather than lost.
  if (const std::optional<core::Json> parsed = llm::extract_json_object_from_text(text)) {
    if (const auto member = parsed->find("assistant_text"); member != parsed->end())
      return member->is_string() ? member->get<std::string>() : llm::coerce_response_text_value(*member);
  }
  // A reply cut off by the output limit may not parse as an object; this search can still recover
  // the field's text.
  if (std::optional<std::string> picked = llm::extract_string_field_best_effort(text, "assistant_text"))
    return std::move(*picked);
  return core::trim(text);
}

// The compact text of the loop-compressed clip, the form that is sent;
// throws llm::LlmInputLimitError when it exceeds the target-clip limit.
std::string compressed_clip_text(const midi::MidiPayload& payload) {
  std::string text = midi::payload_json_text(payload, {.compressed = true});
  // size() counts bytes, so a multi-byte character weighs more than one towards the limit.
  ensure_target_json_chars_within_input_budget(text.size());
  return text;
}

// The texts of one semantic request, each as the user parts carry it.
struct SemanticPrompt {
  std::string system_text;
  std::string prompt_part;  // the scope prefix (for both) and the instruction
  std::string clip_block;   // the clip header and the clip
  std::string appendix;     // the extra clips, as given
  std::string project_line;
};

SemanticPrompt semantic_prompt(SkillCatalog& skills, const SemanticRequest& request, std::string clip_text) {
  // An appendix of blanks alone counts as none. The flag picks both the system wording and the
  // clip header, which have to agree: the rules speak of a first, target block just when the
  // header reads "Target clip:".
  const bool has_extra_clips = !core::trim(request.semantic_appendix).empty();
  const std::string_view scope_prefix = request.intent == Intent::both ? BOTH_SCOPE_PREFIX : "";
  // render_instructions gives "" when no known skill was chosen, so it is appended without a test.
  return {.system_text = semantic_system_rules(has_extra_clips) + request.selected_app_prompt +
                         skills.render_instructions(request.skill_ids),
          .prompt_part = std::string(scope_prefix) + "User prompt:\n" + core::trim(request.instruction),
          .clip_block = std::string(has_extra_clips ? "Target clip:\n" : "MIDI JSON:\n") + clip_text,
          .appendix = request.semantic_appendix,
          .project_line = core::trim(request.project_context_line)};
}

llm::ModelCall semantic_call(const SemanticRequest& request, const SemanticPrompt& prompt) {
  // The same content is sent in two forms, this joined text and user_parts below, so a change to
  // one belongs in the other. The appendix is joined without a separator and has to bring its own
  // leading break. Question Q, clip {} and project line P without an appendix give "User
  // prompt:\nQ\n\nMIDI JSON:\n{}\n\nP".
  std::string user_text = prompt.prompt_part + "\n\n" + prompt.clip_block + prompt.appendix;
  if (!prompt.project_line.empty()) user_text += "\n\n" + prompt.project_line;
  // value_or replaces an absent level, not an explicit none: a request that sets none keeps it,
  // and no reasoning summary is asked for below.
  const llm::ReasoningLevel level = request.reasoning_level.value_or(SEMANTIC_REASONING_LEVEL);
  return llm::ModelCall{
      .kind = llm::LlmCallKind::semantic,
      .role = llm::ModelRole::semantic,
      .api_key = request.api_key,
      .system_text = prompt.system_text,
      .layout = llm::PromptLayout::instructions,
      .turns = cap_conversation_context(request.conversation),
      .user_parts = {prompt.prompt_part, prompt.clip_block, core::trim(prompt.appendix), prompt.project_line},
      .user_text = std::move(user_text),
      .cache_shared_prefix = true,
      .cache_key = llm::prompt_cache_key(llm::LlmCallKind::semantic, request.skill_ids),
      .max_output_tokens = SEMANTIC_MAX_OUTPUT_TOKENS,
      .reasoning_level = level,
      .reasoning_summary =
          level != llm::ReasoningLevel::none ? std::optional(SEMANTIC_REASONING_SUMMARY) : std::nullopt,
      .budget = request.budget,
      .telemetry = request.telemetry,
      .capture = request.capture,
      .on_progress = word_progress(request.stream_progress)};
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

SemanticResult run_semantic(llm::LlmClient& client, SkillCatalog& skills, const SemanticRequest& request) {
  // The clip text is an argument, so it is built and measured before semantic_prompt runs: an
  // over-large clip throws before a skill catalog is loaded or the model is called.
  const SemanticPrompt prompt = semantic_prompt(skills, request, compressed_clip_text(request.payload));
  const llm::ModelAnswer answer = client.call(semantic_call(request, prompt));
  if (!answer.reasoning_summary.empty())
    llm::debug_terminal_dump("LLM semantic reasoning summary", {{"summary", answer.reasoning_summary}});
  return {.answer = unwrap_answer(answer.text),
          .response_id = answer.response_id,
          .reasoning_summary = answer.reasoning_summary};
}

}  // namespace pipeline
