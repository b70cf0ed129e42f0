// The LLM request transport: every model call of the service goes through
// _openai_request_json (OpenAI Responses API, or the proxy server in proxy
// mode) or _anthropic_request_json (Anthropic Messages API, or its Bedrock
// transport). Around them: the per-request call budget, conversation capture
// for the proxy server, the opt-in debug dump with credentials hidden, and the
// telemetry hook. A call is one blocking POST; the transport never retries.
//
// Budgets and capture states belong to one request and must not be shared
// across threads; the call functions themselves may run on any thread.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "llm/http_client.hpp"
#include "llm/providers.hpp"
#include "llm/telemetry.hpp"

namespace llm {

inline constexpr int OPENAI_MAX_CALLS_PER_REQUEST = 7;
inline constexpr std::string_view ANTHROPIC_VERSION = "2023-06-01";
inline constexpr std::string_view ANTHROPIC_BEDROCK_VERSION = "bedrock-2023-05-31";
inline constexpr std::chrono::seconds LLM_REQUEST_TIMEOUT{240};

// Bedrock routing is on but no Bedrock token resolves.
class MissingBedrockCredentialError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The model calls one user request may still make.
struct OpenAICallBudget {
  int used = 0;
  int max = OPENAI_MAX_CALLS_PER_REQUEST;
};

OpenAICallBudget _new_openai_call_budget();

// Counts one call; throws the "call limit reached" runtime error when spent.
// A null budget counts nothing.
void _consume_openai_call_budget(OpenAICallBudget* budget);

// What the proxy server is told about one interaction.
struct ConversationCaptureState {
  std::string interaction_id;
  core::Json user_text;      // the instruction (text, or whatever the caller had)
  core::Json targeted_clip;  // the target clip's payload, or null
  bool initial_sent = false;
};

// Returns a new state with a fresh interaction id, or nothing outside proxy mode.
std::optional<ConversationCaptureState> _new_conversation_capture_state(bool proxy_mode, core::Json user_text,
                                                                        core::Json targeted_clip);

// Returns the capture object for the next call, or nothing.
std::optional<core::Json> _next_conversation_capture(ConversationCaptureState* state,
                                                     bool include_target_clip = false,
                                                     int context_clip_count = 0);

// Calls the OpenAI Responses API (or the proxy server) and returns the parsed answer.
core::Json _openai_request_json(const std::string& api_key, const core::Json& request_body,
                                std::string_view call_kind, OpenAICallBudget* budget = nullptr,
                                std::string_view key_type = "response",
                                const LLMCallTelemetryContext* telemetry = nullptr,
                                std::string_view reasoning_level = "none",
                                std::optional<std::string> reasoning_summary = std::nullopt,
                                const core::Json* capture = nullptr);

// The by-name arguments of an Anthropic call.
struct AnthropicCallOptions {
  std::optional<ModelRole> role{};
  std::string call_kind = "semantic";
  std::string key_type = "response";
  std::string reasoning_level = "none";
  std::optional<core::Json> output_schema{};
  std::optional<core::Json> tools{};
  std::optional<core::Json> tool_choice{};
  std::optional<core::Json> messages{};  // a complete message list, sent unchanged
  bool cache_system_prompt = false;
};

// Calls the Anthropic Messages API (or Bedrock) and returns the parsed answer.
core::Json _anthropic_request_json(const std::string& api_key, const std::string& system_text,
                                   const std::string& user_text, OpenAICallBudget* budget = nullptr,
                                   std::string_view model = DEV_ANTHROPIC_MODEL_RESPONSE,
                                   const LLMCallTelemetryContext* telemetry = nullptr, long max_tokens = 4000,
                                   const core::Json* prior_turns = nullptr,
                                   const AnthropicCallOptions& options = {});

// Builds the Anthropic request body (before the Bedrock changes); exposed for tests.
core::Json _anthropic_request_body(const std::string& system_text, const std::string& user_text,
                                   const std::string& model, long max_tokens, const core::Json* prior_turns,
                                   const AnthropicCallOptions& options);

// Returns a copy of `headers` with credentials hidden.
HeaderList _redact_headers(const HeaderList& headers);

// Writes `object` to standard error when ORVANE_DEBUG_LLM_IO is "1".
void _debug_terminal_dump(std::string_view label, const core::Json& object);

}  // namespace llm
