// The OpenAI Chat Completions wire format, as local inference servers and
// many gateways speak it: a neutral call rendered as a Chat Completions
// request (the whole message list on every call, tool rounds included), and a
// Chat Completions answer read back as a neutral answer.
#pragma once

#include "core/json.hpp"
#include "llm/model_call.hpp"
#include "llm/transport.hpp"

namespace llm {

// Returns the Chat Completions request of `call`, its model chosen by the
// call's role (suggestion calls by their kind); throws the missing-setting
// error when no model is configured for it.
ChatCompletionsRequest render_chat_completions_request(const ModelCall& call);

// Reads a Chat Completions answer; never fails (unexpected shapes read as
// empty).
ModelAnswer read_chat_completions_answer(core::Json raw);

}  // namespace llm
