/*
 * Translates a provider-neutral ModelCall into an Anthropic Messages request and the reply back
 * into a ModelAnswer, for both the direct API and Bedrock. The codec at the end ties the steps
 * together: render builds the body, route adds the URL, headers and transport details, and read
 * extracts text, tool calls and usage from the finished JSON. When streaming is on, a
 * MessagesStream rebuilds the message from its events, so the reading step does not depend on the
 * transport. Prompt-cache markers are placed while the body is built, on the system text, the
 * shared start of the user message, both or neither.
 */
#include "llm/anthropic_messages.hpp"

#include <fmt/format.h>

#include "core/base64.hpp"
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
core::Json cache_marker() {
  return {{"type", "ephemeral"}};
}

// The user message as two text blocks that add up to its text: the shared
// parts, marked for caching, then the rest.
core::Json shared_prefix_blocks(const ModelCall& call, std::size_t shared_parts) {
  // The separator goes to the front of the second block, so the cached text is the same whatever
  // follows it. Parts A, an empty one, B and C with shared_parts 3 give the blocks "A\n\nB" and
  // "\n\nC": empty parts are skipped but still count towards the index.
  std::string shared;
  std::string rest;
  for (std::size_t i = 0; i < call.user_parts.size(); ++i) {
    if (call.user_parts[i].empty()) continue;
    std::string& side = i < shared_parts ? shared : rest;
    if (!side.empty()) side += "\n\n";
    side += call.user_parts[i];
  }
  core::Json blocks = core::Json::array();
  blocks.push_back({{"type", "text"}, {"text", shared}, {"cache_control", cache_marker()}});
  if (!rest.empty()) blocks.push_back({{"type", "text"}, {"text", "\n\n" + rest}});
  return blocks;
}

// Returns how many user parts end the cached prefix: 0 when the call shares
// none, or when they would not reach the model's shortest cacheable prefix,
// or when the parts do not add up to the call's own user text.
std::size_t cached_user_parts(const ModelCall& call, const std::string& model) {
  if (!call.cache_shared_prefix || call.shared_user_parts == 0 || !call.user_text) return 0;
  const std::size_t count = std::min(call.shared_user_parts, call.user_parts.size());
  std::string shared;
  for (std::size_t i = 0; i < count; ++i)
    shared += call.user_parts[i];
  // The blocks replace user_text in the request, so the split is allowed only if the joined parts
  // equal that text exactly. The plain concatenation in shared lacks the separators and serves
  // just for the emptiness test and the size estimate.
  if (shared.empty() || joined_user_text({.user_parts = call.user_parts}) != *call.user_text) return 0;
  // The system text counts too, because it comes before the messages in the prefix that the marker
  // covers.
  if (!cache_control_supported(model,
                               estimated_prompt_tokens(call.system_text) + estimated_prompt_tokens(shared)))
    return 0;
  return count;
}

