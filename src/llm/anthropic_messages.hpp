// The Anthropic Messages wire format (direct or through Bedrock): a neutral
// call rendered as a Messages request, and a Messages answer read back as a
// neutral answer.
#pragma once

#include "core/json.hpp"
#include "llm/model_call.hpp"
#include "llm/transport.hpp"

namespace llm {

// Returns the Messages request of `call`, its model chosen by the call's role.
AnthropicMessagesRequest render_anthropic_messages_request(const ModelCall& call);

// Returns the Messages form of a tool definition.
core::Json anthropic_tool_definition(const ToolDefinition& tool);

// Reads a Messages answer; never fails (unexpected shapes read as empty).
ModelAnswer read_anthropic_messages_answer(core::Json raw);

}  // namespace llm
