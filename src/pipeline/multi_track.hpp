// The multi-track chain: for a request that asks for two or three new
// instrument layers at once, one planner call returns a small musical
// contract (the layers in write order, key, length, harmonic rhythm, rhythmic
// anchors), then one writer call per layer writes it, each seeing the exact
// notes of the layers before it. Every writer request repeats the same
// leading pieces, so consecutive requests share a long prefix that providers
// can cache. An unusable plan declines (MultiTrackChainFallback); a writer
// that fails twice fails the chain (MultiTrackChainError); the caller falls
// back to the single-clip editor in both cases.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "llm/client.hpp"
#include "midi/payload_model.hpp"
#include "midi/quantize_policy.hpp"
#include "pipeline/context.hpp"
#include "pipeline/stream_progress.hpp"

namespace pipeline {

class SkillCatalog;

inline constexpr std::size_t MAX_CHAIN_TRACKS = 3;
inline constexpr std::size_t TRACK_BRIEF_MAX_LENGTH = 240;
inline constexpr long LENGTH_SLACK_BEATS = 4;
inline constexpr long PLANNER_MAX_OUTPUT_TOKENS = 4000;

// The chain declines: the planner gave no usable plan.
class MultiTrackChainFallback : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A layer failed: its writer failed twice, or its request was rejected.
class MultiTrackChainError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ChainRequest {
  std::string api_key{};  // the response key; empty in proxy mode
  std::string instruction{};
  const midi::MidiPayload& source_payload;  // sent without `bar`, not compressed
  llm::OpenAICallBudget* budget = nullptr;
  std::string selected_app_prompt{};
  std::string context_appendix{};  // extra clips, "objects" form without `bar`
  midi::QuantizePolicy quantize_policy = midi::QuantizePolicy::snap_to_grid;
  llm::ReasoningLevel reasoning_level = llm::ReasoningLevel::none;
  std::string source_format = "mid";
  std::optional<std::string> selected_app{};
  StreamProgressSink stream_progress{};  // where the writers' streamed answers report
};

struct ChainTrack {
  core::Json request;                     // the normalised track creation request
  midi::MidiPayload midi_output_payload;  // flat notes in ticks
  std::string edit_summary;
};

struct ChainResult {
  std::vector<ChainTrack> tracks;  // in write order
  std::string edit_summary;
};

// Plans and writes the layers; throws the two chain signals, and the call
// budget's, rate-limit and transport errors unchanged.
ChainResult run_multi_track_chain(llm::LlmClient& client, SkillCatalog& skills, const ChainRequest& request);

// One planned layer: texts with white space collapsed, cut to their limits.
struct PlannedLayer {
  std::string track_name{};
  std::string role{};  // "keys", "bass" or "drums"
  std::string brief{};
  std::optional<std::string> sound{};

  // {track_name, role, brief, sound?}
  core::Json to_json() const;
};

// The musical contract every layer's writer follows.
struct SharedContract {
  std::string key{};
  long length_ticks = 0;  // 0 when the planner gave no positive length
  std::string harmonic_rhythm{};
  std::string anchor_grid{};
  std::optional<core::Json> bpm{};  // a positive number, as the planner wrote it

  // {key, length_ticks, harmonic_rhythm, anchor_grid, bpm?}
  core::Json to_json() const;
};

// The planner's answer, normalised: the layers in write order and the contract.
struct TrackPlan {
  std::vector<PlannedLayer> tracks{};  // 2 or 3
  SharedContract shared{};

  // {tracks: [...], shared: {...}}
  core::Json to_json() const;
};

// The plan with 2 or 3 usable layers and the shared contract, or nothing.
std::optional<TrackPlan> normalize_track_plan(const core::Json& raw_plan);

// The read-only notation of a layer a writer returned (its checked clip):
// "name@start:duration vVelocity", with the values as the answer gave them.
std::string serialize_clip_compact(const core::Json& payload, std::string_view label);

// The editor skills a layer's writer gets.
std::vector<std::string> skills_for_track(std::string_view role, std::string_view track_name,
                                          std::string_view brief);

// The planner's fixed system text.
std::string_view planner_system_text();

// The writers' fixed system text, tick rules included.
std::string writer_system_text();

}  // namespace pipeline