core::Json request_messages(const ModelCall& call, std::size_t shared_parts) {
  core::Json messages = core::Json::array();
  for (const ChatTurn& turn : call.turns)
    messages.push_back({{"role", turn.role}, {"content", turn.text}});
  if (call.user_text && shared_parts > 0) {
    messages.push_back({{"role", "user"}, {"content", shared_prefix_blocks(call, shared_parts)}});
  } else if (call.user_text) {
    messages.push_back({{"role", "user"}, {"content", *call.user_text}});
  } else {
    core::Json blocks = core::Json::array();
    for (const std::string& part : call.user_parts)
      if (!part.empty()) blocks.push_back({{"type", "text"}, {"text", part}});
    messages.push_back({{"role", "user"}, {"content", std::move(blocks)}});
  }
  for (const ToolRound& round : call.tool_rounds) {
    // The assistant's content goes back as it came, so thinking blocks keep their signatures and a
    // tool_use keeps the id that its result refers to. An answer without content becomes an empty
    // list.
    const auto content = round.answer.is_object() ? round.answer.find("content") : round.answer.end();
    messages.push_back(
        {{"role", "assistant"},
         {"content",
          round.answer.is_object() && content != round.answer.end() ? *content : core::Json::array()}});
    core::Json results = core::Json::array();
    // Calls and outputs pair up by position; if one list is shorter, the surplus of the other is
    // left out.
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
  // Fresh input 200, cache reads 1000 and output 50 give input 1200, cached 1000 and total 1250. A
  // count that is absent stays unset instead of becoming 0, and the total needs just one of the
  // two sides.
  for (const char* key : {"input_tokens", "cache_read_input_tokens", "cache_creation_input_tokens"})
    if (const auto part = usage.read(key)) {
      out.input_tokens = out.input_tokens.value_or(0) + *part;
      if (std::string_view(key) == "cache_read_input_tokens") out.cached_input_tokens = *part;
    }
  out.output_tokens = usage.read("output_tokens");
  if (out.input_tokens || out.output_tokens)
    out.total_tokens = out.input_tokens.value_or(0) + out.output_tokens.value_or(0);
  return usage.checked(out);
}

// The status Anthropic answers a failure with when it does not stream, by
// the error's type.
int messages_error_status(const std::string& type) {
  // A failure inside a stream arrives after the HTTP status was sent, so this table supplies the
  // status that the error is raised with. Rate limits and overload give 429 and 529, the two
  // statuses that map_anthropic_messages_failure names; an unknown type counts as 500.
  static const std::pair<std::string_view, int> STATUSES[] = {
      {"invalid_request_error", 400}, {"authentication_error", 401},
      {"billing_error", 402},         {"permission_error", 403},
      {"not_found_error", 404},       {"request_too_large", 413},
      {"rate_limit_error", 429},      {"api_error", 500},
      {"timeout_error", 504},         {"overloaded_error", 529}};
  for (const auto& [name, status] : STATUSES)
    if (type == name) return status;
  return 500;
}

// The status Bedrock answers a failure with when it does not stream, by the
// exception's name.
int bedrock_exception_status(std::string_view name) {
  static const std::pair<std::string_view, int> STATUSES[] = {
      {"validationException", 400},           {"accessDeniedException", 403},
      {"resourceNotFoundException", 404},     {"modelTimeoutException", 408},
      {"modelStreamErrorException", 424},     {"throttlingException", 429},
      {"serviceQuotaExceededException", 429}, {"internalServerException", 500},
      {"modelNotReadyException", 429},        {"serviceUnavailableException", 503}};
  // Case is ignored, so ThrottlingException gives 429 as well.
  for (const auto& [exception, status] : STATUSES)
    if (core::lower(name) == core::lower(exception)) return status;
  return 500;
}

// Invalid UTF-8 is replaced rather than thrown on, so building the text of an error cannot fail on
// bad bytes and hide that error.
std::string dumped(const core::Json& value) {
  return value.dump(-1, ' ', false, core::Json::error_handler_t::replace);
}

// A Messages stream (from Anthropic as server-sent events, from Bedrock as
// event-stream chunks that carry the same events): the message of
// `message_start`, its content blocks built from their deltas, the stop
// reason and usage of `message_delta`, complete at `message_stop`.
class MessagesStream final : public StreamAssembler {
 public:
  // Exceptions are raised first, with their data as received. After a Bedrock chunk is unwrapped,
  // the type inside the JSON decides, so both transports share one path; types not listed here,
  // such as ping, are ignored.
  void take(const StreamEvent& event, const net::HttpResponse& head) override {
    if (event.exception)
      throw stream_error(head, bedrock_exception_status(event.name), std::string(event.data));
    core::Json data = event_json(event);
    if (event.name == "chunk") data = bedrock_chunk_event(data);
    const std::string type =
        data.value("type", core::Json()).is_string() ? data["type"].get<std::string>() : std::string();
    if (type == "message_start") {
      if (const core::Json* message = core::present_member(data, "message"); message && message->is_object())
        message_ = *message;
    } else if (type == "content_block_start") {
      // The start block carries the fields that no delta repeats, such as a tool's id and name.
      core::Json& block = block_at(data);
      if (const core::Json* start = core::present_member(data, "content_block")) block = *start;
    } else if (type == "content_block_delta") {
      apply_delta(block_at(data), data.value("delta", core::Json::object()));
    } else if (type == "content_block_stop") {
      finish_block(block_at(data));
    } else if (type == "message_delta") {
      if (const core::Json* delta = core::present_member(data, "delta"); delta && delta->is_object())
        for (const auto& [key, value] : delta->items())
          message_[key] = value;
      // Usage counts in this event are running totals, so they overwrite instead of adding up:
      // input 25 and output 1 from message_start, then output 15, end as input 25 and output 15.
      if (const core::Json* usage = core::present_member(data, "usage"); usage && usage->is_object()) {
        core::Json& merged = message_["usage"];
        if (!merged.is_object()) merged = core::Json::object();
        for (const auto& [key, value] : usage->items())
          merged[key] = value;
      }
    } else if (type == "message_stop") {
      complete_ = true;
    } else if (type == "error") {
      const core::Json* error = core::present_member(data, "error");
      const std::string kind =
          error != nullptr && error->is_object() && error->value("type", core::Json()).is_string()
              ? (*error)["type"].get<std::string>()
              : std::string();
      throw stream_error(head, messages_error_status(kind), dumped(data));
    }
  }
  bool complete() const override { return complete_; }
  // Holds answer text and tool input pieces in order of arrival, but no thinking. The view is
  // valid until the next take(), which may grow the string.
  std::string_view text_so_far() const override { return text_; }
  // Moves the blocks and the message out, so call it once, after the last event. Slots that no
  // event filled are null and dropped: blocks 0 and 2 alone give a content list of two.
  core::Json answer() override {
    core::Json content = core::Json::array();
    for (core::Json& block : blocks_)
      if (!block.is_null()) content.push_back(std::move(block));
    message_["content"] = std::move(content);
    return std::move(message_);
  }

 private:
  // A Bedrock chunk carries one Messages event, Base64-encoded.
  static core::Json bedrock_chunk_event(const core::Json& chunk) {
    const core::Json* bytes = core::present_member(chunk, "bytes");
    std::optional<std::string> decoded = bytes != nullptr && bytes->is_string()
                                             ? core::strict_base64_decode(bytes->get<std::string>())
                                             : std::nullopt;
    std::optional<core::Json> event = decoded ? core::parse_json(*decoded) : std::nullopt;
    // Missing bytes, bad Base64 and bad JSON end in the same decode error.
    if (!event) throw net::ResponseDecodeError("streamed event chunk does not carry a JSON event");
    return std::move(*event);
  }

  // Has to run before apply_delta and finish_block, because it sets current_, which they use to
  // find the block's partial JSON. Both vectors grow together: index 2 on an empty stream makes
  // three slots, the first two null. The limit keeps a wrong index from allocating a huge list.
  // The reference holds until a later call grows blocks_.
  core::Json& block_at(const core::Json& data) {
    const core::Json* index = core::present_member(data, "index");
    const std::optional<long> at = index != nullptr ? core::loose_integer(*index) : std::nullopt;
    if (!at || *at < 0 || *at > 4096)
      throw net::ResponseDecodeError("streamed content block has no usable index");
    if (blocks_.size() <= static_cast<std::size_t>(*at)) {
      blocks_.resize(static_cast<std::size_t>(*at) + 1);
      partial_json_.resize(blocks_.size());
    }
    current_ = static_cast<std::size_t>(*at);
    return blocks_[current_];
  }

  void apply_delta(core::Json& block, const core::Json& delta) {
    if (!block.is_object()) block = core::Json::object();
    const std::string type =
        delta.value("type", core::Json()).is_string() ? delta["type"].get<std::string>() : std::string();
    // Returns a view of the piece just added, which lives in delta, or an empty view if the piece
    // is missing or not a string, so the result can be added to text_ without a check.
    const auto append = [&](const char* field, const char* key) {
      const core::Json* piece = core::present_member(delta, key);
      if (piece == nullptr || !piece->is_string()) return std::string_view();
      core::Json& value = block[field];
      if (!value.is_string()) value = "";
      value.get_ref<std::string&>() += piece->get_ref<const std::string&>();
      return std::string_view(piece->get_ref<const std::string&>());
    };
    if (type == "text_delta") {
      text_ += append("text", "text");
    } else if (type == "thinking_delta") {
      append("thinking", "thinking");
    } else if (type == "signature_delta") {
      if (const core::Json* signature = core::present_member(delta, "signature"))
        block["signature"] = *signature;
    } else if (type == "input_json_delta") {
      if (const core::Json* piece = core::present_member(delta, "partial_json");
          piece && piece->is_string()) {
        // Kept beside the block, because a piece such as {"ci is not valid JSON until the rest has
        // arrived.
        partial_json_[current_] += piece->get_ref<const std::string&>();
        text_ += piece->get_ref<const std::string&>();
      }
    } else if (type == "citations_delta") {
      if (const core::Json* citation = core::present_member(delta, "citation")) {
        core::Json& citations = block["citations"];
        if (!citations.is_array()) citations = core::Json::array();
        citations.push_back(*citation);
      }
    }
  }

  // A tool's input arrives as pieces of JSON text: the block gets the object
  // they make (or the text itself, should it not parse).
  void finish_block(core::Json& block) {
    std::string& json = partial_json_[current_];
    // With no pieces the block keeps the input it started with, as for a tool called without
    // arguments.
    if (!block.is_object() || json.empty()) return;
    std::optional<core::Json> input = core::parse_json(json);
    block["input"] = input ? std::move(*input) : core::Json(json);
    json.clear();
  }

  core::Json message_ = core::Json::object();
  std::vector<core::Json> blocks_;
  std::vector<std::string> partial_json_;
  std::size_t current_ = 0;
  std::string text_;
  bool complete_ = false;
};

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
  const ReasoningLevel level = call.skip_budgeted_reasoning ? ReasoningLevel::none : call.reasoning_level;
  core::Json system = call.system_text;
  const std::size_t shared_parts = cached_user_parts(call, model);
  // The caller can ask for the system marker outright, without a size check. Otherwise it is added
  // if the shared prefix is the system text alone and that is long enough. With shared user parts,
  // a marker on the user block already covers the system text before it.
  const bool cache_system =
      call.cache_system_prompt || (call.cache_shared_prefix && call.shared_user_parts == 0 &&
                                   cache_control_supported(model, estimated_prompt_tokens(call.system_text)));
  // cache_control belongs to a content block, so the plain string becomes a list of one text
  // block.
  if (cache_system)
    system = core::Json::array(
        {{{"type", "text"}, {"text", call.system_text}, {"cache_control", {{"type", "ephemeral"}}}}});

  core::Json body = {{"model", model},
                     {"max_tokens", max_tokens},
                     {"system", system},
                     {"messages", request_messages(call, shared_parts)}};
  // Merged before the output format: these fields are assigned whole, so a later merge could
  // overwrite the format in output_config.
  const core::Json thinking = thinking_config(level, model, max_tokens);
  for (const auto& [key, value] : thinking.items())
    body[key] = value;
  if (call.output_schema) {
    // Refused here, before anything is sent, rather than left to return text that may not fit the
    // schema.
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
  // Worked out the same way as in the body, so the recorded level matches the one behind the
  // thinking fields.
  const ReasoningLevel level = call.skip_budgeted_reasoning ? ReasoningLevel::none : call.reasoning_level;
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
  call.request.timeout = llm_call_timeout();
  const bool streamed = streaming_enabled();
  if (streamed) {
    // A factory rather than one object, since a MessagesStream holds the state of a single answer
    // and gives it up in answer().
    call.new_assembler = [] { return std::make_unique<MessagesStream>(); };
    call.on_progress = wire.on_progress;
    call.request.idle_timeout = stream_idle_timeout();
  }
  if (uses_bedrock_transport()) {
    // Trimming makes a blank token count as unset and keeps stray whitespace out of the header.
    const std::string token = core::trim(detail::resolve_bedrock_token());
    if (token.empty())
      throw MissingBedrockCredentialError(
          "Bedrock routing is on but AWS_BEARER_TOKEN_BEDROCK is not set. Add it to the app's src/.env (or "
          "the "
          "environment), or turn off Bedrock routing in Settings.");
    const std::string profile = bedrock_model_id(wire.model);
    // Bedrock takes the model from the URL and the API version from the body, where the direct API
    // wants the model in the body and the version in a header. Streaming is likewise chosen by the
    // end of the URL, not by a stream field. The id is encoded because it can contain a colon or a
    // slash.
    call.body.erase("model");
    call.body["anthropic_version"] = ANTHROPIC_BEDROCK_VERSION;
    call.route = "bedrock";
    call.request.url = bedrock_base_url() + "/model/" + net::percent_encode(profile) +
                       (streamed ? "/invoke-with-response-stream" : "/invoke");
    call.request.headers = {
        {"Authorization", "Bearer " + token},
        {"content-type", "application/json"},
        {"accept",
         streamed ? std::string(stream_content_type(StreamFraming::aws_event_stream)) : "application/json"}};
    if (streamed) call.framing = StreamFraming::aws_event_stream;
  } else {
    if (streamed) {
      call.body["stream"] = true;
      call.framing = StreamFraming::server_sent_events;
    }
    call.route = "anthropic";
    call.request.url = anthropic_base_url() + std::string(ANTHROPIC_MESSAGES_PATH);
    call.request.headers = {{"x-api-key", wire.api_key},
                            {"anthropic-version", std::string(ANTHROPIC_VERSION)},
                            {"content-type", "application/json"}};
  }
  // Serialised last, because either branch may have changed call.body; wire.body stays as
  // rendered.
  call.request.body = core::compact_json(call.body);
  return call;
}

std::exception_ptr map_anthropic_messages_failure(const WireRequest&, const HttpCall&,
                                                  std::exception_ptr failure) {
  // 429 is a rate limit and 529 an overload; both go through the same rate-limit mapping.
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
      // Blocks of other types, or without a string name, are skipped. A missing id becomes null
      // and a missing input an empty object; the block order is kept.
      if (!block.is_object() || block.value("type", core::Json()) != "tool_use") continue;
      const auto name = block.find("name");
      if (name == block.end() || !name->is_string()) continue;
      answer.tool_calls.push_back({name->get<std::string>(), block.value("id", core::Json()),
                                   block.value("input", core::Json::object())});
    }
  }
  // Moved last, because the steps above still read raw.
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
          // raw may be something other than an object; the stop_reason then reads None, as it does
          // when the field is missing.
          const core::Json& raw = answer.raw;
          const auto stop_reason = raw.is_object() ? raw.find("stop_reason") : raw.end();
          return fmt::format("anthropic response carried no text{}. stop_reason={}",
                             detail::incomplete_suffix(answer),
                             raw.is_object() && stop_reason != raw.end() ? core::value_literal(*stop_reason)
                                                                         : std::string("None"));
        },
};
}  // namespace llm
