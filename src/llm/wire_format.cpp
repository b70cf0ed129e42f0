/*
 * Chooses the codec for a named format or a provider, and starts a WireRequest with the facts that
 * do not depend on the format. Both lookups return references to shared constants, so callers own
 * nothing.
 */
#include "llm/wire_format.hpp"

namespace llm {

const WireFormatCodec& wire_format(WireFormat format) {
  switch (format) {
    case WireFormat::anthropic_messages:
      return ANTHROPIC_MESSAGES_FORMAT;
    case WireFormat::chat_completions:
      return CHAT_COMPLETIONS_FORMAT;
    // Leaves the switch for the final return, which also gives a value outside the enumerators a
    // codec.
    case WireFormat::openai_responses:
      break;
  }
  return OPENAI_RESPONSES_FORMAT;
}

const WireFormatCodec& wire_format_for(LlmProvider provider) {
  if (uses_anthropic_api(provider)) return ANTHROPIC_MESSAGES_FORMAT;
  if (uses_chat_completions_api(provider)) return CHAT_COMPLETIONS_FORMAT;
  return OPENAI_RESPONSES_FORMAT;
}

WireRequest detail::wire_request_for(const ModelCall& call, WireFormat format) {
  // `body`, `model` and `model_setting` keep their empty defaults here.
  return WireRequest{.format = format,
                     .call_kind = call.kind,
                     .key_role = call.key_role,
                     .api_key = call.api_key,
                     .reasoning_level = call.reasoning_level,
                     .reasoning_summary = call.reasoning_summary,
                     .budget = call.budget,
                     .telemetry = call.telemetry,
                     .capture = call.capture,
                     .on_progress = call.on_progress,
                     .cache_key = call.cache_key};
}

}  // namespace llm
