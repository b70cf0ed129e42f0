/*
 * Builds and sends the model calls of three APIs: OpenAI responses, directly or through a proxy;
 * chat completions on a configured compatible server; and Anthropic messages, directly or through
 * Bedrock. Each *_request_json function charges the caller's call budget, shapes body, URL and
 * headers for its route and passes them to send_model_call, which times the request, records
 * telemetry when a context is given and turns rate-limit statuses into their own error. The
 * conversation capture helpers prepare optional extra data for the proxy route, and their failures
 * are logged instead of stopping a call.
 */
#include "llm/transport.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>

#include "core/env.hpp"
#include "core/logging.hpp"
#include "core/uuid.hpp"
#include "llm/errors.hpp"
#include "llm/settings.hpp"

namespace llm {
namespace {

using Clock = std::chrono::steady_clock;

// Gives fractional milliseconds from a steady clock, so a change of the system time cannot distort
// a duration.
double elapsed_ms(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

core::Json headers_object(const net::HeaderList& headers) {
  core::Json object = core::Json::object();
  for (const auto& [name, value] : headers)
    object[name] = value;
  return object;
}

// Describes the request for the debug dump. The headers are redacted in a copy, so the request
// that is sent keeps its real values.
core::Json request_dump(const net::HttpRequest& request, const core::Json& body) {
  return {{"url", request.url},
          {"headers", headers_object(detail::redact_headers(request.headers))},
          {"body", body}};
}

struct SendResult {
  core::Json answer;
  int status = 0;
};

// Sends one model call: dumps, posts, parses, records telemetry and turns
// rate-limit answers into RateLimitError through `rate_limit`.
template <typename RateLimitBuilder>
SendResult send_model_call(const net::HttpRequest& request, const core::Json& body,
                           std::string_view transport, std::string_view call_kind,
                           std::string_view requested_model, std::string_view telemetry_provider,
                           std::string_view key_type, const LLMCallTelemetryContext* telemetry,
                           bool anthropic_statuses, RateLimitBuilder rate_limit) {
  // The placeholder is for the debug labels; telemetry still receives the empty name.
  const std::string shown_model = requested_model.empty() ? "<unknown>" : std::string(requested_model);
  debug_terminal_dump(
      fmt::format("LLM request -> {} call_kind={} model={}", transport, call_kind, shown_model),
      request_dump(request, body));
  // The clock starts after the request dump and is read before the response dump, so the recorded
  // duration leaves out the debug output.
  const auto started = Clock::now();
  try {
    net::HttpResponse raw;
    core::Json answer = net::http_send_json(request, &raw);
    const double duration = elapsed_ms(started);
    debug_terminal_dump(
        fmt::format("LLM response <- {} call_kind={} model={}", transport, call_kind, shown_model), answer);
    // Must come before the answer is moved into the result. The recorder is noexcept, which
    // matters inside this try block: an exception from it would reach the handlers below and
    // record the same call again as a failure.
    if (telemetry != nullptr)
      detail::record_llm_call_safe(telemetry_provider, key_type, requested_model, *telemetry, &answer,
                                   nullptr, raw.status, duration);
    return {std::move(answer), raw.status};
  } catch (const net::HttpStatusError& error) {
    const double duration = elapsed_ms(started);
    // Recorded before any translation, so the row describes the HTTP status error itself and not
    // the rate-limit error that may be thrown next.
    if (telemetry != nullptr)
      detail::record_llm_call_safe(telemetry_provider, key_type, requested_model, *telemetry, nullptr,
                                   std::current_exception(), error.status(), duration);
    const int status = error.status();
    // 429 counts as a rate limit for each API, 529 just for callers that set anthropic_statuses. A
    // 529 on the OpenAI route, or a 503 on any, is rethrown unchanged for the caller to inspect.
    if (status == 429 || (anthropic_statuses && status == 529)) throw rate_limit(error.response());
    throw;
  } catch (...) {
    // Covers failures that bring no HTTP status, such as a refused connection; the status column
    // stays NULL.
    const double duration = elapsed_ms(started);
    if (telemetry != nullptr)
      detail::record_llm_call_safe(telemetry_provider, key_type, requested_model, *telemetry, nullptr,
                                   std::current_exception(), std::nullopt, duration);
    throw;
  }
}

}  // namespace

OpenAICallBudget new_openai_call_budget() {
  return OpenAICallBudget{};
}

// Called before a request is built, and charges Anthropic and chat completions calls as well. With
// a max of 3, the first three calls raise used to 3 and the fourth throws. A call that fails
// afterwards is not refunded, and a null budget means no limit.
void detail::consume_openai_call_budget(OpenAICallBudget* budget) {
  if (budget == nullptr) return;
  if (budget->used >= budget->max)
    throw CallLimitError(fmt::format(
        "OpenAI call limit reached ({} per request). Request aborted before making additional API calls.",
        budget->max));
  budget->used += 1;
}

// Returns nothing outside proxy mode, the one mode whose request body carries a capture.
std::optional<ConversationCaptureState> new_conversation_capture_state(bool proxy_mode, core::Json user_text,
                                                                       core::Json targeted_clip) {
  if (!proxy_mode) return std::nullopt;
  try {
    return ConversationCaptureState{core::uuid4(), std::move(user_text), std::move(targeted_clip), false};
  } catch (...) {
    core::log_warning("conversation capture setup failed; continuing without capture: {}",
                      core::failure_message(std::current_exception()));
    return std::nullopt;
  }
}

// The first capture of an interaction carries the user text and the target clip; later ones carry
// the id and the clip count, plus the clip when include_target_clip asks for it. A null state or
// an empty id gives no capture.
std::optional<core::Json> next_conversation_capture(ConversationCaptureState* state, bool include_target_clip,
                                                    int context_clip_count) {
  if (state == nullptr || state->interaction_id.empty()) return std::nullopt;
  try {
    core::Json capture = {{"interaction_id", state->interaction_id},
                          {"context_clip_count", context_clip_count}};
    const bool clip_is_object = state->targeted_clip.is_object();
    if (include_target_clip && clip_is_object) capture["targeted_clip"] = state->targeted_clip;
    if (state->initial_sent) return capture;
    // Set when the capture is handed out, not when its request succeeds, so the next capture is a
    // short one even if this call fails.
    state->initial_sent = true;
    if (state->user_text.is_string() && !core::trim(state->user_text.get<std::string>()).empty())
      capture["user_text"] = state->user_text;
    if (clip_is_object) capture["targeted_clip"] = state->targeted_clip;
    return capture;
  } catch (...) {
    core::log_warning("conversation capture assembly failed; continuing without capture: {}",
                      core::failure_message(std::current_exception()));
    return std::nullopt;
  }
}

core::Json detail::openai_request_json(const OpenAiResponsesRequest& call) {
  const core::Json& request_body = call.body;
  const std::string_view call_kind = call_kind_label(call.call_kind);
  const std::string_view key_type = call.key_type;
  const std::optional<std::string> reasoning_summary =
      call.reasoning_summary ? std::optional<std::string>(reasoning_summary_label(*call.reasoning_summary))
                             : std::nullopt;
  const core::Json* capture = call.capture ? &*call.capture : nullptr;
  consume_openai_call_budget(call.budget);
  const std::string level = normalize_reasoning_level(call.reasoning_level);

  net::HttpRequest request;
  request.timeout = LLM_REQUEST_TIMEOUT;
  core::Json body;
  std::string requested_model;
  if (detail::is_proxy_mode()) {
    body = core::Json::object();
    if (request_body.is_object()) {
      // The proxy body leaves out these four fields. The call kind and the requested reasoning
      // level are sent in their place.
      for (const auto& [key, value] : request_body.items())
        if (key != "text" && key != "model" && key != "key_type" && key != "reasoning") body[key] = value;
    }
    body["call_kind"] = call_kind;
    // A level of "none" sends no reasoning fields, so a summary setting has no effect without a
    // level.
    if (level != "none") {
      body["requested_reasoning_level"] = level;
      if (reasoning_summary) body["requested_reasoning_summary"] = *reasoning_summary;
    }
    if (capture != nullptr) {
      // Tries the serialization on the capture alone. If its text is not valid UTF-8, the capture
      // is left out and the call goes ahead; inside the body, the same text could make the whole
      // request fail.
      try {
        (void)capture->dump();  // strict: fails on text that is not UTF-8
        body["capture"] = *capture;
      } catch (...) {
        core::log_warning("conversation capture serialization failed; continuing without capture: {}",
                          core::failure_message(std::current_exception()));
      }
    }
    // No model name is sent on this route, so telemetry and debug labels get a name made from the
    // call kind.
    requested_model = fmt::format("server-policy:{}", call_kind);
    request.url = detail::proxy_url() + "/api/proxy";
    request.headers = {{"X-Beta-Token", detail::beta_token()}, {"Content-Type", "application/json"}};
    if (const std::string version = detail::app_version(); !version.empty())
      request.headers.emplace_back("X-Orvane-App-Version", version);
    if (const std::string install = detail::beta_install_id(); !install.empty())
      request.headers.emplace_back("X-Orvane-Install-Id", install);
  } else {
    body = request_body;
    // Adds to a reasoning object the caller already put in the body, overwriting effort and, if
    // given, summary. With level "none" or another key type, the caller's object is left as it is.
    if (key_type == "response" && level != "none" && body.is_object()) {
      core::Json& reasoning = body["reasoning"];
      if (!reasoning.is_object()) reasoning = core::Json::object();
      reasoning["effort"] = level;
      if (reasoning_summary) reasoning["summary"] = *reasoning_summary;
    }
    if (body.is_object() && body.contains("model") && body["model"].is_string())
      body["model"] = rewrite_openai_model(body["model"].get<std::string>());
    // Read back after the rewrite, so telemetry and debug output show the model name that is
    // really sent.
    if (body.is_object() && body.contains("model") && body["model"].is_string())
      requested_model = body["model"].get<std::string>();
    request.url = openai_base_url() + std::string(OPENAI_RESPONSES_PATH);
    request.headers = {{"Authorization", "Bearer " + call.api_key}, {"Content-Type", "application/json"}};
  }
  // Serialized after the last change to the body, so the debug dump, which gets the same object,
  // matches what is sent.
  request.body = core::compact_json(body);
  return send_model_call(request, body, "openai", call_kind, requested_model, "openai", key_type,
                         call.telemetry,
                         /*anthropic_statuses=*/false, detail::rate_limit_error_from_http_error)
      .answer;
}

core::Json detail::chat_completions_request_json(const ChatCompletionsRequest& call) {
  const std::string base = compat_base_url();
  // Checked before the budget, so a missing setting does not use up a call.
  if (base.empty()) throw missing_key_error(COMPAT_BASE_URL_SETTING);
  consume_openai_call_budget(call.budget);
  const std::string requested_model =
      call.body.is_object() && call.body.contains("model") && call.body["model"].is_string()
          ? call.body["model"].get<std::string>()
          : std::string();

  net::HttpRequest request;
  request.timeout = compat_request_timeout();
  request.url = base + std::string(CHAT_COMPLETIONS_PATH);
  // The key is optional: without one, no Authorization header is sent.
  if (const std::string key = compat_api_key(); !key.empty())
    request.headers.emplace_back("Authorization", "Bearer " + key);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = core::compact_json(call.body);
  try {
    return send_model_call(request, call.body, "openai_compatible", call_kind_label(call.call_kind),
                           requested_model, "openai_compatible", call.key_type, call.telemetry,
                           /*anthropic_statuses=*/false, detail::rate_limit_error_from_http_error)
        .answer;
  } catch (const net::ConnectionError&) {
    // Replaces the message with one that names the configured address. The telemetry row was
    // already written or queued with the original error.
    throw net::ConnectionError(fmt::format("cannot reach the model server at {}: is it running?", base));
  } catch (const net::HttpStatusError& error) {
    // Tested before the plain 404 case, so a 404 recognised as an unknown model is reported as a
    // model problem and not as a missing route.
    if (detail::is_unknown_model_answer(error.response()))
      throw UnknownModelError(
          fmt::format("the model server at {} does not know the model {}: set {} to a "
                      "model it serves",
                      base, core::text_literal(requested_model), call.model_setting));
    if (error.status() == 404)
      throw std::runtime_error(fmt::format("the model server at {} has no {} route: {} usually ends in /v1",
                                           base, CHAT_COMPLETIONS_PATH, COMPAT_BASE_URL_SETTING));
    throw;
  }
}

// Builds the body shared by both Anthropic routes. It expects the final model name, because the
// thinking settings and the schema check depend on it.
core::Json detail::anthropic_request_body(const AnthropicMessagesRequest& call, const std::string& model) {
  const AnthropicCallOptions& options = call.options;
  const long max_tokens = call.max_tokens;
  const core::Json* prior_turns = call.prior_turns ? &*call.prior_turns : nullptr;
  const std::string level = normalize_reasoning_level(options.reasoning_level);
  core::Json messages = core::Json::array();
  // A ready message list replaces the whole conversation: neither prior_turns nor user_text is
  // added to it.
  if (options.messages) {
    messages = *options.messages;
  } else {
    if (prior_turns != nullptr && prior_turns->is_array()) {
      // Stored turns keep their words under "text", so {"role": "assistant", "text": "ok"} becomes
      // {"role": "assistant", "content": "ok"}. Entries that are not objects are skipped, and a
      // missing field is sent as null.
      for (const core::Json& turn : *prior_turns) {
        if (!turn.is_object()) continue;
        messages.push_back(
            {{"role", turn.value("role", core::Json())}, {"content", turn.value("text", core::Json())}});
      }
    }
    messages.push_back({{"role", "user"}, {"content", call.user_text}});
  }
  core::Json system = call.system_text;
  // A cache marker can be attached to a content block but not to a plain string, so the prompt
  // becomes an array with one text block.
  if (options.cache_system_prompt)
    system = core::Json::array(
        {{{"type", "text"}, {"text", call.system_text}, {"cache_control", {{"type", "ephemeral"}}}}});

  core::Json body = {
      {"model", model}, {"max_tokens", max_tokens}, {"system", system}, {"messages", messages}};
  const core::Json thinking = thinking_config(level, model, max_tokens);
  for (const auto& [key, value] : thinking.items())
    body[key] = value;

  if (options.output_schema) {
    if (!capabilities_for_model(model).supports_structured_outputs)
      throw UnknownLlmProviderError(
          fmt::format("model {} has no structured-outputs support; refusing to send a schema",
                      core::text_literal(model)));
    // Extends an output_config that the thinking settings may have added. This must stay after
    // that merge, which would otherwise replace the format set here.
    core::Json& output_config = body["output_config"];
    if (!output_config.is_object()) output_config = core::Json::object();
    output_config["format"] = {{"type", "json_schema"}, {"schema", anthropic_schema(*options.output_schema)}};
  }
  // tool_choice is sent just together with a non-empty tool list.
  if (options.tools && options.tools->is_array() && !options.tools->empty()) {
    body["tools"] = *options.tools;
    if (options.tool_choice && !options.tool_choice->is_null()) body["tool_choice"] = *options.tool_choice;
  }
  return body;
}

core::Json detail::anthropic_request_json(const AnthropicMessagesRequest& call) {
  const AnthropicCallOptions& options = call.options;
  consume_openai_call_budget(call.budget);
  // A role takes precedence over the model named in the call.
  const std::string chosen_model = options.role ? model_for_role(*options.role) : call.model;
  core::Json body = anthropic_request_body(call, chosen_model);

  net::HttpRequest request;
  request.timeout = LLM_REQUEST_TIMEOUT;
  std::string transport;
  if (uses_bedrock_transport()) {
    // Trimmed first, so a token made of blanks counts as missing.
    const std::string token = core::trim(detail::resolve_bedrock_token());
    if (token.empty())
      throw MissingBedrockCredentialError(
          "Bedrock routing is on but AWS_BEARER_TOKEN_BEDROCK is not set. Add it to the app's src/.env (or "
          "the "
          "environment), or turn off Bedrock routing in Settings.");
    // On this route the model goes into the URL and the API version into the body, the reverse of
    // the direct route. The id is translated after the body is built, so the capability checks and
    // telemetry keep the untranslated name.
    const std::string profile = bedrock_model_id(chosen_model);
    body.erase("model");
    body["anthropic_version"] = ANTHROPIC_BEDROCK_VERSION;
    transport = "bedrock";
    request.url = bedrock_base_url() + "/model/" + net::percent_encode(profile) + "/invoke";
    request.headers = {{"Authorization", "Bearer " + token},
                       {"content-type", "application/json"},
                       {"accept", "application/json"}};
  } else {
    transport = "anthropic";
    request.url = anthropic_base_url() + std::string(ANTHROPIC_MESSAGES_PATH);
    request.headers = {{"x-api-key", call.api_key},
                       {"anthropic-version", std::string(ANTHROPIC_VERSION)},
                       {"content-type", "application/json"}};
  }
  request.body = core::compact_json(body);
  // The provider is recorded as "anthropic" on both routes, which also makes extract_usage add the
  // cache counts; the transport name appears just in the debug labels.
  return send_model_call(request, body, transport, call_kind_label(options.call_kind), chosen_model,
                         "anthropic", options.key_type, call.telemetry, /*anthropic_statuses=*/true,
                         detail::rate_limit_error_from_anthropic_error)
      .answer;
}

net::HeaderList detail::redact_headers(const net::HeaderList& headers) {
  net::HeaderList out = headers;
  for (auto& [name, value] : out) {
    if (name == "Authorization") {
      const std::string trimmed = core::trim(value);
      const auto blank = trimmed.find_first_of(" \t");
      const std::string scheme = trimmed.empty() ? "Bearer" : trimmed.substr(0, blank);
      value = scheme + " <redacted>";
    } else if (name == "x-api-key" || name == "X-Beta-Token" || name == "X-Orvane-Install-Id") {
      value = "<redacted>";
    }
  }
  return out;
}

void debug_terminal_dump(std::string_view label, const core::Json& object) {
  if (!detail::llm_debug_enabled()) return;
  std::string rendering;
  try {
    // Parsing into nlohmann::json sorts the keys, which makes two dumps easy to compare. The
    // strict dump throws on text that is not UTF-8; the fallback then prints one unsorted line
    // with replacement characters.
    const nlohmann::json sorted = nlohmann::json::parse(object.dump());
    rendering = sorted.dump(2, ' ', false);
  } catch (...) {
    rendering = object.dump(-1, ' ', false, core::Json::error_handler_t::replace);
  }
  const std::string text = fmt::format("\n[orvane-debug] {}\n{}\n\n", label, rendering);
  // Written in a single call, so that dumps from several threads are less likely to mix.
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace llm
