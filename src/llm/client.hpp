// LlmClient: the one interface through which the service's stages make model
// calls. A stage describes its call as a neutral `ModelCall` and reads a
// `ModelAnswer`; the client renders the call in the wire format of the
// provider in force and reads the answer back. The HTTP implementation sends
// it through the transport (transport.hpp) to the providers or the proxy
// server; tests give stages a scripted client instead.
#pragma once

#include <variant>

#include "core/json.hpp"
#include "llm/model_call.hpp"
#include "llm/transport.hpp"

namespace llm {

class LlmClient {
 public:
  virtual ~LlmClient() = default;

  // Sends the call and returns its answer; throws RateLimitError, the
  // budget's CallLimitError, MissingBedrockCredentialError,
  // UnknownLlmProviderError or the transport's errors.
  virtual ModelAnswer call(const ModelCall& call) = 0;
};

// One call in its provider's wire format.
using WireRequest = std::variant<OpenAiResponsesRequest, AnthropicMessagesRequest, ChatCompletionsRequest>;

// Returns `call` rendered for its provider (the call's, else the one in force).
WireRequest render_wire_request(const ModelCall& call);

// Reads an answer to `request` in that request's wire format.
ModelAnswer read_wire_answer(const WireRequest& request, core::Json raw);

// The client that makes real calls. Stateless: one instance may serve every
// thread.
class HttpLlmClient final : public LlmClient {
 public:
  ModelAnswer call(const ModelCall& call) override;
};

}  // namespace llm
