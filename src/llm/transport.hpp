// The LLM request transport: sends one model call that a wire format
// (wire_format.hpp) has rendered and routed as an HTTP call, and reads the
// answer back through that format's reader. Around the exchange: the debug
// dump with credentials hidden, the time taken and the telemetry row; the
// format maps a failure onto the errors the stages know. The transport knows
// no format: a call is one POST, answered whole or streamed (event_stream.hpp)
// into the same answer, and it never retries. Also here:
// the per-request call budget and the conversation capture for the proxy
// server.
//
// Budgets and capture states belong to one request and must not be shared
// across threads; the call functions themselves may run on any thread.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "llm/event_stream.hpp"
#include "llm/model_call.hpp"
#include "llm/providers.hpp"
#include "llm/telemetry.hpp"
#include "net/http_client.hpp"

namespace llm {

inline constexpr std::chrono::seconds LLM_REQUEST_TIMEOUT{240};

// What the proxy server is told about one interaction.
struct ConversationCaptureState {
  std::string interaction_id;
  core::Json user_text;      // the instruction (text, or whatever the caller had)
  core::Json targeted_clip;  // the target clip's payload, or null
  bool initial_sent = false;
};

// One model call as the transport sends it. The telemetry context is
// borrowed for the duration of the call.
struct HttpCall {
  net::HttpRequest request{};  // address, headers, body text, time-out
  core::Json body{};           // the body sent, as the debug dump shows it
  std::string route{};         // "openai", "anthropic", "bedrock" or "openai_compatible"
  std::string provider{};      // the provider telemetry records
  std::string requested_model{};
  LlmCallKind call_kind = LlmCallKind::semantic;
  ApiKeyRole key_role = ApiKeyRole::response;
  const LLMCallTelemetryContext* telemetry = nullptr;  // none: not recorded
  // A streamed call: its framing and the format's assembler. The answer is
  // still read whole when the server sends it with another content type.
  std::optional<StreamFraming> framing{};
  std::function<std::unique_ptr<StreamAssembler>()> new_assembler{};
  StreamProgress on_progress{};                 // none: nobody follows the stream
  TelemetryWriter* telemetry_writer = nullptr;  // none: a row is written at once
};

// Reads an answer in a wire format; never fails.
using AnswerReader = ModelAnswer (*)(core::Json raw);
// Returns the failure a caller sees of a failed exchange.
using FailureMapper = std::function<std::exception_ptr(std::exception_ptr failure)>;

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

// Sends the call and returns its answer as `read` reads it. The call is
// recorded in telemetry when it has a context (a failure before the mapping
// by `map_failure`, so an error status keeps its own kind); the failure
// thrown is the one `map_failure` returns.
ModelAnswer send_model_call(const HttpCall& call, AnswerReader read, const FailureMapper& map_failure);

// Returns a copy of `headers` with credentials hidden.
net::HeaderList redact_headers(const net::HeaderList& headers);

}  // namespace detail
}  // namespace llm
