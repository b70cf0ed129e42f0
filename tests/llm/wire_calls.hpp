// Sends calls the way HttpLlmClient does, for tests of the routes and the
// transport: a Responses body as given, or a Messages call rendered from a
// ModelCall. Both return the provider's raw answer.
#pragma once

#include "core/json.hpp"
#include "llm/client.hpp"

namespace llm_testing {

inline core::Json send_responses(llm::WireRequest request) {
  request.format = llm::WireFormat::openai_responses;
  return llm::send_wire_request(request).raw;
}

// Under the Anthropic provider unless the call names one (the classifier
// role picks claude-haiku-4-5).
inline core::Json send_messages(llm::ModelCall call) {
  if (!call.provider) call.provider = llm::LlmProvider::anthropic;
  return llm::HttpLlmClient().call(call).raw;
}

}  // namespace llm_testing
