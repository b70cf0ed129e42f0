/*
 * Carries a neutral model call through its round trip: render it for a provider, send it with the
 * matching transport function, and read the reply. The variant alternative picked while rendering
 * steers both later steps.
 */
#include "llm/client.hpp"

#include <type_traits>

#include "llm/anthropic_messages.hpp"
#include "llm/openai_chat_completions.hpp"
#include "llm/openai_responses.hpp"
#include "llm/providers.hpp"

namespace llm {

WireRequest render_wire_request(const ModelCall& call) {
  // A provider set on the call takes precedence over the resolved one; whatever matches neither
  // test below uses the Responses format.
  const LlmProvider provider = call.provider ? *call.provider : resolve_provider();
  if (uses_anthropic_api(provider)) return render_anthropic_messages_request(call);
  if (uses_chat_completions_api(provider)) return render_chat_completions_request(call);
  return render_openai_responses_request(call, is_proxy_mode());
}

ModelAnswer read_wire_answer(const WireRequest& request, core::Json raw) {
  // The format comes from the request itself, not from resolving the provider again, so a reply is
  // read in the format it was sent in.
  if (std::holds_alternative<AnthropicMessagesRequest>(request))
    return read_anthropic_messages_answer(std::move(raw));
  if (std::holds_alternative<ChatCompletionsRequest>(request))
    return read_chat_completions_answer(std::move(raw));
  return read_openai_responses_answer(std::move(raw));
}

ModelAnswer HttpLlmClient::call(const ModelCall& call) {
  const WireRequest request = render_wire_request(call);
  core::Json raw = std::visit(
      [](const auto& wire) {
        using Wire = std::decay_t<decltype(wire)>;
        if constexpr (std::is_same_v<Wire, AnthropicMessagesRequest>)
          return detail::anthropic_request_json(wire);
        else if constexpr (std::is_same_v<Wire, ChatCompletionsRequest>)
          return detail::chat_completions_request_json(wire);
        else
          return detail::openai_request_json(wire);
      },
      request);
  return read_wire_answer(request, std::move(raw));
}

}  // namespace llm
