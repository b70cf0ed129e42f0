// The Anthropic Messages wire format: a neutral call rendered as a Messages
// request, its two routes (Anthropic itself, or AWS Bedrock, which takes the
// same body in its own envelope: no `model`, an `anthropic_version`, the
// model's inference profile in the address), a Messages answer read back as a
// neutral answer, and a 429 or 529 read as a RateLimitError.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/failure_kind.hpp"
#include "core/json.hpp"
#include "llm/model_call.hpp"
#include "llm/wire_format.hpp"

namespace llm {

inline constexpr std::string_view ANTHROPIC_VERSION = "2023-06-01";
inline constexpr std::string_view ANTHROPIC_BEDROCK_VERSION = "bedrock-2023-05-31";

// Bedrock routing is on but no Bedrock token resolves.
class MissingBedrockCredentialError : public std::runtime_error, public core::HasFailureKind {
 public:
  using std::runtime_error::runtime_error;
  core::FailureKind failure_kind() const noexcept override { return core::FailureKind::missing_key; }
};

// Returns the Messages request of `call`, its model chosen by the call's
// role. Throws UnknownLlmProviderError for a model without a capability
// record, or without structured outputs when the call has a schema.
WireRequest render_anthropic_messages_request(const ModelCall& call);

// Returns the request on its route: Bedrock when Bedrock routing is on (a
// missing token is MissingBedrockCredentialError, a model without a profile
// BedrockModelUnavailableError), else Anthropic's Messages endpoint.
HttpCall anthropic_messages_http_call(const WireRequest& request);

namespace detail {
// Returns the Messages body of `call` for `model`; throws as above.
core::Json anthropic_messages_body(const ModelCall& call, const std::string& model);
}  // namespace detail

// Returns the Messages form of a tool definition.
core::Json anthropic_tool_definition(const ToolDefinition& tool);

// Reads a Messages answer, its usage included (the input count is the sum of
// the fresh and cached input); never fails (unexpected shapes read as empty).
ModelAnswer read_anthropic_messages_answer(core::Json raw);

// Returns the failure a caller sees: a 429 or 529 as RateLimitError, another
// error status as ProviderError, anything else unchanged.
std::exception_ptr map_anthropic_messages_failure(const WireRequest& request, const HttpCall& call,
                                                  std::exception_ptr failure);

}  // namespace llm
