// LlmClient: the one interface through which the service's stages send model
// calls, one `send` per request kind, each returning the parsed answer. The
// HTTP implementation sends them through the transport (transport.hpp) to the
// providers or the proxy server; tests give stages a scripted client instead.
#pragma once

#include "core/json.hpp"
#include "llm/transport.hpp"

namespace llm {

class LlmClient {
 public:
  virtual ~LlmClient() = default;

  // Sends an OpenAI Responses call and returns the answer; throws
  // RateLimitError, the budget's runtime error or the transport's errors.
  virtual core::Json send(const OpenAiResponsesRequest& request) = 0;

  // Sends an Anthropic Messages call and returns the answer; throws as above,
  // plus MissingBedrockCredentialError and UnknownLlmProviderError.
  virtual core::Json send(const AnthropicMessagesRequest& request) = 0;
};

// The client that makes real calls. Stateless: one instance may serve every
// thread.
class HttpLlmClient final : public LlmClient {
 public:
  core::Json send(const OpenAiResponsesRequest& request) override;
  core::Json send(const AnthropicMessagesRequest& request) override;
};

}  // namespace llm
