// The provider-neutral model call: what a stage asks of a model (`ModelCall`)
// and what it gets back (`ModelAnswer`). Stages fill these values only; the
// wire formats (wire_format.hpp: openai_responses.hpp, anthropic_messages.hpp,
// openai_chat_completions.hpp) render a call as a provider's HTTP request and
// read a provider's answer back, and the client (client.hpp) picks the format
// for the provider in force.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "llm/event_stream.hpp"
#include "llm/providers.hpp"
#include "llm/telemetry.hpp"

namespace llm {

// The purpose of one call, sent to the proxy server and recorded in telemetry.
enum class LlmCallKind {
  classifier,
  semantic,
  editor,
  planner,
  operator_agent,  // "operator"
  suggest,
  suggest_message,
  cowork
};

// How much of its reasoning an OpenAI model is asked to summarise.
enum class ReasoningSummaryLevel {
  automatic,  // "auto"
  concise,
  detailed
};

// The model calls one user request may still make.
inline constexpr int OPENAI_MAX_CALLS_PER_REQUEST = 7;
struct OpenAICallBudget {
  int used = 0;
  int max = OPENAI_MAX_CALLS_PER_REQUEST;
};

// One earlier turn of the user's conversation.
struct ChatTurn {
  std::string role;  // "user" or "assistant"; the Responses format skips anything else
  std::string text;
  bool operator==(const ChatTurn&) const = default;
};

// Where the system text goes in formats that have no single system field.
enum class PromptLayout {
  // Its own field (`instructions`); in proxy mode a leading system message.
  instructions,
  // The first part of the user message.
  inline_system,
  // A system message and a user message, each one plain text.
  plain_messages
};

// A tool the model may call: a function with a strict JSON-schema parameter
// object.
struct ToolDefinition {
  std::string name;
  std::string description;
  core::Json parameters;  // the strict (Responses-style) object schema
};

// One tool call in an answer.
struct ToolCall {
  std::string name;
  core::Json call_id;    // the provider's id (null when it gave none)
  core::Json arguments;  // an object, or the raw text the model wrote
};

// One finished tool round of a chain: the answer that asked for the tools and
// the output of each call, in order.
struct ToolRound {
  core::Json answer;                 // the provider's answer, as received
  std::vector<ToolCall> calls;       // the calls that were run
  std::vector<std::string> outputs;  // one per call
};

// One model call as a stage describes it.
struct ModelCall {
  LlmCallKind kind = LlmCallKind::semantic;
  ModelRole role = ModelRole::semantic;  // picks the model under every provider
  ApiKeyRole key_role = ApiKeyRole::response;
  std::string api_key{};                  // the provider key ("" where calls send none)
  std::optional<LlmProvider> provider{};  // none: the provider in force at the call

  std::string system_text{};
  PromptLayout layout = PromptLayout::instructions;
  std::vector<ChatTurn> turns{};
  // The user message as parts; formats that take one text join them with a
  // blank line unless `user_text` is given.
  std::vector<std::string> user_parts{};
  std::optional<std::string> user_text{};
  bool cache_system_prompt = false;  // always mark the system text for caching (Messages)
  // The start of the prompt that other calls repeat word for word: the
  // system text and the first `shared_user_parts` parts of the user message.
  // Formats with a prompt cache mark its end where it reaches the model's
  // shortest cacheable prefix (estimated_prompt_tokens).
  bool cache_shared_prefix = false;
  std::size_t shared_user_parts = 0;
  // Which prompt cache a format with keyed caching routes the call to ("":
  // none); see prompt_cache_key.
  std::string cache_key{};

  std::optional<core::Json> output_schema{};  // strict JSON schema of the answer
  std::string output_schema_name = "midi_edit";
  // The answer is read leniently: formats that shape an answer without a
  // schema (Responses) leave it out; the others (Messages) send it.
  bool output_schema_where_needed = false;
  std::vector<ToolDefinition> tools{};
  std::vector<ToolRound> tool_rounds{};  // earlier rounds of a tool chain, in order

