// The pipeline behind every natural-language request about a MIDI clip:
// decides what the user wants (a question, an edit, both, a DAW project
// operation, a reply to a pending question, or nothing the product does),
// runs the stages that intent needs under one budget of model calls, writes
// any new MIDI into the output directory and returns one result object for
// the front end. Runs on a worker thread and blocks during its model calls;
// keeps no state between requests.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "llm/client.hpp"
#include "midi/payload.hpp"
#include "midi/quantize_policy.hpp"
#include "pipeline/context.hpp"
#include "pipeline/process_result.hpp"
#include "pipeline/skills.hpp"
#include "pipeline/values.hpp"

namespace pipeline {

inline constexpr int OPENAI_MAX_CALLS_PER_MULTITRACK_REQUEST = 14;
inline constexpr bool PIPE_SEMANTIC_TO_EDITOR = true;
inline constexpr std::string_view SCOPE_REFUSAL_MESSAGE =
    "Orvane only helps with MIDI and music in your project. Ask about your clip, harmony, rhythm, or a DAW "
    "edit "
    "instead.";
inline constexpr std::string_view MULTI_LAYER_UNSUPPORTED_MESSAGE =
    "Logic support is still alpha \u2014 I can add one part at a time. Try \"add a bassline\" first, then "
    "ask for "
    "drums.";
inline constexpr std::string_view MERGED_LAYERS_PREFIX =
    "Couldn't split this into separate tracks, so all the parts were written into one clip. ";

// The DAW a request is for, as its caller hands it over: the program and the
// name the settings show for it, by which the prompts refer to it.
struct SelectedApp {
  Program program = Program::none;
  std::string label{};
};

struct ProcessRequest {
  std::string file_path{};
  std::string instructions{};
  std::function<void(const std::string&)> on_progress{};  // receives every progress line
  std::vector<std::string> context_midi_paths{};
  llm::ReasoningLevel reasoning_level = llm::ReasoningLevel::none;
  std::optional<Intent> forced_intent{};  // question, edit or both
  Conversation conversation_context{};
  std::optional<PendingQuestion> pending_question{};
  std::vector<std::string> edit_log{};
  midi::QuantizePolicy quantize_policy = midi::QuantizePolicy::snap_to_grid;
  std::optional<std::string> output_stem{};
  midi::PitchNaming pitch_naming = midi::PitchNaming::ableton;
  core::Json project_context{};  // {tracks: [...]}, or null
  // The body's selected_app_override when given, else the DAW selected in
  // the hotkey settings; none when neither is known.
  SelectedApp selected_app{};
  std::optional<std::string> prior_prompt{};    // accepted, not used
  std::optional<std::string> prior_response{};  // accepted, not used
};

// Runs the request and returns its result; every failure is raised with its
// user-facing message (a rate limit as llm::RateLimitError, bad input as
// RequestInputError, a cancelled thread scope as core::CancelledError).
ProcessResult process_midi_request(llm::LlmClient& client, const SkillCatalogs& skills,
                                   const ProcessRequest& request);

struct EditRequest {
  std::string file_path{};
  std::string instructions{};
  std::vector<std::string> context_midi_paths{};
  llm::ReasoningLevel reasoning_level = llm::ReasoningLevel::none;
  midi::QuantizePolicy quantize_policy = midi::QuantizePolicy::snap_to_grid;
  std::optional<std::string> output_stem{};
  midi::PitchNaming pitch_naming = midi::PitchNaming::ableton;
  SelectedApp selected_app{};  // as in ProcessRequest
};

// Runs process_midi_request without conversation state; fails with "Edit
// request did not produce MIDI output" when no file was written.
ProcessResult edit_midi_with_openai(llm::LlmClient& client, const SkillCatalogs& skills,
                                    const EditRequest& request);

}  // namespace pipeline
