// The OpenAI Responses wire format (also what the proxy server takes): a
// neutral call rendered as a Responses request, and a Responses answer (also
// as the proxy server wraps it) read back as a neutral answer.
#pragma once

#include <optional>

#include "core/json.hpp"
#include "llm/model_call.hpp"
#include "llm/transport.hpp"

namespace llm {

// Returns the Responses request of `call`; `proxy_mode` moves the system text
// of the `instructions` layout into a leading system message.
OpenAiResponsesRequest render_openai_responses_request(const ModelCall& call, bool proxy_mode);

// Returns the Responses input message of one earlier turn: the trimmed text
// as `input_text` (user) or `output_text` (assistant); nothing for another
// role or a blank text.
std::optional<core::Json> responses_message_from_conversation_turn(const ChatTurn& turn);

// Reads a Responses answer; never fails (unexpected shapes read as empty).
ModelAnswer read_openai_responses_answer(core::Json raw);

}  // namespace llm
