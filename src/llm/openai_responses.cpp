/*
 * Carries one model call through the OpenAI Responses format, out and back. Rendering builds a
 * JSON body from the neutral call, and routing then wraps that body in an HTTP call either for the
 * proxy server or for OpenAI itself. A streamed reply is gathered event by event until a closing
 * event delivers the full response object, and reading turns that object, or an unstreamed reply,
 * into a neutral answer with its tool calls. The codec at the end is the table through which these
 * steps are reached. Tool rounds continue by naming the previous response id, so a continuation
 * sends only the newest tool outputs.
 */
#include "llm/openai_responses.hpp"

#include <fmt/format.h>

#include "core/env.hpp"
#include "core/json.hpp"
#include "core/logging.hpp"
#include "llm/errors.hpp"
#include "llm/extraction.hpp"
#include "llm/settings.hpp"

namespace llm {
namespace {

core::Json input_text_part(const std::string& text) {
  return {{"type", "input_text"}, {"text", text}};
}

// Builds the input of a call that has no tool rounds yet. The layout decides where the system text
// goes: a system message of its own, the first part of the user message, or the separate
// instructions field that request_body writes.
core::Json first_call_input(const ModelCall& call, bool proxy_mode) {
  core::Json input = core::Json::array();
  // This layout returns early with plain string contents, so call.turns is not read for it here.
  if (call.layout == PromptLayout::plain_messages) {
    input.push_back({{"role", "system"}, {"content", call.system_text}});
    input.push_back({{"role", "user"}, {"content", joined_user_text(call)}});
    return input;
  }
  // Outside proxy mode request_body sends this same text as the instructions field. The two
  // conditions are opposites, so the model gets the text once on either route.
  if (call.layout == PromptLayout::instructions && proxy_mode)
    input.push_back({{"role", "system"}, {"content", call.system_text}});
  // Turns keep their order, but blank ones and ones with another role are dropped, so the input
  // can hold fewer messages than call.turns.
  for (const ChatTurn& turn : call.turns)
    if (std::optional<core::Json> message = responses_message_from_conversation_turn(turn))
      input.push_back(std::move(*message));
  core::Json content = core::Json::array();
  if (call.layout == PromptLayout::inline_system && !call.system_text.empty())
    content.push_back(input_text_part(call.system_text));
  for (const std::string& part : call.user_parts)
    if (!part.empty()) content.push_back(input_text_part(part));
  input.push_back({{"role", "user"}, {"content", std::move(content)}});
  return input;
}

// The outputs of the last tool round, answering its calls.
core::Json tool_outputs_input(const ToolRound& round) {
  core::Json input = core::Json::array();
  // Calls and outputs are paired by index, and the loop stops at the shorter list: three calls
  // with two outputs give two items. The call_id is what ties an output to its call on the server.
  for (std::size_t i = 0; i < round.calls.size() && i < round.outputs.size(); ++i)
    input.push_back({{"type", "function_call_output"},
                     {"call_id", round.calls[i].call_id},
                     {"output", round.outputs[i]}});
  return input;
}

// Strict mode is set on each tool, so its parameters must meet OpenAI's strict schema rules, such
// as additionalProperties false and every property listed as required.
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
  // Only the last round matters from here on. The server already holds the earlier input and
  // rounds behind the previous response id, so sending them again would duplicate them.
  const bool continuation = !call.tool_rounds.empty();
  core::Json body = {{"model", openai_model_for_role(call.role)}};
  if (continuation) {
    const core::Json& previous = call.tool_rounds.back().answer;
    // An answer without an id still writes the key, with a JSON null as its value.
    body["previous_response_id"] = previous.contains("id") ? previous["id"] : core::Json();
  }
  body["input"] =
      continuation ? tool_outputs_input(call.tool_rounds.back()) : first_call_input(call, proxy_mode);
  if (call.max_output_tokens) body["max_output_tokens"] = *call.max_output_tokens;
  // When output_schema_where_needed is set, the body goes out with no format constraint from here.
  if (call.output_schema && !call.output_schema_where_needed)
    body["text"] = {{"format",
                     {{"type", "json_schema"},
                      {"name", call.output_schema_name},
                      {"strict", true},
                      {"schema", *call.output_schema}}}};
  // A first call may also follow an answer the caller already has. A continuation skips this,
  // since the id set above from its own last round must win.
  if (!continuation && call.previous_response_id) body["previous_response_id"] = *call.previous_response_id;
  const bool instructions = call.layout == PromptLayout::instructions && !proxy_mode;
  if (continuation && !call.tools.empty()) body["tools"] = tool_definitions(call.tools);
  // Instructions are repeated on continuations because the Responses API does not carry them over
  // through previous_response_id. A system message in the input, as the proxy gets, belongs to the
  // stored context and is not sent again.
  if (instructions) body["instructions"] = call.system_text;
  if (!continuation && !call.tools.empty()) body["tools"] = tool_definitions(call.tools);
  return body;
}

}  // namespace