  std::optional<long> max_output_tokens{};  // sent where a format takes an optional limit
  long required_token_limit = 4000;         // where a format needs one and the above is none
  ReasoningLevel reasoning_level = ReasoningLevel::none;
  std::optional<ReasoningSummaryLevel> reasoning_summary{};
  // Formats whose reasoning takes a token budget of its own (Messages
  // thinking) run this call without it.
  bool skip_budgeted_reasoning = false;
  std::optional<std::string> previous_response_id{};  // Responses chaining

  OpenAICallBudget* budget = nullptr;                  // none: not counted
  const LLMCallTelemetryContext* telemetry = nullptr;  // none: not recorded
  std::optional<core::Json> capture{};                 // proxy conversation capture
  // Told the answer's text so far while a streamed answer arrives (never
  // when it comes whole); the answer itself is the same either way.
  StreamProgress on_progress{};
};

// The wire format an answer came in.
enum class WireFormat { openai_responses, anthropic_messages, chat_completions };

// A model's answer, read.
struct ModelAnswer {
  WireFormat format = WireFormat::openai_responses;
  std::string text{};
  std::string reasoning_summary{};
  std::optional<std::string> response_id{};        // for chaining by id
  std::optional<std::string> incomplete_reason{};  // why it stopped short
  std::vector<ToolCall> tool_calls{};
  TokenUsage usage{};                      // as the format counts it
  std::optional<std::string> model{};      // the model the answer names, when it names one
  std::optional<std::string> answer_id{};  // the answer's own id, whatever the format
  core::Json raw{};                        // the provider's answer, as received
};

// Returns the call kind's wire label ("classifier", "operator", ...).
std::string_view call_kind_label(LlmCallKind kind);

// Returns the call kind with this exact wire label, or nothing.
std::optional<LlmCallKind> parse_call_kind(std::string_view label);

// Returns the level's wire label ("auto", "concise" or "detailed").
std::string_view reasoning_summary_label(ReasoningSummaryLevel level);

// Returns a low estimate of the tokens `text` makes: one per four bytes.
// Prose runs at about four bytes a token and note JSON at about three, so a
// prefix estimated to reach a cache minimum does reach it.
long estimated_prompt_tokens(std::string_view text);

// Returns the cache key of calls of `kind` with these skills (in any order):
// "quavix-{kind}", then "-" and 16 hex digits of the skill set's hash when
// there are skills.
std::string prompt_cache_key(LlmCallKind kind, std::vector<std::string> skill_ids = {});

// Returns the call's user message as one text: `user_text` when given, else
// the non-empty parts joined with a blank line.
std::string joined_user_text(const ModelCall& call);

// Returns the line the service logs when an answer carries no text: what the
// answer held instead, in its format's terms.
std::string describe_missing_text(const ModelAnswer& answer);

namespace detail {

// Returns " (reason)" for an answer that stopped short, else "": the part of
// each format's missing-text line that says why.
std::string incomplete_suffix(const ModelAnswer& answer);

// Reads the members every format puts at the top of an answer: the model
// that answered (a non-empty text) and the answer's id (text, or other JSON
// written out).
void read_answer_identity(const core::Json& raw, ModelAnswer& answer);

// Reads whole-number counts from an answer's `usage` object. Once a present
// count is not a whole number, the answer's counts are all unknown.
class UsageReader {
 public:
  explicit UsageReader(const core::Json& raw);
  // Returns the count under `key`, or nothing when it is absent.
  std::optional<long> read(const char* key);
  // Returns the count under `key` of the object `object` inside `usage`.
  std::optional<long> read_nested(const char* object, const char* key);
  // Returns `usage` unchanged, or all-unknown counts after an unreadable one.
  TokenUsage checked(TokenUsage usage) const;

 private:
  const core::Json* usage_ = nullptr;
  bool unreadable_ = false;
};

// Reads `input_tokens`, `output_tokens` and `total_tokens`, the total summed
// from the other two when absent (the Responses and Chat Completions usage).
TokenUsage read_plain_usage(const core::Json& raw);

}  // namespace detail

}  // namespace llm
