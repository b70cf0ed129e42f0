// Provider and model selection: which LLM provider is active, which model each
// pipeline role uses under it, the request features each Anthropic model takes
// (thinking style, structured outputs), Bedrock inference profiles, thinking
// fields and the rewrite of strict OpenAI output schemas for Anthropic.
// Everything reads the process environment and constant tables only, at each
// call; nothing here opens a connection or reads a file.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure_kind.hpp"
#include "core/json.hpp"

namespace llm {

enum class LlmProvider {
  openai,
  openai_terra,
  anthropic,
  anthropic_opus,
  anthropic_opus_4_6,
  openai_compatible  // any server speaking Chat Completions (local or a gateway)
};

enum class ModelRole {
  classifier,
  semantic,
  editor,
  planner_track_chain,
  planner_multi_clip,
  operator_agent,  // "operator"
  cowork
};

// How much reasoning a call asks of its model, lowest first.
enum class ReasoningLevel { none, low, medium, high };

// Which of the provider's keys a call sends (and telemetry records). Under
// an Anthropic provider both roles send the one Anthropic key.
enum class ApiKeyRole {
  response,   // "response": OPENAI_RESPONSE_KEY
  classifier  // "classifier": OPENAI_CLASSIFIER_KEY
};

// Every role, in the order the health endpoint lists them.
inline constexpr ModelRole HEALTH_MODEL_ROLES[] = {ModelRole::classifier,
                                                   ModelRole::semantic,
                                                   ModelRole::editor,
                                                   ModelRole::planner_track_chain,
                                                   ModelRole::planner_multi_clip,
                                                   ModelRole::operator_agent,
                                                   ModelRole::cowork};

inline constexpr std::string_view DEV_OPENAI_MODEL_CLASSIFIER = "gpt-5.4-mini";
inline constexpr std::string_view DEV_OPENAI_MODEL_SEMANTIC = "gpt-5.4";
inline constexpr std::string_view DEV_OPENAI_MODEL_MIDI = "gpt-5.4";
inline constexpr std::string_view DEV_OPENAI_MODEL_COLLAB = "gpt-5.4";
inline constexpr std::string_view DEV_ANTHROPIC_MODEL_RESPONSE = "claude-sonnet-4-6";
inline constexpr std::string_view BEDROCK_REGION_DEFAULT = "us-east-1";
inline constexpr int MIN_THINKING_BUDGET_TOKENS = 1024;

// A provider, role or model that cannot be routed.
class UnknownLlmProviderError : public std::runtime_error, public core::HasFailureKind {
 public:
  using std::runtime_error::runtime_error;
  core::FailureKind failure_kind() const noexcept override { return core::FailureKind::bad_setting; }
};

// A model without a Bedrock inference profile.
class BedrockModelUnavailableError : public UnknownLlmProviderError {
 public:
  using UnknownLlmProviderError::UnknownLlmProviderError;
};

// What one Anthropic model accepts in a request.
struct ModelCapabilities {
  std::string model;
  std::string thinking_style;  // "adaptive" or "budget"
  bool supports_effort = false;
  bool supports_structured_outputs = false;
  long context_cap = 0;
  long max_output_cap = 0;
  long min_cache_prefix_tokens = 0;
  bool bedrock_forced_tool_choice_requires_disabled_thinking = false;
};

// Returns the provider's configuration name ("openai", "anthropic-opus", ...).
std::string_view provider_name(LlmProvider provider);

// Returns the role's name ("classifier", "planner_track_chain", ...).
std::string_view role_name(ModelRole role);

// Returns the role with this exact name, or nothing.
std::optional<ModelRole> parse_model_role(std::string_view name);

// Returns the level's name: "none", "low", "medium" or "high".
std::string_view reasoning_level_name(ReasoningLevel level);

// Reads a reasoning level: trimmed and lowered; any other text is `none`.
ReasoningLevel parse_reasoning_level(std::string_view text);

// Returns the key role's label ("response" or "classifier").
std::string_view api_key_role_label(ApiKeyRole role);

// Returns true when ORVANE_PROXY_URL (trimmed, trailing "/" removed) and
// ORVANE_BETA_TOKEN (trimmed) are both non-empty.
bool is_proxy_mode();

// Returns the active provider; throws UnknownLlmProviderError for a value
// outside the table.
LlmProvider resolve_provider();

bool uses_openai_api(std::optional<LlmProvider> provider = std::nullopt);
bool uses_anthropic_api(std::optional<LlmProvider> provider = std::nullopt);
// Returns true for the OpenAI-compatible Chat Completions provider.
bool uses_chat_completions_api(std::optional<LlmProvider> provider = std::nullopt);
// Returns true for an Anthropic provider outside proxy mode with
// ORVANE_ANTHROPIC_BEDROCK exactly "1" after trimming.
bool uses_bedrock_transport(std::optional<LlmProvider> provider = std::nullopt);
bool uses_compressed_composer_effort(std::optional<LlmProvider> provider = std::nullopt);

// The reasoning level a request runs at: under a provider that compresses
// the effort scale, "none" becomes "low" and "low" and "medium" become
// "medium"; otherwise the level asked for.
ReasoningLevel request_reasoning_level(ReasoningLevel level,
                                       std::optional<LlmProvider> provider = std::nullopt);

// Maps the user's reasoning level to the effort sent to Anthropic models.
ReasoningLevel map_composer_effort_for_anthropic(ReasoningLevel level);

// Applies the "openai-terra" model rename.
std::string rewrite_openai_model(std::string_view model, std::optional<LlmProvider> provider = std::nullopt);

// Returns the OpenAI model a role's calls name (before the "openai-terra" rename).
std::string openai_model_for_role(ModelRole role);

// Returns the model of a role under an Anthropic provider or the
// OpenAI-compatible one ("" under an OpenAI provider).
std::string model_for_role(ModelRole role, std::optional<LlmProvider> provider = std::nullopt);
// Same, by role name; an unknown name fails with UnknownLlmProviderError.
std::string model_for_role(std::string_view role, std::optional<LlmProvider> provider = std::nullopt);

// Returns the model's capability record or throws UnknownLlmProviderError.
const ModelCapabilities& capabilities_for_model(std::string_view model);

// Returns the Bedrock inference profile or throws BedrockModelUnavailableError.
std::string bedrock_model_id(std::string_view model);

// Returns the fields to merge into an Anthropic request body for `level`.
core::Json thinking_config(ReasoningLevel level, std::string_view model, long max_output_tokens);

// Rewrites a strict OpenAI output schema into the form Anthropic accepts.
core::Json anthropic_schema(const core::Json& schema);

// Returns true when a prefix of `prefix_tokens` is long enough for a cache marker.
bool cache_control_supported(std::string_view model, long prefix_tokens);

// Returns the environment names of the provider's API key, in the order to try.
std::vector<std::string> key_env_names(LlmProvider provider);

}  // namespace llm