std::optional<core::Json> responses_message_from_conversation_turn(const ChatTurn& turn) {
  if (turn.role != "user" && turn.role != "assistant") return std::nullopt;
  std::string text = core::trim(turn.text);
  if (text.empty()) return std::nullopt;
  // The API accepts earlier assistant text only as output_text, so the part type has to follow the
  // role.
  const char* type = turn.role == "user" ? "input_text" : "output_text";
  return core::Json{{"role", turn.role},
                    {"content", core::Json::array({core::Json{{"type", type}, {"text", std::move(text)}}})}};
}

WireRequest render_openai_responses_request(const ModelCall& call, bool proxy_mode) {
  WireRequest request = detail::wire_request_for(call, WireFormat::openai_responses);
  request.body = request_body(call, proxy_mode);
  // Read back from the body, so the body must be built first. This is the name before the provider
  // rename, which direct_call applies later.
  request.model = request.body["model"].get<std::string>();
  return request;
}

namespace {

// The proxy server takes the body without the fields it decides itself,
// and is told the call kind, the reasoning asked for and the capture.
HttpCall proxy_call(const WireRequest& wire, std::string_view call_kind, ReasoningLevel level,
                    const std::optional<std::string>& summary) {
  HttpCall call{.route = "openai", .provider = "openai"};
  core::Json& body = call.body = core::Json::object();
  if (wire.body.is_object()) {
    // Dropping "text" means an output schema rendered into the body does not reach the proxy. The
    // fields below are written after the copy, so they replace rendered keys of the same name.
    for (const auto& [key, value] : wire.body.items())
      if (key != "text" && key != "model" && key != "key_type" && key != "reasoning") body[key] = value;
  }
  body["call_kind"] = call_kind;
  // At level none neither field is sent, so a requested summary is dropped along with the level.
  if (level != ReasoningLevel::none) {
    body["requested_reasoning_level"] = reasoning_level_name(level);
    if (summary) body["requested_reasoning_summary"] = *summary;
  }
  if (wire.capture) {
    // The dump is a trial whose result is discarded. If it throws, the capture has not been
    // attached yet, and the request goes on without it.
    try {
      (void)wire.capture->dump();  // strict: fails on text that is not UTF-8
      body["capture"] = *wire.capture;
    } catch (...) {
      core::log_warning("conversation capture serialization failed; continuing without capture: {}",
                        core::failure_message(std::current_exception()));
    }
  }
  // The model is not known on this side, so a label stands in for its name: a kind labelled "abc"
  // gives "server-policy:abc".
  call.requested_model = fmt::format("server-policy:{}", call_kind);
  call.request.url = detail::proxy_url() + "/api/proxy";
  call.request.headers = {{"X-Beta-Token", detail::beta_token()}, {"Content-Type", "application/json"}};
  if (const std::string version = detail::app_version(); !version.empty())
    call.request.headers.emplace_back("X-Orvane-App-Version", version);
  if (const std::string install = detail::beta_install_id(); !install.empty())
    call.request.headers.emplace_back("X-Orvane-Install-Id", install);
  return call;
}

// The status OpenAI answers a failure with when it does not stream, by the
// failure's code or type.
int responses_error_status(const core::Json& error) {
  // A missing or non-string code or type becomes an empty string, which matches none of the names
  // below.
  const std::string code = error.is_object() ? core::lower(error.value("code", core::Json()).is_string()
                                                               ? error["code"].get<std::string>()
                                                               : std::string())
                                             : std::string();
  const std::string type = error.is_object() && error.value("type", core::Json()).is_string()
                               ? core::lower(error["type"].get<std::string>())
                               : std::string();
  // The code is tried before the type, so the more specific name wins: code "rate_limit_exceeded"
  // with type "invalid_request_error" gives 429, not 400. If neither name is known, the result is
  // 500.
  for (const std::string& name : {code, type}) {
    if (name.find("rate_limit") != std::string::npos || name == "insufficient_quota") return 429;
    if (name.find("overloaded") != std::string::npos || name == "service_unavailable") return 503;
    if (name == "invalid_request_error" || name == "invalid_prompt" || name == "context_length_exceeded")
      return 400;
  }
  return 500;
}

// A Responses stream: text and tool-call arguments as they arrive, and the
// response object of the event that ends it, which is the whole answer.
class ResponsesStream final : public StreamAssembler {
 public:
  void take(const StreamEvent& event, const net::HttpResponse& head) override {
    core::Json data = event_json(event);
    // The type inside the data is preferred, and the event's own name is used only when the data
    // has no string type.
    const std::string type = data.value("type", core::Json()).is_string() ? data["type"].get<std::string>()
                                                                          : std::string(event.name);
    if (type == "response.output_text.delta" || type == "response.function_call_arguments.delta") {
      if (const core::Json* delta = core::present_member(data, "delta");
          delta != nullptr && delta->is_string())
        text_ += delta->get_ref<const std::string&>();
    } else if (type == "response.completed" || type == "response.incomplete") {
      // A response cut short ends the stream just as a completed one does, and
      // read_openai_responses_answer later records why it stopped. Without a response member the
      // answer stays an empty object.
      if (const core::Json* response = core::present_member(data, "response")) answer_ = std::move(*response);
      complete_ = true;
    } else if (type == "response.failed" || type == "error") {
      const core::Json* response = core::present_member(data, "response");
      // The error may sit in the response, directly in the data, or be the data itself with its
      // fields at the top level. The lookup falls back to the data when no error object is found.
      const core::Json* nested = core::present_member(response != nullptr ? *response : data, "error");
      core::Json error = nested != nullptr && nested->is_object() ? *nested : data;
      core::Json body = {{"error",
                          {{"message", error.value("message", core::Json())},
                           {"type", error.value("type", core::Json())},
                           {"param", error.value("param", core::Json())},
                           {"code", error.value("code", core::Json())}}}};
      // With a top-level error, "type" holds the event's name rather than a kind of error, so it
      // is cleared. For example, type "error" with code "rate_limit_exceeded" yields a null type
      // and status 429.
      if (body["error"]["type"] == "error") body["error"]["type"] = nullptr;
      // The HTTP status was sent before the stream failed, so one is derived from the error's
      // names instead. Invalid UTF-8 is replaced in the dump, because a throw there would hide the
      // real failure.
      throw stream_error(head, responses_error_status(error),
                         body.dump(-1, ' ', false, core::Json::error_handler_t::replace));
    }
  }
  bool complete() const override { return complete_; }
  std::string_view text_so_far() const override { return text_; }
  // Moves the stored object out, so it can be taken only once.
  core::Json answer() override { return std::move(answer_); }

