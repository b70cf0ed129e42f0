#include "llm/anthropic_messages.hpp"

#include <fmt/format.h>

#include "core/env.hpp"
#include "llm/errors.hpp"
#include "llm/extraction.hpp"
#include "llm/providers.hpp"
#include "llm/settings.hpp"

namespace llm {
namespace {

// The whole message list: the earlier turns, the user message (one text, or a
// text block per part), then each tool round as the assistant's content and
// the user's tool results.
core::Json request_messages(const ModelCall& call) {
  core::Json messages = core::Json::array();
  for (const ChatTurn& turn : call.turns)
    messages.push_back({{"role", turn.role}, {"content", turn.text}});
  if (call.user_text) {
    messages.push_back({{"role", "user"}, {"content", *call.user_text}});
  } else {
    core::Json blocks = core::Json::array();
    for (const std::string& part : call.user_parts)
      if (!part.empty()) blocks.push_back({{"type", "text"}, {"text", part}});
    messages.push_back({{"role", "user"}, {"content", std::move(blocks)}});
  }
  for (const ToolRound& round : call.tool_rounds) {
    const auto content = round.answer.is_object() ? round.answer.find("content") : round.answer.end();
    messages.push_back(
        {{"role", "assistant"},
         {"content",
          round.answer.is_object() && content != round.answer.end() ? *content : core::Json::array()}});
    core::Json results = core::Json::array();
    for (std::size_t i = 0; i < round.calls.size() && i < round.outputs.size(); ++i)
      results.push_back(
          {{"type", "tool_result"}, {"tool_use_id", round.calls[i].call_id}, {"content", round.outputs[i]}});
    messages.push_back({{"role", "user"}, {"content", std::move(results)}});
  }
  return messages;
}

// The input count sums the fresh input and the input read from or written to
// the prompt cache.
TokenUsage read_usage(const core::Json& raw) {
  detail::UsageReader usage(raw);
  TokenUsage out;
  for (const char* key : {"input_tokens", "cache_read_input_tokens", "cache_creation_input_tokens"})
    if (const auto part = usage.read(key)) out.input_tokens = out.input_tokens.value_or(0) + *part;
  out.output_tokens = usage.read("output_tokens");
  if (out.input_tokens || out.output_tokens)
    out.total_tokens = out.input_tokens.value_or(0) + out.output_tokens.value_or(0);
  return usage.checked(out);
}

}  // namespace

core::Json anthropic_tool_definition(const ToolDefinition& tool) {
  return {{"name", tool.name},
          {"description", tool.description},
          {"input_schema", anthropic_schema(tool.parameters)},
          {"strict", true}};
}

// The body in the order the service has always sent: model, limit, system,
// messages, the thinking fields, the output format, the tools.
core::Json detail::anthropic_messages_body(const ModelCall& call, const std::string& model) {
  const long max_tokens = call.max_output_tokens.value_or(call.required_token_limit);
  const std::string level =
      normalize_reasoning_level(call.skip_budgeted_reasoning ? "none" : call.reasoning_level);
  core::Json system = call.system_text;
  if (call.cache_system_prompt)
    system = core::Json::array(
        {{{"type", "text"}, {"text", call.system_text}, {"cache_control", {{"type", "ephemeral"}}}}});

  core::Json body = {
      {"model", model}, {"max_tokens", max_tokens}, {"system", system}, {"messages", request_messages(call)}};
  const core::Json thinking = thinking_config(level, model, max_tokens);
  for (const auto& [key, value] : thinking.items())
    body[key] = value;
  if (call.output_schema) {
    if (!capabilities_for_model(model).supports_structured_outputs)
      throw UnknownLlmProviderError(
          fmt::format("model {} has no structured-outputs support; refusing to send a schema",
                      core::text_literal(model)));
    core::Json& output_config = body["output_config"];
    if (!output_config.is_object()) output_config = core::Json::object();
    output_config["format"] = {{"type", "json_schema"}, {"schema", anthropic_schema(*call.output_schema)}};
  }
  if (!call.tools.empty()) {
    core::Json& tools = body["tools"] = core::Json::array();
    for (const ToolDefinition& tool : call.tools)
      tools.push_back(anthropic_tool_definition(tool));
  }
  return body;
}

WireRequest render_anthropic_messages_request(const ModelCall& call) {
  const std::string model = model_for_role(call.role, call.provider);
  const std::string level =
      normalize_reasoning_level(call.skip_budgeted_reasoning ? "none" : call.reasoning_level);
  WireRequest request = detail::wire_request_for(call, WireFormat::anthropic_messages);
  request.body = detail::anthropic_messages_body(call, model);
  request.model = model;
  request.reasoning_level = level;
  request.reasoning_summary.reset();
  request.capture.reset();
  return request;
}

HttpCall anthropic_messages_http_call(const WireRequest& wire) {
  HttpCall call{.body = wire.body,
                .provider = "anthropic",
                .requested_model = wire.model,
                .call_kind = wire.call_kind,
                .key_role = wire.key_role,
                .telemetry = wire.telemetry};
  call.request.timeout = LLM_REQUEST_TIMEOUT;
  if (uses_bedrock_transport()) {
    const std::string token = core::trim(detail::resolve_bedrock_token());
    if (token.empty())
      throw MissingBedrockCredentialError(
          "Bedrock routing is on but AWS_BEARER_TOKEN_BEDROCK is not set. Add it to the app's src/.env (or "
          "the "
          "environment), or turn off Bedrock routing in Settings.");
    const std::string profile = bedrock_model_id(wire.model);
    call.body.erase("model");
    call.body["anthropic_version"] = ANTHROPIC_BEDROCK_VERSION;
    call.route = "bedrock";
    call.request.url = bedrock_base_url() + "/model/" + net::percent_encode(profile) + "/invoke";
    call.request.headers = {{"Authorization", "Bearer " + token},
                            {"content-type", "application/json"},
                            {"accept", "application/json"}};
  } else {
    call.route = "anthropic";
    call.request.url = anthropic_base_url() + std::string(ANTHROPIC_MESSAGES_PATH);
    call.request.headers = {{"x-api-key", wire.api_key},
                            {"anthropic-version", std::string(ANTHROPIC_VERSION)},
                            {"content-type", "application/json"}};
  }
  call.request.body = core::compact_json(call.body);
  return call;
}

std::exception_ptr map_anthropic_messages_failure(const WireRequest&, const HttpCall&,
                                                  std::exception_ptr failure) {
  return detail::map_refusal(std::move(failure), {429, 529}, detail::rate_limit_error_from_anthropic_error);
}

ModelAnswer read_anthropic_messages_answer(core::Json raw) {
  ModelAnswer answer;
  answer.format = WireFormat::anthropic_messages;
  answer.text = detail::extract_text_from_anthropic_response(raw);
  answer.reasoning_summary = detail::extract_reasoning_summary_from_anthropic_response(raw);
  answer.incomplete_reason = describe_incomplete_anthropic_response(raw);
  answer.usage = read_usage(raw);
  detail::read_answer_identity(raw, answer);
  if (const auto content = raw.is_object() ? raw.find("content") : raw.end();
      raw.is_object() && content != raw.end() && content->is_array()) {
    for (const core::Json& block : *content) {
      if (!block.is_object() || block.value("type", core::Json()) != "tool_use") continue;
      const auto name = block.find("name");
      if (name == block.end() || !name->is_string()) continue;
      answer.tool_calls.push_back({name->get<std::string>(), block.value("id", core::Json()),
                                   block.value("input", core::Json::object())});
    }
  }
  answer.raw = std::move(raw);
  return answer;
}

const WireFormatCodec ANTHROPIC_MESSAGES_FORMAT{
    .format = WireFormat::anthropic_messages,
    .render = render_anthropic_messages_request,
    .route = anthropic_messages_http_call,
    .read = read_anthropic_messages_answer,
    .map_failure = map_anthropic_messages_failure,
    .describe_missing_text =
        [](const ModelAnswer& answer) {
          const core::Json& raw = answer.raw;
          const auto stop_reason = raw.is_object() ? raw.find("stop_reason") : raw.end();
          return fmt::format("anthropic response carried no text{}. stop_reason={}",
                             detail::incomplete_suffix(answer),
                             raw.is_object() && stop_reason != raw.end() ? core::value_literal(*stop_reason)
                                                                         : std::string("None"));
        },
};
}  // namespace llm
