// LlmClient: the one interface through which the service's stages make model
// calls. A stage describes its call as a neutral `ModelCall` and reads a
// `ModelAnswer`; the client renders the call in the wire format of the
// provider in force (wire_format.hpp), sends it through the transport
// (transport.hpp) to the providers or the proxy server and reads the answer
// back in the same format. Tests give stages a scripted client instead.
#pragma once

#include "core/json.hpp"
#include "llm/model_call.hpp"
#include "llm/wire_format.hpp"

namespace llm {

class LlmClient {
 public:
  virtual ~LlmClient() = default;

  // Sends the call and returns its answer; throws RateLimitError,
  // ProviderError for another refusal, the budget's CallLimitError,
  // MissingBedrockCredentialError, UnknownLlmProviderError or the
  // transport's errors.
  virtual ModelAnswer call(const ModelCall& call) = 0;
};

// Returns `call` rendered for its provider (the call's, else the one in force).
WireRequest render_wire_request(const ModelCall& call);

// Reads an answer to `request` in that request's wire format.
ModelAnswer read_wire_answer(const WireRequest& request, core::Json raw);

// Counts the rendered call against its budget, puts it on its route, sends
// it and reads the answer: what HttpLlmClient does once it has rendered a
// call. Its telemetry row goes to `telemetry` (none: written at once).
ModelAnswer send_wire_request(const WireRequest& request, TelemetryWriter* telemetry = nullptr);

// The client that makes real calls, recording them through `telemetry` (the
// service's writer, which outlives it; none: each row is written at once).
// Holds nothing else: one instance may serve every thread.
class HttpLlmClient final : public LlmClient {
 public:
  explicit HttpLlmClient(TelemetryWriter* telemetry = nullptr) : telemetry_(telemetry) {}
  ModelAnswer call(const ModelCall& call) override;

 private:
  TelemetryWriter* telemetry_;
};

}  // namespace llm
