/*
 * Carries one model call from a rendered HttpCall to a ModelAnswer or a mapped failure.
 * send_model_call dumps the request, starts the clock, gets raw JSON from a plain exchange or from
 * receive_streamed, and hands it to the format's reader; success and failure share one recording
 * step. A streamed body runs through a framing decoder into the assembler, which yields the same
 * kind of JSON as an unstreamed answer. The budget and capture helpers stand beside this path:
 * send_model_call calls neither, so they take effect only when the code preparing a call uses
 * them.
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

double elapsed_ms(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

core::Json headers_object(const net::HeaderList& headers) {
  core::Json object = core::Json::object();
  // A header name that occurs twice keeps its last value here, so the dump can list fewer headers
  // than are sent.
  for (const auto& [name, value] : headers)
    object[name] = value;
  return object;
}

core::Json request_dump(const net::HttpRequest& request, const core::Json& body) {
  return {{"url", request.url},
          {"headers", headers_object(detail::redact_headers(request.headers))},
          {"body", body}};
}

[[noreturn]] void throw_too_large(const net::HttpRequest& request) {
  throw net::ResponseTooLargeError(
      fmt::format("response from {} exceeds the limit of {} bytes", request.url, request.max_response_bytes));
}

// Sends a streamed call and returns the answer its events add up to (or the
// whole answer, when the server did not stream after all). The events and
// the answer together stay within the request's body limit.
core::Json receive_streamed(const HttpCall& call, net::HttpResponse* response) {
  const StreamFraming framing = *call.framing;
  std::unique_ptr<StreamAssembler> assembler = call.new_assembler();
  SseDecoder sse;
  AwsEventStreamDecoder frames;
  // Unset until the first body bytes arrive; the content type seen then decides for the whole
  // response.
  std::optional<bool> streamed;
  std::string whole;
  std::size_t received = 0;
  std::size_t reported = 0;
  // The call is const, so the body callback goes on a copy. It refers to the locals above and is
  // valid only while this function runs.
  net::HttpRequest request = call.request;
  const auto emit = [&](const net::HttpResponse& head) {
    return [&](const StreamEvent& event) {
      assembler->take(event, head);
      const std::string_view text = assembler->text_so_far();
      // An event that adds no text is not reported: if five bytes were reported and the text is
      // still five bytes long, the listener is not called again.
      if (!call.on_progress || text.size() == reported) return;
      reported = text.size();
      // A listener that throws must not end the exchange, so its failure is only logged and the
      // answer goes on being assembled.
      try {
        call.on_progress(text);
      } catch (...) {
        core::log_debug("stream progress report failed: {}", core::failure_message(std::current_exception()));
      }
    };
  };
  request.on_body = [&](const net::HttpResponse& head, std::string_view bytes) {
    received += bytes.size();
    // Checked before the bytes are kept or decoded. With a limit of 100, chunks of 60 and 40 pass,
    // and one byte more throws.
    if (received > request.max_response_bytes) throw_too_large(request);
    if (!streamed)
      streamed = core::lower(head.header("Content-Type")).starts_with(stream_content_type(framing));
    if (!*streamed) {
      whole.append(bytes);
    } else if (framing == StreamFraming::aws_event_stream) {
      frames.feed(bytes, emit(head));
    } else {
      sse.feed(bytes, emit(head));
    }
  };
  *response = net::http_send(request);
  // An empty body never sets `streamed`, so it is parsed as JSON like any unstreamed answer, even
  // for a call that asked for a stream.
  if (!streamed.value_or(false)) {
    auto parsed = core::parse_json(whole);
    if (!parsed)
      throw net::ResponseDecodeError(fmt::format("response from {} is not valid JSON", request.url));
    return std::move(*parsed);
  }
  // A stream can end without a network error and still lack its closing events. Partial text is
  // then reported as a connection failure, not returned as an answer.
  if (!assembler->complete())
    throw net::ConnectionError(fmt::format(
        "connection to {} failed: the answer stream ended before the answer was complete", request.url));
  return assembler->answer();
}

}  // namespace

OpenAICallBudget new_openai_call_budget() {
  return OpenAICallBudget{};
}

void detail::consume_openai_call_budget(OpenAICallBudget* budget) {
  if (budget == nullptr) return;
  // Tested before counting, so a refused call leaves the count alone: with a max of 3, the third
  // call raises `used` to 3 and the fourth throws with it still at 3.
  if (budget->used >= budget->max)
    throw CallLimitError(fmt::format(
        "OpenAI call limit reached ({} per request). Request aborted before making additional API calls.",
        budget->max));
  budget->used += 1;
}

std::optional<ConversationCaptureState> new_conversation_capture_state(bool proxy_mode, core::Json user_text,
                                                                       core::Json targeted_clip) {
  if (!proxy_mode) return std::nullopt;
  // Capture is optional to the request, so a failure here costs only the capture and the model
  // call can go on.
  try {
    return ConversationCaptureState{core::uuid4(), std::move(user_text), std::move(targeted_clip), false};
  } catch (...) {
    core::log_warning("conversation capture setup failed; continuing without capture: {}",
                      core::failure_message(std::current_exception()));
    return std::nullopt;
  }
}

std::optional<core::Json> next_conversation_capture(ConversationCaptureState* state, bool include_target_clip,
                                                    int context_clip_count) {
  if (state == nullptr || state->interaction_id.empty()) return std::nullopt;
  try {
    core::Json capture = {{"interaction_id", state->interaction_id},
                          {"context_clip_count", context_clip_count}};
    const bool clip_is_object = state->targeted_clip.is_object();
    if (include_target_clip && clip_is_object) capture["targeted_clip"] = state->targeted_clip;
    // Later captures end here, with the clip only if the caller asked for it. The first one goes
    // on to add the user text, unless blank or not a string, and the clip whatever
    // `include_target_clip` says.
    if (state->initial_sent) return capture;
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

ModelAnswer detail::send_model_call(const HttpCall& call, AnswerReader read,
                                    const FailureMapper& map_failure) {
  const std::string_view call_kind = call_kind_label(call.call_kind);
  const std::string shown_model = call.requested_model.empty() ? "<unknown>" : call.requested_model;
  debug_terminal_dump(
      fmt::format("LLM request -> {} call_kind={} model={}", call.route, call_kind, shown_model),
      request_dump(call.request, call.body));
  const auto record = [&](const ModelAnswer* answer, std::exception_ptr failure, std::optional<int> status,
                          double duration) {
    if (call.telemetry == nullptr) return;
    detail::record_llm_call_safe(call.telemetry_writer, {.provider = call.provider,
                                                         .key_role = call.key_role,
                                                         .requested_model = call.requested_model,
                                                         .context = *call.telemetry,
                                                         .answer = answer,
                                                         .failure = std::move(failure),
                                                         .http_status = status,
                                                         .duration_ms = duration});
  };
  const auto started = Clock::now();
  std::exception_ptr failure;
  std::optional<int> failed_status;
  try {
    net::HttpResponse response;
    core::Json raw =
        call.framing ? receive_streamed(call, &response) : net::http_send_json(call.request, &response);
    // Taken before the dump and the reader run, so a successful row's duration covers the exchange
    // alone.
    const double duration = elapsed_ms(started);
    debug_terminal_dump(
        fmt::format("LLM response <- {} call_kind={} model={}", call.route, call_kind, shown_model), raw);
    ModelAnswer answer = read(std::move(raw));
    // The last step that can matter to telemetry: recording is noexcept, so a call recorded as a
    // success does not also reach the failure row below.
    record(&answer, nullptr, response.status, duration);
    return answer;
  } catch (const net::HttpStatusError& error) {
    failure = std::current_exception();
    failed_status = error.status();
  } catch (...) {
    failure = std::current_exception();
  }
  record(nullptr, failure, failed_status, elapsed_ms(started));
  std::rethrow_exception(map_failure(failure));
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
    // Parsing into plain nlohmann::json sorts the object keys, which makes dumps of similar calls
    // easy to compare.
    const nlohmann::json sorted = nlohmann::json::parse(object.dump());
    rendering = sorted.dump(2, ' ', false);
  } catch (...) {
    // dump() throws on text that is not valid UTF-8. This second form replaces the bad bytes and
    // prints on one line in the object's own key order.
    rendering = object.dump(-1, ' ', false, core::Json::error_handler_t::replace);
  }
  const std::string text = fmt::format("\n[orvane-debug] {}\n{}\n\n", label, rendering);
  // Label and body go out in one write, which keeps them together when several threads dump at
  // once.
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace llm