 private:
  // Text and tool-call argument deltas run together here in arrival order. This serves as
  // progress; the answer itself comes from answer_.
  std::string text_;
  core::Json answer_ = core::Json::object();
  // Stays false when a stream breaks off before its closing event, which tells a cut stream from a
  // finished one.
  bool complete_ = false;
};

// OpenAI itself takes the reasoning fields on response-key calls, and the
// model under the provider's name for it.
HttpCall direct_call(const WireRequest& wire, ReasoningLevel level,
                     const std::optional<std::string>& summary) {
  HttpCall call{.route = "openai", .provider = "openai"};
  // Works on a copy, so the changes below leave the wire request as it was rendered.
  core::Json& body = call.body = wire.body;
  // Calls on the classifier key go out without reasoning fields from here, whatever level was
  // asked for.
  if (wire.key_role == ApiKeyRole::response && level != ReasoningLevel::none && body.is_object()) {
    core::Json& reasoning = body["reasoning"];
    // Looking up a missing key creates a null, which becomes an object here. An existing object
    // keeps its other fields.
    if (!reasoning.is_object()) reasoning = core::Json::object();
    reasoning["effort"] = reasoning_level_name(level);
    if (summary) reasoning["summary"] = *summary;
  }
  if (body.is_object() && body.contains("model") && body["model"].is_string()) {
    body["model"] = rewrite_openai_model(body["model"].get<std::string>());
    // Taken after the rename, so it records the name actually sent.
    call.requested_model = body["model"].get<std::string>();
  }
  if (!wire.cache_key.empty() && body.is_object()) body["prompt_cache_key"] = wire.cache_key;
  call.request.url = openai_base_url() + std::string(OPENAI_RESPONSES_PATH);
  call.request.headers = {{"Authorization", "Bearer " + wire.api_key}, {"Content-Type", "application/json"}};
  if (streaming_enabled() && body.is_object()) {
    body["stream"] = true;
    call.framing = StreamFraming::server_sent_events;
    // A factory rather than a finished object: each assembler it makes starts with empty text and
    // no answer.
    call.new_assembler = [] { return std::make_unique<ResponsesStream>(); };
    call.on_progress = wire.on_progress;
    call.request.idle_timeout = stream_idle_timeout();
  }
  return call;
}

}  // namespace

