// The collab agent's three tools: their definitions as offered to the model,
// picking the collab's tool calls out of an answer, and what each call does. `sketch_edit` runs the
// note-level editor once over the working draft and writes a new draft file; `apply_draft` only flags the
// result; `adjust_device_parameters` checks the requested changes against the device inventory the front end
// sent and records them. Every handled call yields one output text for the model; a refused or failed call
// never fails the turn (a rate limit in the sketch and a cancellation do).
#pragma once

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "collab/turn_result.hpp"
#include "core/json.hpp"
#include "llm/client.hpp"
#include "llm/telemetry.hpp"
#include "midi/payload.hpp"
#include "midi/payload_model.hpp"
#include "midi/quantize_policy.hpp"
#include "pipeline/context.hpp"
#include "pipeline/skills.hpp"

namespace collab {

inline constexpr int COLLAB_MAX_SKETCHES_PER_TURN = 1;

inline constexpr std::size_t COLLAB_MAX_DEVICE_CHANGES_PER_CALL = 8;
inline constexpr std::string_view SKETCH_EDIT_TOOL_NAME = "sketch_edit";
inline constexpr std::string_view APPLY_DRAFT_TOOL_NAME = "apply_draft";
inline constexpr std::string_view ADJUST_DEVICE_TOOL_NAME = "adjust_device_parameters";

// What one turn owns while it runs; the tools work on it.
struct CollabTurnState {
  llm::LlmClient* client = nullptr;
  pipeline::SkillCatalog* editor_skills = nullptr;  // the sketch's catalog
  std::filesystem::path draft_path;
  midi::MidiPayload draft_payload;  // as read
  llm::ClipSummary summary;         // the draft, as telemetry records it
  std::vector<pipeline::ContextEntry> entries;
  llm::OpenAICallBudget budget;
  std::string response_key;
  std::string classifier_key;
  llm::ReasoningLevel reasoning_level = llm::ReasoningLevel::none;
  midi::QuantizePolicy quantize_policy = midi::QuantizePolicy::snap_to_grid;
  midi::PitchNaming pitch_naming = midi::PitchNaming::ableton;
  CollabTurnResult result{};
  std::function<void(const std::string&)> progress;  // logs and reports a line
  int sketches_run = 0;
};

using ToolCall = llm::ToolCall;

llm::ToolDefinition sketch_edit_tool_definition();
llm::ToolDefinition apply_draft_tool_definition();
llm::ToolDefinition adjust_device_parameters_tool_definition();

// The answer's calls of tools in `offered` that can be answered (an id to send
// the output back under), in emission order; any other call is never run.
std::vector<ToolCall> extract_collab_tool_calls(const llm::ModelAnswer& answer,
                                                const std::vector<llm::ToolDefinition>& offered);

// A call's arguments as an object ({} for anything unreadable).
core::Json read_tool_arguments(const ToolCall& call);

// Handles one call and returns its output text for the model.
std::string handle_tool_call(const ToolCall& call, const core::Json& device_context, CollabTurnState& turn,
                             std::string* sketch_summary);

// Checks and records one adjust_device_parameters call; returns its output.
// Reports its "Collab:" line through `progress` (the service log when empty).
std::string handle_adjust_device_parameters(const ToolCall& call, const core::Json& device_context,
                                            CollabTurnResult& result,
                                            const std::function<void(const std::string&)>& progress = {});

// "Done. {summary}. The draft went from N to M notes, pitch span MIDI lo-hi. ..."
std::string sketch_success_text(std::string_view summary, const midi::MidiPayload& before,
                                const midi::MidiPayload& after);

}  // namespace collab
