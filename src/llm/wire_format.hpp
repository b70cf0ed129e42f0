// What every wire format of this library has in common. A format (one file
// each: openai_responses.cpp, anthropic_messages.cpp,
// openai_chat_completions.cpp) renders a neutral ModelCall as a WireRequest,
// puts that request on its route as an HTTP call (address, headers, the
// body's envelope), reads an answer back as a ModelAnswer with its token
// usage, and maps a failed exchange onto the errors the stages know. The
// client (client.hpp) picks the format for the provider; the transport
// (transport.hpp) sends whatever HTTP call it is given.
#pragma once

#include <exception>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "llm/model_call.hpp"
#include "llm/providers.hpp"
#include "llm/transport.hpp"

namespace llm {

// One call in its wire format, before its route. The pointers are borrowed
// for the duration of the call.
struct WireRequest {
  WireFormat format = WireFormat::openai_responses;
  // The format's request body. Its route may still add to it: the reasoning
  // of a direct Responses call, the proxy server's fields, Bedrock's
  // envelope.
  core::Json body{};
  std::string model{};          // the model the body names ("" where the proxy server chooses)
  std::string model_setting{};  // the setting that named the model (compatible servers), for errors
  LlmCallKind call_kind = LlmCallKind::semantic;
  ApiKeyRole key_role = ApiKeyRole::response;
  std::string api_key{};  // unused where the route sends another credential
  ReasoningLevel reasoning_level = ReasoningLevel::none;
  std::optional<ReasoningSummaryLevel> reasoning_summary{};
  OpenAICallBudget* budget = nullptr;                  // none: not counted
  const LLMCallTelemetryContext* telemetry = nullptr;  // none: not recorded
  std::optional<core::Json> capture{};                 // the proxy server's conversation capture
  StreamProgress on_progress{};                        // told the text so far of a streamed answer
  std::string cache_key{};                             // the call's prompt cache ("" none)
};

// One wire format, as the client uses it.
struct WireFormatCodec {
  WireFormat format;
  // Renders the call; throws for a call the format cannot make (a missing
  // model setting, a model without structured outputs asked for a schema).
  WireRequest (*render)(const ModelCall& call);
  // Puts the request on its route; throws for a route that cannot be used
  // (a missing credential or address, a model the route does not offer).
  HttpCall (*route)(const WireRequest& request);
  // Reads an answer; never fails (unexpected shapes read as empty).
  AnswerReader read;
  // Returns the failure the caller sees of a failed exchange of `call`, the
  // route of `request`.
  std::exception_ptr (*map_failure)(const WireRequest& request, const HttpCall& call,
                                    std::exception_ptr failure);
  // Returns the line logged for an answer without text, in the format's terms.
  std::string (*describe_missing_text)(const ModelAnswer& answer);
};

extern const WireFormatCodec OPENAI_RESPONSES_FORMAT;
extern const WireFormatCodec ANTHROPIC_MESSAGES_FORMAT;
extern const WireFormatCodec CHAT_COMPLETIONS_FORMAT;

namespace detail {
// Returns a request in `format` carrying the call's own facts (kind, key,
// reasoning, budget, telemetry, capture); the format adds body and model.
WireRequest wire_request_for(const ModelCall& call, WireFormat format);
}  // namespace detail

// Returns the format of that name.
const WireFormatCodec& wire_format(WireFormat format);

// Returns the format the provider speaks.
const WireFormatCodec& wire_format_for(LlmProvider provider);

}  // namespace llm
