/*
 * Translates between the neutral call and answer types and Anthropic Messages JSON. Rendering
 * picks one of two forms: a single user text with prior turns, or a full message list when the
 * call has user parts or tool rounds. Model, limits, tools and other options are filled in the
 * same way for both. Reading gathers the text, reasoning summary, incomplete reason and tool
 * calls, and keeps the raw JSON in the answer, where the missing-text description later looks up
 * the stop reason.
 */
#include "llm/anthropic_messages.hpp"

#include <fmt/format.h>

#include "llm/extraction.hpp"
#include "llm/providers.hpp"

namespace llm {
namespace {

// The whole message list: the earlier turns, the user message (one text, or a
// text block per part), then each tool round as the assistant's content and
// the user's tool results.
core::Json request_messages(const ModelCall& call) {
  core::Json messages = core::Json::array();
  for (const ChatTurn& turn : call.turns)
    messages.push_back({{"role", turn.role}, {"content", turn.text}});
  // A set user_text wins, and user_parts is then ignored. Otherwise empty parts are dropped: "a",
  // "" and "b" give two text blocks.
  if (call.user_text) {
    messages.push_back({{"role", "user"}, {"content", *call.user_text}});
  } else {
    core::Json blocks = core::Json::array();
    for (const std::string& part : call.user_parts)
      if (!part.empty()) blocks.push_back({{"type", "text"}, {"text", part}});
    messages.push_back({{"role", "user"}, {"content", std::move(blocks)}});
  }
  for (const ToolRound& round : call.tool_rounds) {
    // The assistant's content is replayed whole because the API matches each tool_result to a
    // tool_use block in the preceding assistant message. An answer that is not an object, or has
    // no "content", is replayed as an empty array.
    const auto content = round.answer.is_object() ? round.answer.find("content") : round.answer.end();
    messages.push_back(
        {{"role", "assistant"},
         {"content",
          round.answer.is_object() && content != round.answer.end() ? *content : core::Json::array()}});
    core::Json results = core::Json::array();
    // Calls and outputs pair up by position and stop at the shorter list: 3 calls with 2 outputs
    // give 2 results.
    for (std::size_t i = 0; i < round.calls.size() && i < round.outputs.size(); ++i)
      results.push_back(
          {{"type", "tool_result"}, {"tool_use_id", round.calls[i].call_id}, {"content", round.outputs[i]}});
    messages.push_back({{"role", "user"}, {"content", std::move(results)}});
  }
  return messages;
}

}  // namespace

core::Json anthropic_tool_definition(const ToolDefinition& tool) {
  return {{"name", tool.name},
          {"description", tool.description},
          {"input_schema", anthropic_schema(tool.parameters)},
          {"strict", true}};
}

AnthropicMessagesRequest render_anthropic_messages_request(const ModelCall& call) {
  // The Messages API requires max_tokens, so required_token_limit steps in when the call sets no
  // output limit of its own.
  AnthropicMessagesRequest request{.api_key = call.api_key,
                                   .system_text = call.system_text,
                                   .budget = call.budget,
                                   .model = model_for_role(call.role, call.provider),
                                   .telemetry = call.telemetry,
                                   .max_tokens = call.max_output_tokens.value_or(call.required_token_limit)};
  AnthropicCallOptions& options = request.options;
  options.role = call.role;
  options.call_kind = call.kind;
  options.key_type = std::string(api_key_role_label(call.key_role));
  // skip_budgeted_reasoning overrides whatever level the call asks for.
  options.reasoning_level = call.skip_budgeted_reasoning ? std::string("none") : call.reasoning_level;
  options.output_schema = call.output_schema;
  options.cache_system_prompt = call.cache_system_prompt;
  // Without tools the option stays unset instead of holding an empty array.
  if (!call.tools.empty()) {
    options.tools = core::Json::array();
    for (const ToolDefinition& tool : call.tools)
      options.tools->push_back(anthropic_tool_definition(tool));
  }
  // Tool rounds must follow the user message, and the plain form has no place for them, so even a
  // single user text needs the full list once a round exists.
  if (call.user_text && call.tool_rounds.empty()) {
    // One user text after the earlier turns: the plain form of the request.
    request.user_text = *call.user_text;
    request.prior_turns = core::Json::array();
    // Turns carry their words under "text" here, but under "content" in request_messages.
    for (const ChatTurn& turn : call.turns)
      request.prior_turns->push_back({{"role", turn.role}, {"text", turn.text}});
  } else {
    options.messages = request_messages(call);
  }
  return request;
}

ModelAnswer read_anthropic_messages_answer(core::Json raw) {
  ModelAnswer answer;
  answer.format = WireFormat::anthropic_messages;
  answer.text = detail::extract_text_from_anthropic_response(raw);
  answer.reasoning_summary = detail::extract_reasoning_summary_from_anthropic_response(raw);
  answer.incomplete_reason = describe_incomplete_anthropic_response(raw);
  if (const auto content = raw.is_object() ? raw.find("content") : raw.end();
      raw.is_object() && content != raw.end() && content->is_array()) {
    for (const core::Json& block : *content) {
      // Odd blocks are skipped, not reported: a block without a type compares as null, and a tool
      // call needs a string name. A missing id is kept as null and a missing input becomes an
      // empty object.
      if (!block.is_object() || block.value("type", core::Json()) != "tool_use") continue;
      const auto name = block.find("name");
      if (name == block.end() || !name->is_string()) continue;
      answer.tool_calls.push_back({name->get<std::string>(), block.value("id", core::Json()),
                                   block.value("input", core::Json::object())});
    }
  }
  // Moved last, since everything above reads from `raw`.
  answer.raw = std::move(raw);
  return answer;
}

namespace detail {

std::string describe_missing_anthropic_text(const ModelAnswer& answer) {
  const core::Json& raw = answer.raw;
  const auto stop_reason = raw.is_object() ? raw.find("stop_reason") : raw.end();
  return fmt::format(
      "anthropic response carried no text{}. stop_reason={}", incomplete_suffix(answer),
      raw.is_object() && stop_reason != raw.end() ? core::value_literal(*stop_reason) : std::string("None"));
}

}  // namespace detail
}  // namespace llm
