/*
 * Renders a neutral call as a Responses body and reads such an answer back. A call without tool
 * rounds sends its conversation through first_call_input; a call with rounds is a continuation,
 * which sends only the last round's outputs and names the answer they reply to. Reading leaves
 * text, summary, id and incomplete reason to the extraction functions and collects the tool calls
 * itself. The raw answer is kept, since a later continuation takes its id from there.
 */
#include "llm/openai_responses.hpp"

#include <fmt/format.h>

#include "core/env.hpp"
#include "core/json.hpp"
#include "llm/extraction.hpp"

namespace llm {
namespace {

core::Json input_text_part(const std::string& text) {
  return {{"type", "input_text"}, {"text", text}};
}

// Builds the input of a call that has no tool rounds yet. The system text lands in one place by
// layout: a system message, the first user part, or, outside proxy mode, the `instructions` field
// that request_body adds.
core::Json first_call_input(const ModelCall& call, bool proxy_mode) {
  core::Json input = core::Json::array();
  // This layout returns early with exactly two messages, so earlier turns are not sent, and it is
  // the only one here that reads user_text, through joined_user_text.
  if (call.layout == PromptLayout::plain_messages) {
    input.push_back({{"role", "system"}, {"content", call.system_text}});
    input.push_back({{"role", "user"}, {"content", joined_user_text(call)}});
    return input;
  }
  if (call.layout == PromptLayout::instructions && proxy_mode)
    input.push_back({{"role", "system"}, {"content", call.system_text}});
  for (const ChatTurn& turn : call.turns)
    if (std::optional<core::Json> message = responses_message_from_conversation_turn(turn))
      input.push_back(std::move(*message));
  core::Json content = core::Json::array();
  if (call.layout == PromptLayout::inline_system && !call.system_text.empty())
    content.push_back(input_text_part(call.system_text));
  // Non-empty parts stay separate content items instead of being joined: an inline system text and
  // two parts give three items in one user message.
  for (const std::string& part : call.user_parts)
    if (!part.empty()) content.push_back(input_text_part(part));
  input.push_back({{"role", "user"}, {"content", std::move(content)}});
  return input;
}

// The outputs of the last tool round, answering its calls.
core::Json tool_outputs_input(const ToolRound& round) {
  core::Json input = core::Json::array();
  // Pairs each output with its call by position and stops at the shorter list. The call_id is
  // passed on as received, since it ties the output to the call that asked for it.
  for (std::size_t i = 0; i < round.calls.size() && i < round.outputs.size(); ++i)
    input.push_back({{"type", "function_call_output"},
                     {"call_id", round.calls[i].call_id},
                     {"output", round.outputs[i]}});
  return input;
}

core::Json tool_definitions(const std::vector<ToolDefinition>& tools) {
  core::Json out = core::Json::array();
  for (const ToolDefinition& tool : tools)
    out.push_back({{"type", "function"},
                   {"name", tool.name},
                   {"description", tool.description},
                   {"strict", true},
                   {"parameters", tool.parameters}});
  return out;
}

// The body in the key order the service has always sent: a continuation
// names the answer it follows first and its tools before the instructions.
core::Json request_body(const ModelCall& call, bool proxy_mode) {
  // One tool round is enough to make the call a continuation, and from then on its turns and user
  // parts are no longer rendered.
  const bool continuation = !call.tool_rounds.empty();
  core::Json body = {{"model", openai_model_for_role(call.role)}};
  if (continuation) {
    // The last round's answer is the one being replied to; earlier rounds are reached through the
    // chain of ids. An answer without an id sends null.
    const core::Json& previous = call.tool_rounds.back().answer;
    body["previous_response_id"] = previous.contains("id") ? previous["id"] : core::Json();
  }
  body["input"] =
      continuation ? tool_outputs_input(call.tool_rounds.back()) : first_call_input(call, proxy_mode);
  if (call.max_output_tokens) body["max_output_tokens"] = *call.max_output_tokens;
  // A schema marked as needed only elsewhere is left out, and the answer then comes back without
  // an enforced shape.
  if (call.output_schema && !call.output_schema_where_needed)
    body["text"] = {{"format",
                     {{"type", "json_schema"},
                      {"name", call.output_schema_name},
                      {"strict", true},
                      {"schema", *call.output_schema}}}};
  // Used for first calls only; on a continuation the id of the last round's answer, set above,
  // must stay in force.
  if (!continuation && call.previous_response_id) body["previous_response_id"] = *call.previous_response_id;
  const bool instructions = call.layout == PromptLayout::instructions && !proxy_mode;
  // At most one of the two `tools` assignments runs. They differ only in whether the field comes
  // before or after `instructions`.
  if (continuation && !call.tools.empty()) body["tools"] = tool_definitions(call.tools);
  if (instructions) body["instructions"] = call.system_text;
  if (!continuation && !call.tools.empty()) body["tools"] = tool_definitions(call.tools);
  return body;
}

}  // namespace

// Gives nothing for a role other than user or assistant and for text that trims to empty, so the
// caller can skip the turn.
std::optional<core::Json> responses_message_from_conversation_turn(const ChatTurn& turn) {
  if (turn.role != "user" && turn.role != "assistant") return std::nullopt;
  std::string text = core::trim(turn.text);
  if (text.empty()) return std::nullopt;
  // The content type follows the speaker: the user's words are input to the model, while an
  // assistant turn is replayed as its earlier output.
  const char* type = turn.role == "user" ? "input_text" : "output_text";
  return core::Json{{"role", turn.role},
                    {"content", core::Json::array({core::Json{{"type", type}, {"text", std::move(text)}}})}};
}

OpenAiResponsesRequest render_openai_responses_request(const ModelCall& call, bool proxy_mode) {
  return OpenAiResponsesRequest{.api_key = call.api_key,
                                .body = request_body(call, proxy_mode),
                                .call_kind = call.kind,
                                .budget = call.budget,
                                .key_type = std::string(api_key_role_label(call.key_role)),
                                .telemetry = call.telemetry,
                                .reasoning_level = call.reasoning_level,
                                .reasoning_summary = call.reasoning_summary,
                                .capture = call.capture};
}

ModelAnswer read_openai_responses_answer(core::Json raw) {
  ModelAnswer answer;
  answer.format = WireFormat::openai_responses;
  answer.text = detail::extract_text_from_openai_response(raw);
  answer.reasoning_summary = detail::extract_reasoning_summary_from_openai_response(raw);
  answer.response_id = detail::extract_response_id(raw);
  answer.incomplete_reason = describe_incomplete_openai_response(raw);
  // Tool calls are looked up in the unwrapped payload, so an answer wrapped by the proxy server
  // yields them too.
  const core::Json payload = detail::unwrap_openai_response_payload(raw);
  if (const auto output = payload.find("output"); output != payload.end() && output->is_array()) {
    for (const core::Json& item : *output) {
      // Other output items, such as messages or reasoning, are passed over. The null default makes
      // an item without a type compare unequal instead of throwing.
      if (!item.is_object() || item.value("type", core::Json()) != "function_call") continue;
      const auto name = item.find("name");
      if (name == item.end() || !name->is_string()) continue;
      // Arguments are kept as received, usually JSON text, so parsing them is left to whoever runs
      // the tool. A missing call_id or missing arguments become null.
      answer.tool_calls.push_back({name->get<std::string>(), item.value("call_id", core::Json()),
                                   item.value("arguments", core::Json())});
    }
  }
  // Last, because the readers above still need `raw`; it is stored with its wrapper, if it had
  // one.
  answer.raw = std::move(raw);
  return answer;
}

namespace detail {

// Logs the top-level keys of the raw answer, not its values, so the line shows the shape that held
// no text without copying the content.
std::string describe_missing_openai_text(const ModelAnswer& answer) {
  return fmt::format("_extract_text_from_openai_response returned empty{}. response_json keys={}",
                     incomplete_suffix(answer), core::keys_literal(answer.raw));
}

}  // namespace detail
}  // namespace llm
