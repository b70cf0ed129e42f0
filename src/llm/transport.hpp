// The LLM request transport: every model call of the service is rendered
// (openai_responses.hpp, anthropic_messages.hpp, openai_chat_completions.hpp)
// as one of three wire requests, an OpenAI Responses request (sent to OpenAI,
// or to the proxy server in proxy mode), an Anthropic Messages request (sent
// to Anthropic, or to its Bedrock transport) or a Chat Completions request
// (sent to an OpenAI-compatible server), sent by detail::openai_request_json,
// detail::anthropic_request_json and detail::chat_completions_request_json
// (and reached through LlmClient, client.hpp).
// Around them: the per-request call budget, conversation capture for the
// proxy server, the opt-in debug dump with credentials hidden, and the
// telemetry hook. A call is one blocking POST; the transport never retries.
//
// Budgets and capture states belong to one request and must not be shared
// across threads; the call functions themselves may run on any thread.
#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "llm/model_call.hpp"
#include "llm/providers.hpp"
#include "llm/telemetry.hpp"
#include "net/http_client.hpp"

namespace llm {

inline constexpr std::string_view ANTHROPIC_VERSION = "2023-06-01";
inline constexpr std::string_view ANTHROPIC_BEDROCK_VERSION = "bedrock-2023-05-31";
inline constexpr std::chrono::seconds LLM_REQUEST_TIMEOUT{240};

// Bedrock routing is on but no Bedrock token resolves.
class MissingBedrockCredentialError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What the proxy server is told about one interaction.
struct ConversationCaptureState {
  std::string interaction_id;
  core::Json user_text;      // the instruction (text, or whatever the caller had)
  core::Json targeted_clip;  // the target clip's payload, or null
  bool initial_sent = false;
};

// One call to the OpenAI Responses API (or to the proxy server in proxy
// mode). The pointers are borrowed for the duration of the call.
struct OpenAiResponsesRequest {
  std::string api_key{};  // unused in proxy mode
  core::Json body{};      // the Responses request body
  LlmCallKind call_kind = LlmCallKind::semantic;
  OpenAICallBudget* budget = nullptr;                  // none: not counted
  std::string key_type = "response";                   // or "classifier"
  const LLMCallTelemetryContext* telemetry = nullptr;  // none: not recorded
  std::string reasoning_level = "none";
  std::optional<ReasoningSummaryLevel> reasoning_summary{};
  std::optional<core::Json> capture{};  // the conversation capture object
};

// The by-name arguments of an Anthropic call.
struct AnthropicCallOptions {
  std::optional<ModelRole> role{};  // given: the role's model replaces `model`
  LlmCallKind call_kind = LlmCallKind::semantic;
  std::string key_type = "response";
  std::string reasoning_level = "none";
  std::optional<core::Json> output_schema{};
  std::optional<core::Json> tools{};
  std::optional<core::Json> tool_choice{};
  std::optional<core::Json> messages{};  // a complete message list, sent unchanged
  bool cache_system_prompt = false;
};

// One call to the Anthropic Messages API (or to Bedrock). The pointers are
// borrowed for the duration of the call.
struct AnthropicMessagesRequest {
  std::string api_key{};  // unused on Bedrock
  std::string system_text{};
  std::string user_text{};
  OpenAICallBudget* budget = nullptr;  // none: not counted
  std::string model = std::string(DEV_ANTHROPIC_MODEL_RESPONSE);
  const LLMCallTelemetryContext* telemetry = nullptr;  // none: not recorded
  long max_tokens = 4000;
  std::optional<core::Json> prior_turns{};  // objects with `role` and `text`
  AnthropicCallOptions options{};
};

// One call to an OpenAI-compatible Chat Completions server. The pointers are
// borrowed for the duration of the call.
struct ChatCompletionsRequest {
  core::Json body{};  // the Chat Completions request body, model included
  LlmCallKind call_kind = LlmCallKind::semantic;
  OpenAICallBudget* budget = nullptr;  // none: not counted
  std::string key_type = "response";
  const LLMCallTelemetryContext* telemetry = nullptr;  // none: not recorded
  std::string model_setting{};                         // the setting that named the model, for errors
};

OpenAICallBudget new_openai_call_budget();

// Writes `object` to standard error when ORVANE_DEBUG_LLM_IO is "1".
void debug_terminal_dump(std::string_view label, const core::Json& object);

// Returns the capture object for the next call, or nothing.
std::optional<core::Json> next_conversation_capture(ConversationCaptureState* state,
                                                    bool include_target_clip = false,
                                                    int context_clip_count = 0);

// Returns a new state with a fresh interaction id, or nothing outside proxy mode.
std::optional<ConversationCaptureState> new_conversation_capture_state(bool proxy_mode, core::Json user_text,
                                                                       core::Json targeted_clip);

namespace detail {

// Counts one call; throws the "call limit reached" runtime error when spent.
// A null budget counts nothing.
void consume_openai_call_budget(OpenAICallBudget* budget);

// Sends the call and returns the parsed answer; HTTP 429 becomes RateLimitError.
core::Json openai_request_json(const OpenAiResponsesRequest& request);

// Sends the call and returns the parsed answer; HTTP 429 and 529 become
// RateLimitError.
core::Json anthropic_request_json(const AnthropicMessagesRequest& request);

// Sends the call to ORVANE_COMPAT_BASE_URL + "/chat/completions" (with the
// optional bearer key) and returns the parsed answer. HTTP 429 becomes
// RateLimitError; a server that cannot be reached, a missing setting or a
// model the server does not know become errors that name the setting.
core::Json chat_completions_request_json(const ChatCompletionsRequest& request);

// Builds the Anthropic request body (before the Bedrock changes), with the
// model already chosen.
core::Json anthropic_request_body(const AnthropicMessagesRequest& request, const std::string& model);

// Returns a copy of `headers` with credentials hidden.
net::HeaderList redact_headers(const net::HeaderList& headers);

}  // namespace detail
}  // namespace llm
