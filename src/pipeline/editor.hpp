// The MIDI editor stage: sends the target clip (loop-compressed, by default
// with every note as a short named array in beats) and the instruction to the
// response model under a strict JSON contract, retries once with a stricter
// prompt when the answer cannot be used, and turns the accepted answer back
// into a writable tick-based payload: segments expanded, beat-fraction
// durations repaired, the quantize policy applied, writability and the
// bar/tick confusion checked, the new-track request normalised. Writes no
// file: its callers write the returned payload.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "llm/client.hpp"
#include "midi/clip_diff.hpp"
#include "midi/payload.hpp"
#include "midi/payload_model.hpp"
#include "midi/quantize_policy.hpp"
#include "pipeline/context.hpp"
#include "pipeline/stream_progress.hpp"

namespace pipeline {

class SkillCatalog;

inline constexpr int MIDI_EDITOR_RETRY_ATTEMPTS = 1;
inline constexpr long EDITOR_MAX_OUTPUT_TOKENS = 16000;
inline constexpr llm::ReasoningSummaryLevel EDITOR_REASONING_SUMMARY = llm::ReasoningSummaryLevel::automatic;
// Turns the editor sees of the capped conversation.
inline constexpr std::size_t EDITOR_CONVERSATION_TURNS = 4;

// Supplies the conversation-capture object of each attempt (proxy mode).
using CaptureSupplier = std::function<std::optional<core::Json>()>;

struct EditorRequest {
  std::string api_key{};  // empty in proxy mode
  std::string instruction{};
  const midi::MidiPayload& payload;  // the target clip; sent without `bar`
  llm::OpenAICallBudget* budget = nullptr;
  std::optional<std::string> previous_response_id{};  // OpenAI direct only
  std::string selected_app_prompt{};
  const llm::LLMCallTelemetryContext* telemetry = nullptr;
  std::string context_appendix{};  // format_context_reference_json_appendix
  llm::ReasoningLevel reasoning_level = llm::ReasoningLevel::none;
  std::optional<std::string> analytical_context{};  // the semantic answer
  Conversation conversation{};
  std::vector<std::string> edit_log{};
  midi::QuantizePolicy quantize_policy = midi::QuantizePolicy::snap_to_grid;
  std::vector<std::string> skill_ids{};
  CaptureSupplier capture_supplier{};
  midi::PitchNaming pitch_naming = midi::PitchNaming::ableton;
  std::optional<NoteFormat> note_format{};  // none: the setting
  StreamProgressSink stream_progress{};     // where streamed answers report
};

struct EditorResult {
  midi::MidiPayload midi_output_payload;             // flat notes in ticks, ready to be written
  std::optional<core::Json> output_structure;        // {total_bars, segments} when segmented
  std::optional<std::string> edit_summary;           // trimmed, never empty
  std::optional<core::Json> track_creation_request;  // normalised
  // What the edit changed, note by note, against the clip it was given.
  std::optional<midi::ChangeCounts> changes;

  // {midi_output_payload, output_structure?, edit_summary?, track_creation_request?, changes?}
  core::Json to_json() const;
};

// {moved, resized, transposed, velocity, added, removed}: how many notes of
// an edit show each kind of change.
core::Json change_counts_json(const midi::ChangeCounts& counts);

// The caller's format, else "objects" exactly when ORVANE_EDITOR_NOTE_FORMAT
// (environment, then .env; trimmed, lower-cased) is "objects".
NoteFormat resolve_editor_note_format(std::optional<NoteFormat> requested = std::nullopt);

// The strict output contract of the editor for a note format.
core::Json midi_editor_response_schema(NoteFormat note_format);

// Runs the stage; throws llm::LlmInputLimitError before any call for an
// over-large clip, the transport's errors unchanged, and std::runtime_error
// with the stage's messages.
EditorResult call_openai_midi_editor(llm::LlmClient& client, SkillCatalog& skills,
                                     const EditorRequest& request);

namespace detail {

// Accepts one model answer as the stage does on its last attempt: extraction,
// the bare-payload wrap, named-tuple conversion, then the result's checks.
// Throws the stage's runtime errors ("OpenAI response did not include valid
// top-level 'midi_json'" for an unusable answer). For the fuzz target.
EditorResult accept_editor_answer_text(std::string_view text, NoteFormat note_format,
                                       const midi::MidiPayload& input_payload, midi::PitchNaming pitch_naming,
                                       midi::QuantizePolicy quantize_policy);

}  // namespace detail
}  // namespace pipeline
