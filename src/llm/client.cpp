#include "llm/client.hpp"

namespace llm {

core::Json HttpLlmClient::send(const OpenAiResponsesRequest& request) {
  return detail::openai_request_json(request);
}

core::Json HttpLlmClient::send(const AnthropicMessagesRequest& request) {
  return detail::anthropic_request_json(request);
}

}  // namespace llm
