// The OpenAI Chat Completions wire format, as local inference servers and
// many gateways speak it: a neutral call rendered as a Chat Completions
// request (the whole message list on every call, tool rounds included), and a
// Chat Completions answer read back as a neutral answer. Its route is
// ORVANE_COMPAT_BASE_URL + "/chat/completions" with the optional bearer key;
// its failures name the setting to change.
#pragma once

#include "core/json.hpp"
#include "llm/model_call.hpp"
#include "llm/wire_format.hpp"

namespace llm {

// Returns the Chat Completions request of `call`, its model chosen by the
// call's role (suggestion calls by their kind); throws the missing-setting
// error when no model is configured for it.
WireRequest render_chat_completions_request(const ModelCall& call);

// Returns the request on its route; throws the missing-setting error when
// ORVANE_COMPAT_BASE_URL is not set.
HttpCall chat_completions_http_call(const WireRequest& request);

// Reads a Chat Completions answer, its usage included; never fails
// (unexpected shapes read as empty).
ModelAnswer read_chat_completions_answer(core::Json raw);

// Returns the failure a caller sees: a 429 as RateLimitError; a model the
// server does not know as UnknownModelError naming the setting that chose
// it; a missing route, or a server that cannot be reached, as an error that
// names the address; another error status as ProviderError.
std::exception_ptr map_chat_completions_failure(const WireRequest& request, const HttpCall& call,
                                                std::exception_ptr failure);

}  // namespace llm
