#include "llm/client.hpp"

#include "llm/anthropic_messages.hpp"
#include "llm/openai_chat_completions.hpp"
#include "llm/openai_responses.hpp"
#include "llm/providers.hpp"

namespace llm {

WireRequest render_wire_request(const ModelCall& call) {
  const LlmProvider provider = call.provider ? *call.provider : resolve_provider();
  if (uses_anthropic_api(provider)) return render_anthropic_messages_request(call);
  if (uses_chat_completions_api(provider)) return render_chat_completions_request(call);
  return render_openai_responses_request(call, is_proxy_mode());
}

ModelAnswer read_wire_answer(const WireRequest& request, core::Json raw) {
  if (std::holds_alternative<AnthropicMessagesRequest>(request))
    return read_anthropic_messages_answer(std::move(raw));
  if (std::holds_alternative<ChatCompletionsRequest>(request))
    return read_chat_completions_answer(std::move(raw));
  return read_openai_responses_answer(std::move(raw));
}

ModelAnswer HttpLlmClient::call(const ModelCall& call) {
  const WireRequest request = render_wire_request(call);
  if (const auto* anthropic = std::get_if<AnthropicMessagesRequest>(&request))
    return read_wire_answer(request, detail::anthropic_request_json(*anthropic));
  if (const auto* chat = std::get_if<ChatCompletionsRequest>(&request))
    return read_wire_answer(request, detail::chat_completions_request_json(*chat));
  return read_wire_answer(request, detail::openai_request_json(std::get<OpenAiResponsesRequest>(request)));
}

}  // namespace llm
