#include "llm/openai_chat_completions.hpp"

#include <fmt/format.h>

#include "core/env.hpp"
#include "llm/errors.hpp"
#include "llm/settings.hpp"

namespace llm {
namespace {

CompatModelSlot model_slot(const ModelCall& call) {
  if (call.kind == LlmCallKind::suggest || call.kind == LlmCallKind::suggest_message)
    return CompatModelSlot::suggest;
  return compat_model_slot(call.role);
}

// Returns the member `key` of `object`, or null when either is missing.
const core::Json* member(const core::Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

const core::Json* first_message(const core::Json& raw) {
  const core::Json* choices = member(raw, "choices");
  if (choices == nullptr || !choices->is_array() || choices->empty()) return nullptr;
  return member(choices->front(), "message");
}

// The text of a content value: a string, or the text parts of an array.
std::string content_text(const core::Json* content) {
  if (content == nullptr) return "";
  if (content->is_string()) return content->get<std::string>();
  std::string text;
  if (!content->is_array()) return text;
  for (const core::Json& part : *content)
    if (const core::Json* piece = member(part, "text"); piece != nullptr && piece->is_string())
      text += piece->get<std::string>();
  return text;
}

core::Json arguments_text(const core::Json& arguments) {
  if (arguments.is_string()) return arguments;
  return core::compact_json(arguments.is_null() ? core::Json::object() : arguments);
}

// The assistant message that asked for a round's tools, then one `tool`
// message per output.
void append_tool_round(core::Json& messages, const ToolRound& round) {
  core::Json calls = core::Json::array();
  for (const ToolCall& call : round.calls)
    calls.push_back({{"id", call.call_id},
                     {"type", "function"},
                     {"function", {{"name", call.name}, {"arguments", arguments_text(call.arguments)}}}});
  const core::Json* asked = first_message(round.answer);
  const core::Json* content = asked != nullptr ? member(*asked, "content") : nullptr;
  messages.push_back({{"role", "assistant"},
                      {"content", content != nullptr ? *content : core::Json()},
                      {"tool_calls", std::move(calls)}});
  for (std::size_t i = 0; i < round.calls.size() && i < round.outputs.size(); ++i)
    messages.push_back(
        {{"role", "tool"}, {"tool_call_id", round.calls[i].call_id}, {"content", round.outputs[i]}});
}

core::Json request_messages(const ModelCall& call) {
  core::Json messages = core::Json::array();
  if (!call.system_text.empty()) messages.push_back({{"role", "system"}, {"content", call.system_text}});
  for (const ChatTurn& turn : call.turns) {
    if (turn.role != "user" && turn.role != "assistant") continue;
    std::string text = core::trim(turn.text);
    if (!text.empty()) messages.push_back({{"role", turn.role}, {"content", std::move(text)}});
  }
  messages.push_back({{"role", "user"}, {"content", joined_user_text(call)}});
  for (const ToolRound& round : call.tool_rounds)
    append_tool_round(messages, round);
  return messages;
}

core::Json tool_definitions(const std::vector<ToolDefinition>& tools) {
  core::Json out = core::Json::array();
  for (const ToolDefinition& tool : tools)
    out.push_back({{"type", "function"},
                   {"function",
                    {{"name", tool.name},
                     {"description", tool.description},
                     {"parameters", tool.parameters},
                     {"strict", true}}}});
  return out;
}

}  // namespace

WireRequest render_chat_completions_request(const ModelCall& call) {
  const CompatModelSlot slot = model_slot(call);
  const std::string setting = compat_model_setting(slot);
  const std::string model = compat_model(slot);
  if (model.empty()) throw missing_key_error(setting);

  core::Json body = {{"model", model}, {"messages", request_messages(call)}};
  if (call.max_output_tokens) body["max_tokens"] = *call.max_output_tokens;
  if (call.output_schema)
    body["response_format"] = {
        {"type", "json_schema"},
        {"json_schema",
         {{"name", call.output_schema_name}, {"strict", true}, {"schema", *call.output_schema}}}};
  if (!call.tools.empty()) body["tools"] = tool_definitions(call.tools);
  // As in the Responses format, only response-key calls reason.
  const std::string level = normalize_reasoning_level(call.reasoning_level);
  if (call.key_role == ApiKeyRole::response && level != "none") body["reasoning_effort"] = level;
  WireRequest request = detail::wire_request_for(call, WireFormat::chat_completions);
  request.body = std::move(body);
  request.model = model;
  request.model_setting = setting;
  request.api_key.clear();  // the server's key is a setting of its own
  request.reasoning_level = level;
  request.reasoning_summary.reset();
  request.capture.reset();
  return request;
}

HttpCall chat_completions_http_call(const WireRequest& wire) {
  const std::string base = compat_base_url();
  if (base.empty()) throw missing_key_error(COMPAT_BASE_URL_SETTING);
  HttpCall call{.body = wire.body,
                .route = "openai_compatible",
                .provider = "openai_compatible",
                .requested_model = wire.model,
                .call_kind = wire.call_kind,
                .key_role = wire.key_role,
                .telemetry = wire.telemetry};
  call.request.timeout = compat_request_timeout();
  call.request.url = base + std::string(CHAT_COMPLETIONS_PATH);
  if (const std::string key = compat_api_key(); !key.empty())
    call.request.headers.emplace_back("Authorization", "Bearer " + key);
  call.request.headers.emplace_back("Content-Type", "application/json");
  call.request.body = core::compact_json(call.body);
  return call;
}

std::exception_ptr map_chat_completions_failure(const WireRequest& request, const HttpCall& call,
                                                std::exception_ptr failure) {
  const std::string base = call.request.url.substr(0, call.request.url.size() - CHAT_COMPLETIONS_PATH.size());
  try {
    std::rethrow_exception(failure);
  } catch (const net::ConnectionError&) {
    return std::make_exception_ptr(
        net::ConnectionError(fmt::format("cannot reach the model server at {}: is it running?", base)));
  } catch (const net::HttpStatusError& error) {
    if (error.status() == 429)
      return detail::map_refusal(std::move(failure), {429}, detail::rate_limit_error_from_http_error);
    if (detail::is_unknown_model_answer(error.response()))
      return std::make_exception_ptr(UnknownModelError(
          fmt::format("the model server at {} does not know the model {}: set {} to a model it serves", base,
                      core::text_literal(call.requested_model), request.model_setting)));
    if (error.status() == 404)
      return std::make_exception_ptr(
          std::runtime_error(fmt::format("the model server at {} has no {} route: {} usually ends in /v1",
                                         base, CHAT_COMPLETIONS_PATH, COMPAT_BASE_URL_SETTING)));
  } catch (...) {
  }
  return detail::map_refusal(std::move(failure), {429}, detail::rate_limit_error_from_http_error);
}

ModelAnswer read_chat_completions_answer(core::Json raw) {
  ModelAnswer answer;
  answer.format = WireFormat::chat_completions;
  if (const core::Json* message = first_message(raw)) {
    answer.text = content_text(member(*message, "content"));
    for (const char* key : {"reasoning_content", "reasoning"}) {
      answer.reasoning_summary = content_text(member(*message, key));
      if (!answer.reasoning_summary.empty()) break;
    }
    if (const core::Json* calls = member(*message, "tool_calls"); calls != nullptr && calls->is_array()) {
      for (const core::Json& call : *calls) {
        const core::Json* function = member(call, "function");
        const core::Json* name = function != nullptr ? member(*function, "name") : nullptr;
        if (name == nullptr || !name->is_string()) continue;
        const core::Json* id = member(call, "id");
        const core::Json* arguments = member(*function, "arguments");
        answer.tool_calls.push_back({name->get<std::string>(), id != nullptr ? *id : core::Json(),
                                     arguments != nullptr ? *arguments : core::Json()});
      }
    }
  }
  const core::Json* choices = member(raw, "choices");
  if (choices != nullptr && choices->is_array() && !choices->empty())
    if (const core::Json* finish = member(choices->front(), "finish_reason");
        finish != nullptr && finish->is_string() && *finish == "length")
      answer.incomplete_reason = "length";
  answer.usage = detail::read_plain_usage(raw);
  detail::read_answer_identity(raw, answer);
  answer.raw = std::move(raw);
  return answer;
}

const WireFormatCodec CHAT_COMPLETIONS_FORMAT{
    .format = WireFormat::chat_completions,
    .render = render_chat_completions_request,
    .route = chat_completions_http_call,
    .read = read_chat_completions_answer,
    .map_failure = map_chat_completions_failure,
    .describe_missing_text =
        [](const ModelAnswer& answer) {
          const core::Json* choices = member(answer.raw, "choices");
          const core::Json* finish = choices != nullptr && choices->is_array() && !choices->empty()
                                         ? member(choices->front(), "finish_reason")
                                         : nullptr;
          return fmt::format("chat completions answer carried no text{}. finish_reason={}",
                             detail::incomplete_suffix(answer),
                             finish != nullptr ? core::value_literal(*finish) : std::string("None"));
        },
};
}  // namespace llm
