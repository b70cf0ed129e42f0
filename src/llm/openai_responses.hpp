// The OpenAI Responses wire format (also what the proxy server takes): a
// neutral call rendered as a Responses request, its two routes (OpenAI
// itself, with the reasoning fields, or the proxy server, which chooses model,
// output format and reasoning by call kind), a Responses answer (also as the
// proxy server wraps it) read back as a neutral answer, and a 429 read as a
// RateLimitError.
#pragma once

#include <optional>

#include "core/json.hpp"
#include "llm/model_call.hpp"
#include "llm/wire_format.hpp"

namespace llm {

// Returns the Responses request of `call`; `proxy_mode` moves the system text
// of the `instructions` layout into a leading system message.
WireRequest render_openai_responses_request(const ModelCall& call, bool proxy_mode);

// Returns the request on its route: the proxy server in proxy mode, else
// OpenAI's Responses endpoint.
HttpCall openai_responses_http_call(const WireRequest& request);

// Returns the Responses input message of one earlier turn: the trimmed text
// as `input_text` (user) or `output_text` (assistant); nothing for another
// role or a blank text.
std::optional<core::Json> responses_message_from_conversation_turn(const ChatTurn& turn);

// Reads a Responses answer, its usage included; never fails (unexpected
// shapes read as empty).
ModelAnswer read_openai_responses_answer(core::Json raw);

// Returns the failure a caller sees: a 429 as RateLimitError, another error
// status as ProviderError, anything else unchanged.
std::exception_ptr map_openai_responses_failure(const WireRequest& request, const HttpCall& call,
                                                std::exception_ptr failure);

}  // namespace llm