HttpCall openai_responses_http_call(const WireRequest& wire) {
  const std::string_view call_kind = call_kind_label(wire.call_kind);
  const std::optional<std::string> summary =
      wire.reasoning_summary ? std::optional<std::string>(reasoning_summary_label(*wire.reasoning_summary))
                             : std::nullopt;
  const ReasoningLevel level = wire.reasoning_level;
  HttpCall call = detail::is_proxy_mode() ? proxy_call(wire, call_kind, level, summary)
                                          : direct_call(wire, level, summary);
  call.call_kind = wire.call_kind;
  call.key_role = wire.key_role;
  call.telemetry = wire.telemetry;
  call.request.timeout = llm_call_timeout();
  // Serialized last from call.body, so a later change to call.body would not reach the bytes sent.
  call.request.body = core::compact_json(call.body);
  return call;
}

std::exception_ptr map_openai_responses_failure(const WireRequest&, const HttpCall&,
                                                std::exception_ptr failure) {
  return detail::map_refusal(std::move(failure), {429}, detail::rate_limit_error_from_http_error);
}

ModelAnswer read_openai_responses_answer(core::Json raw) {
  ModelAnswer answer;
  answer.format = WireFormat::openai_responses;
  answer.text = detail::extract_text_from_openai_response(raw);
  answer.reasoning_summary = detail::extract_reasoning_summary_from_openai_response(raw);
  answer.response_id = detail::extract_response_id(raw);
  answer.incomplete_reason = describe_incomplete_openai_response(raw);
  answer.usage = detail::read_plain_usage(raw);
  detail::read_answer_identity(raw, answer);
  // The proxy may wrap the response, so tool calls are looked up in the unwrapped payload.
  const core::Json payload = detail::unwrap_openai_response_payload(raw);
  if (const auto output = payload.find("output"); output != payload.end() && output->is_array()) {
    for (const core::Json& item : *output) {
      if (!item.is_object() || item.value("type", core::Json()) != "function_call") continue;
      const auto name = item.find("name");
      // A function call without a string name is skipped. A missing call_id or arguments is kept
      // as null, and arguments are passed on as received, not parsed.
      if (name == item.end() || !name->is_string()) continue;
      answer.tool_calls.push_back({name->get<std::string>(), item.value("call_id", core::Json()),
                                   item.value("arguments", core::Json())});
    }
  }
  // Moved last, because the reads above still need raw.
  answer.raw = std::move(raw);
  return answer;
}

// Render and route each ask for proxy mode on their own, so the mode must stay the same between
// them. A body rendered for OpenAI but routed to the proxy would carry its system text in the
// instructions field instead of a message.
const WireFormatCodec OPENAI_RESPONSES_FORMAT{
    .format = WireFormat::openai_responses,
    .render =
        [](const ModelCall& call) { return render_openai_responses_request(call, detail::is_proxy_mode()); },
    .route = openai_responses_http_call,
    .read = read_openai_responses_answer,
    .map_failure = map_openai_responses_failure,
    .describe_missing_text =
        [](const ModelAnswer& answer) {
          return fmt::format("_extract_text_from_openai_response returned empty{}. response_json keys={}",
                             detail::incomplete_suffix(answer), core::keys_literal(answer.raw));
        },
};
}  // namespace llm
