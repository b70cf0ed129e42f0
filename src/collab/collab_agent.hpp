// One turn of the collab agent: the user and the agent talk about a working
// draft (one MIDI clip). The agent talks by default and calls its tools only
// when the exchange calls for it: a sketch of a new draft, applying the draft,
// or changing device parameters, which become fields of the result for the
// front end to carry out. Runs on a worker thread and blocks for the turn.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "collab/collab_tools.hpp"
#include "core/json.hpp"
#include "llm/client.hpp"
#include "midi/payload.hpp"
#include "midi/quantize_policy.hpp"
#include "pipeline/context.hpp"
#include "pipeline/skills.hpp"

namespace collab {

inline constexpr long COLLAB_MAX_OUTPUT_TOKENS = 1000;
inline constexpr int COLLAB_MAX_TOOL_ROUNDS = 2;
inline constexpr std::string_view APPLY_FALLBACK_TEXT = "Putting it in now.";

struct CollabTurnRequest {
  std::string file_path{};
  std::string instructions{};
  std::string turn_kind = "chat";  // or "manual_edit"
  std::string clip_name{};
  std::optional<std::string> track_name{};
  std::optional<std::string> manual_edit_note{};
  core::Json device_context{};  // {devices: [...]}, or null
  pipeline::Conversation conversation_context{};
  std::vector<std::string> context_midi_paths{};
  midi::QuantizePolicy quantize_policy = midi::QuantizePolicy::snap_to_grid;
  llm::ReasoningLevel reasoning_level = llm::ReasoningLevel::none;
  midi::PitchNaming pitch_naming = midi::PitchNaming::ableton;
  std::function<void(const std::string&)> on_progress{};  // receives every progress line
};

// The system prompt of a turn; `bars` and `bpm` describe the draft when known.
std::string collab_system_prompt(const std::string& clip_name, const std::optional<std::string>& track_name,
                                 std::optional<long long> bars, std::optional<double> bpm, bool manual_edit,
                                 bool has_devices);

// Runs one turn and returns its result; raises pipeline::RequestInputError
// for bad input, the first call's failures, a rate limit in the sketch and
// core::CancelledError once the thread's cancel scope is set. A sketch reads
// `editor_skills`.
CollabTurnResult run_collab_turn(llm::LlmClient& client, pipeline::SkillCatalog& editor_skills,
                                 const CollabTurnRequest& request);

}  // namespace collab
