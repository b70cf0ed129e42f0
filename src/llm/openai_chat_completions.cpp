/*
 * Carries a neutral call to a Chat Completions server and back, with the codec table at the end
 * tying the steps together. Rendering picks the model and builds the body; the HTTP step adds the
 * address, the key and, when streaming is on, a ChatStream. That assembler folds the chunks into
 * the JSON shape of a whole reply, so one reader serves both ways of answering. A missing model or
 * base address throws before anything is sent, while the reader takes unexpected shapes as empty.
 * Failures are reworded last, using the address and the setting name kept from the earlier steps.
 */
#include "llm/openai_chat_completions.hpp"

#include <fmt/format.h>

#include "core/env.hpp"
#include "llm/errors.hpp"
#include "llm/settings.hpp"

namespace llm {
namespace {

CompatModelSlot model_slot(const ModelCall& call) {
  // The kind is tested before the role, so a suggestion call gets the suggest slot even when its
  // role is left at semantic.
  if (call.kind == LlmCallKind::suggest || call.kind == LlmCallKind::suggest_message)
    return CompatModelSlot::suggest;
  return compat_model_slot(call.role);
}

// Returns the member `key` of `object`, or null when either is missing.
const core::Json* member(const core::Json& object, const char* key) {
  // Callers chain lookups on provider JSON of unknown shape, so a string or an array gives null
  // here. A member that holds JSON null still gives a pointer, which is why callers test the
  // value's type as well.
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

const core::Json* first_message(const core::Json& raw) {
  const core::Json* choices = member(raw, "choices");
  // front() is undefined on an empty array, so emptiness is ruled out first. Later choices are not
  // read.
  if (choices == nullptr || !choices->is_array() || choices->empty()) return nullptr;
  return member(choices->front(), "message");
}

// The text of a content value: a string, or the text parts of an array.
std::string content_text(const core::Json* content) {
  if (content == nullptr) return "";
  if (content->is_string()) return content->get<std::string>();
  std::string text;
  if (!content->is_array()) return text;
  // Parts without a string text, such as images, are skipped, and the texts are joined with
  // nothing between them.
  for (const core::Json& part : *content)
    if (const core::Json* piece = member(part, "text"); piece != nullptr && piece->is_string())
      text += piece->get<std::string>();
  return text;
}

core::Json arguments_text(const core::Json& arguments) {
  // The format wants arguments as a JSON text, not an object. Raw model text goes back unchanged,
  // an object is written compactly, and null becomes "{}".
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
  // The content that came with the tool request is replayed as received, whether text, parts or
  // null; an answer without any gets an explicit null.
  const core::Json* content = asked != nullptr ? member(*asked, "content") : nullptr;
  messages.push_back({{"role", "assistant"},
                      {"content", content != nullptr ? *content : core::Json()},
                      {"tool_calls", std::move(calls)}});
  // The id repeated here is what ties an output to its call above. The shorter list sets the
  // bound, so three calls with two outputs write two tool messages.
  for (std::size_t i = 0; i < round.calls.size() && i < round.outputs.size(); ++i)
    messages.push_back(
        {{"role", "tool"}, {"tool_call_id", round.calls[i].call_id}, {"content", round.outputs[i]}});
}

core::Json request_messages(const ModelCall& call) {
  core::Json messages = core::Json::array();
  // The order is system text, earlier turns, the user message, then tool rounds. The system text
  // becomes a leading system message whatever layout the call asks for.
  if (!call.system_text.empty()) messages.push_back({{"role", "system"}, {"content", call.system_text}});
  for (const ChatTurn& turn : call.turns) {
    if (turn.role != "user" && turn.role != "assistant") continue;
    // A turn of nothing but whitespace is dropped, so no empty message is sent for it. The current
    // user message below is written even when its text is empty.
    std::string text = core::trim(turn.text);
    if (!text.empty()) messages.push_back({{"role", turn.role}, {"content", std::move(text)}});
  }
  messages.push_back({{"role", "user"}, {"content", joined_user_text(call)}});
  // Rounds come after the user message because they are the model's work on it, and they keep
  // their order so that each request for tools precedes its outputs.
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

// The status a server answers a failure with when it does not stream: a code
// that is an error status, else a rate limit by its name, else 500.
int chat_error_status(const core::Json& error) {
  // A code of 503 is returned as it stands; 200 or a name falls through to the search below.
  // Booleans are kept from being read as numbers.
  if (const core::Json* code = member(error, "code"))
    if (const std::optional<long> number = code->is_boolean() ? std::nullopt : core::loose_integer(*code);
        number && *number >= 400 && *number <= 599)
      return static_cast<int>(*number);
  // The search ignores case and accepts the name inside a longer one, so "rate_limit_exceeded"
  // gives 429 and is then handled like a refused request.
  for (const char* key : {"code", "type"})
    if (const core::Json* name = member(error, key); name != nullptr && name->is_string())
      if (core::lower(name->get<std::string>()).find("rate_limit") != std::string::npos) return 429;
  return 500;
}

void append_text(core::Json& target, const core::Json* piece) {
  if (piece == nullptr || !piece->is_string()) return;
  // A target fresh from operator[] is null and becomes an empty string only once there is text to
  // add. Without a piece it stays null, which answer() uses to tell an absent member from a
  // present one.
  if (!target.is_string()) target = "";
  target.get_ref<std::string&>() += piece->get_ref<const std::string&>();
}

// A Chat Completions stream: chunks whose first choice carries deltas of the
// message (content, reasoning, tool calls by index), the finish reason, and
// a last chunk with the usage; "[DONE]" ends it.
class ChatStream final : public StreamAssembler {
 public:
  void take(const StreamEvent& event, const net::HttpResponse& head) override {
    // The end marker is not JSON, so it has to be caught before the event is parsed.
    if (core::trim(event.data) == "[DONE]") {
      done_ = true;
      return;
    }
    const core::Json chunk = event_json(event);
    // The HTTP status was sent before the stream began, so the failure's status is worked out from
    // the error body. The replace handler keeps dump() from throwing on invalid UTF-8 in the
    // server's message.
    if (const core::Json* error = member(chunk, "error"))
      throw stream_error(head, chat_error_status(*error),
                         chunk.dump(-1, ' ', false, core::Json::error_handler_t::replace));
    // Chunks repeat these members; the first value seen is kept.
    for (const char* key : {"id", "created", "model", "system_fingerprint"})
      if (const core::Json* value = member(chunk, key); value != nullptr && !answer_.contains(key))
        answer_[key] = *value;
    // Usage is read before the check on choices because the chunk that carries it usually has an
    // empty choices array, and the return below would lose it. Null usage on other chunks is
    // ignored.
    if (const core::Json* usage = member(chunk, "usage"); usage != nullptr && usage->is_object())
      usage_ = *usage;
    const core::Json* choices = member(chunk, "choices");
    if (choices == nullptr || !choices->is_array() || choices->empty()) return;
    const core::Json& choice = choices->front();
    // Chunks before the last normally carry null here, which must not count as finished. Reading
    // it ahead of the delta keeps the reason from a choice that has no delta.
    if (const core::Json* finish = member(choice, "finish_reason"); finish != nullptr && !finish->is_null())
      finish_ = *finish;
    const core::Json* delta = member(choice, "delta");
    if (delta == nullptr || !delta->is_object()) return;
    if (const core::Json* content = member(*delta, "content"); content != nullptr && content->is_string()) {
      append_text(message_["content"], content);
      text_ += content->get_ref<const std::string&>();
    }
    // Servers differ in which of the two names they use. Indexing creates a null entry for the
    // absent one, and answer() leaves that out.
    for (const char* key : {"reasoning_content", "reasoning"})
      append_text(message_[key], member(*delta, key));
    if (const core::Json* calls = member(*delta, "tool_calls"); calls != nullptr && calls->is_array())
      for (const core::Json& call : *calls)
        take_tool_call(call);
  }
  // Either sign is enough: a stream that gave a finish reason but closed without the end marker is
  // still whole.
  bool complete() const override { return done_ || !finish_.is_null(); }
  // The view points into text_, so the next take() may invalidate it.
  std::string_view text_so_far() const override { return text_; }
  // Moves the tool calls and the usage out of the assembler, so it is meant to be called once,
  // after the last chunk. Content is null when no text arrived, as in an answer made only of tool
  // calls.
  core::Json answer() override {
    core::Json message = {{"role", "assistant"}, {"content", message_.value("content", core::Json())}};
    for (const char* key : {"reasoning_content", "reasoning"})
      if (const core::Json* value = member(message_, key); value != nullptr && value->is_string())
        message[key] = *value;
    if (!tool_calls_.empty()) {
      message["tool_calls"] = core::Json::array();
      // Slots that no chunk filled are still null. Indexes 0 and 2 leave slot 1 empty, and the
      // answer then lists two calls.
      for (core::Json& call : tool_calls_)
        if (!call.is_null()) message["tool_calls"].push_back(std::move(call));
    }
    core::Json answer = {
        {"id", answer_.value("id", core::Json())},
        {"object", "chat.completion"},
        {"created", answer_.value("created", core::Json())},
        {"model", answer_.value("model", core::Json())},
        {"choices",
         core::Json::array({{{"index", 0}, {"message", std::move(message)}, {"finish_reason", finish_}}})}};
    if (const core::Json* fingerprint = member(answer_, "system_fingerprint"))
      answer["system_fingerprint"] = *fingerprint;
    if (!usage_.is_null()) answer["usage"] = std::move(usage_);
    return answer;
  }

 private:
  void take_tool_call(const core::Json& delta) {
    const core::Json* index = member(delta, "index");
    // A fragment without an index opens a new slot: with two calls held it becomes index 2. An
    // index that is present but not a whole number gives nothing and is refused below.
    const std::optional<long> at = index != nullptr
                                       ? core::loose_integer(*index)
                                       : std::optional<long>(static_cast<long>(tool_calls_.size()));
    // The upper bound limits the resize below, so an absurd index from the server cannot claim a
    // huge amount of memory.
    if (!at || *at < 0 || *at > 1024)
      throw net::ResponseDecodeError("streamed tool call has no usable index");
    if (tool_calls_.size() <= static_cast<std::size_t>(*at))
      tool_calls_.resize(static_cast<std::size_t>(*at) + 1);
    // Taken after the resize, which may move the elements and would leave an earlier reference
    // dangling.
    core::Json& call = tool_calls_[static_cast<std::size_t>(*at)];
    // The first fragment for a slot lays down the full shape, so a call whose name or id never
    // arrives still has those members, as null.
    if (!call.is_object())
      call = {{"id", nullptr}, {"type", "function"}, {"function", {{"name", nullptr}, {"arguments", ""}}}};
    // The id, type and name replace what was there, since they come whole; only the arguments are
    // pieced together.
    if (const core::Json* id = member(delta, "id"); id != nullptr && !id->is_null()) call["id"] = *id;
    if (const core::Json* type = member(delta, "type"); type != nullptr && type->is_string())
      call["type"] = *type;
    const core::Json* function = member(delta, "function");
    if (function == nullptr) return;
    if (const core::Json* name = member(*function, "name"); name != nullptr && name->is_string())
      call["function"]["name"] = *name;
    if (const core::Json* arguments = member(*function, "arguments");
        arguments != nullptr && arguments->is_string()) {
      // The fragments are not valid JSON on their own: {"a": followed by 1} makes {"a":1}. They
      // are therefore joined as text and left unparsed.
      append_text(call["function"]["arguments"], arguments);
      text_ += arguments->get_ref<const std::string&>();
    }
  }

  core::Json answer_ = core::Json::object();   // the chunks' identity members
  core::Json message_ = core::Json::object();  // content and reasoning so far
  // Indexed by the stream's call index; gaps hold null.
  std::vector<core::Json> tool_calls_;
  // Null until a chunk gives a reason, which is what complete() tests.
  core::Json finish_{};
  core::Json usage_{};
  // Message content and tool arguments in order of arrival, for progress reports only; answer()
  // does not use it.
  std::string text_;
  bool done_ = false;
};

// Chat Completions servers count `prompt_tokens` and `completion_tokens`
// (the cached part under `prompt_tokens_details`); a few answer with the
// Responses API's names instead, which are read where those are absent.
TokenUsage read_chat_usage(const core::Json& raw) {
  detail::UsageReader usage(raw);
  TokenUsage out{.input_tokens = usage.read("prompt_tokens"),
                 .output_tokens = usage.read("completion_tokens"),
                 .total_tokens = usage.read("total_tokens"),
                 .cached_input_tokens = usage.read_nested("prompt_tokens_details", "cached_tokens")};
  if (!out.input_tokens) out.input_tokens = usage.read("input_tokens");
  if (!out.output_tokens) out.output_tokens = usage.read("output_tokens");
  if (!out.cached_input_tokens)
    out.cached_input_tokens = usage.read_nested("input_tokens_details", "cached_tokens");
  // Summed after the fallbacks so that counts under either set of names are included: 90 in and 10
  // out give 100.
  if (!out.total_tokens && (out.input_tokens || out.output_tokens))
    out.total_tokens = out.input_tokens.value_or(0) + out.output_tokens.value_or(0);
  return usage.checked(out);
}

}  // namespace

WireRequest render_chat_completions_request(const ModelCall& call) {
  const CompatModelSlot slot = model_slot(call);
  // The setting's name travels with the request so that a later unknown-model failure can say
  // which one to change.
  const std::string setting = compat_model_setting(slot);
  const std::string model = compat_model(slot);
  if (model.empty()) throw missing_key_error(setting);

  core::Json body = {{"model", model}, {"messages", request_messages(call)}};
  if (call.max_output_tokens) body["max_tokens"] = *call.max_output_tokens;
  // Sent whenever the call has a schema; output_schema_where_needed makes no difference here.
  if (call.output_schema)
    body["response_format"] = {
        {"type", "json_schema"},
        {"json_schema",
         {{"name", call.output_schema_name}, {"strict", true}, {"schema", *call.output_schema}}}};
  if (!call.tools.empty()) body["tools"] = tool_definitions(call.tools);
  // As in the Responses format, only response-key calls reason.
  if (call.key_role == ApiKeyRole::response && call.reasoning_level != ReasoningLevel::none)
    body["reasoning_effort"] = reasoning_level_name(call.reasoning_level);
  // The shared fields are filled in first, and the assignments below then replace or clear those
  // that differ for this format.
  WireRequest request = detail::wire_request_for(call, WireFormat::chat_completions);
  request.body = std::move(body);
  request.model = model;
  request.model_setting = setting;
  request.api_key.clear();  // the server's key is a setting of its own
  // The body built above has no place for a reasoning summary or a proxy capture, so neither is
  // passed on.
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
  // The failure mapping recovers the base address by cutting this path off the end, so nothing may
  // be appended after it.
  call.request.url = base + std::string(CHAT_COMPLETIONS_PATH);
  // Without a key no Authorization header is sent at all, rather than an empty bearer value.
  if (const std::string key = compat_api_key(); !key.empty())
    call.request.headers.emplace_back("Authorization", "Bearer " + key);
  call.request.headers.emplace_back("Content-Type", "application/json");
  if (streaming_enabled()) {
    call.body["stream"] = true;
    // Servers following this format leave usage out of a stream unless asked for it.
    call.body["stream_options"] = {{"include_usage", true}};
    call.framing = StreamFraming::server_sent_events;
    // A factory rather than an instance, because a ChatStream keeps the state of one answer and
    // must start empty.
    call.new_assembler = [] { return std::make_unique<ChatStream>(); };
    call.on_progress = wire.on_progress;
    // A local server may think for minutes before its first token: silence
    // is limited only when the setting asks for it.
    call.request.idle_timeout = configured_stream_idle_timeout();
  }
  // Serialised last; done any earlier, the text sent would lack the streaming members added above.
  call.request.body = core::compact_json(call.body);
  return call;
}

std::exception_ptr map_chat_completions_failure(const WireRequest& request, const HttpCall& call,
                                                std::exception_ptr failure) {
  const std::string base = call.request.url.substr(0, call.request.url.size() - CHAT_COMPLETIONS_PATH.size());
  try {
    // Rethrowing is how the type inside an exception_ptr is found. Types not handled here end in
    // the empty catch-all and go to the general mapping below.
    std::rethrow_exception(failure);
  } catch (const net::ConnectionError&) {
    return std::make_exception_ptr(
        net::ConnectionError(fmt::format("cannot reach the model server at {}: is it running?", base)));
  } catch (const net::HttpStatusError& error) {
    if (error.status() == 429)
      return detail::map_refusal(std::move(failure), {429}, detail::rate_limit_error_from_http_error);
    // Tested before the plain 404, since servers may report an unknown model with that same status
    // and the advice differs: change the model setting, not the address.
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
  // The pointer is still intact here, because the one branch above that moves it returns at once.
  return detail::map_refusal(std::move(failure), {429}, detail::rate_limit_error_from_http_error);
}

ModelAnswer read_chat_completions_answer(core::Json raw) {
  ModelAnswer answer;
  answer.format = WireFormat::chat_completions;
  if (const core::Json* message = first_message(raw)) {
    answer.text = content_text(member(*message, "content"));
    // The first name with text wins, so a server that sends both does not get its reasoning
    // doubled.
    for (const char* key : {"reasoning_content", "reasoning"}) {
      answer.reasoning_summary = content_text(member(*message, key));
      if (!answer.reasoning_summary.empty()) break;
    }
    if (const core::Json* calls = member(*message, "tool_calls"); calls != nullptr && calls->is_array()) {
      for (const core::Json& call : *calls) {
        const core::Json* function = member(call, "function");
        const core::Json* name = function != nullptr ? member(*function, "name") : nullptr;
        // A call without a name cannot be matched to a tool, so it is dropped while the others are
        // kept.
        if (name == nullptr || !name->is_string()) continue;
        const core::Json* id = member(call, "id");
        const core::Json* arguments = member(*function, "arguments");
        // Id and arguments are kept in the form received, arguments usually as JSON text; an
        // absent one becomes null.
        answer.tool_calls.push_back({name->get<std::string>(), id != nullptr ? *id : core::Json(),
                                     arguments != nullptr ? *arguments : core::Json()});
      }
    }
  }
  const core::Json* choices = member(raw, "choices");
  // Only "length" marks an answer as cut short. Other reasons, such as "stop" or "tool_calls",
  // leave incomplete_reason unset.
  if (choices != nullptr && choices->is_array() && !choices->empty())
    if (const core::Json* finish = member(choices->front(), "finish_reason");
        finish != nullptr && finish->is_string() && *finish == "length")
      answer.incomplete_reason = "length";
  answer.usage = read_chat_usage(raw);
  detail::read_answer_identity(raw, answer);
  // Moved last, because the pointers and readers above look into raw.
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
          // Read again from the raw answer because incomplete_reason covers only "length"; this
          // way the log line also shows any other finish reason, or "None" when the member is
          // absent.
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
