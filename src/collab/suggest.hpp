// Proactive suggestions: one model call turns the front end's session digest
// into at most five edit ideas of the allowed kinds, and an optional second
// small call writes one sentence announcing them. Suggestion calls carry no
// call budget and no telemetry record; in proxy mode the calls of one request
// share one interaction id in their capture object.
//
// Every function may run on any thread; nothing here keeps state.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "llm/client.hpp"

namespace collab {

// The announcement used whenever the announcement call cannot give one.
inline constexpr std::string_view SUGGEST_FALLBACK_MESSAGE =
    "I have a few ideas worth checking. Click Suggestions to see them.";

inline constexpr std::size_t MAX_SUGGESTIONS = 5;
// How many suggestions the announcement call is told about.
inline constexpr std::size_t SUGGEST_MESSAGE_SUMMARY_COUNT = 3;
inline constexpr long SUGGEST_MAX_OUTPUT_TOKENS = 4000;
inline constexpr long SUGGEST_MESSAGE_MAX_OUTPUT_TOKENS = 100;
inline constexpr llm::ReasoningLevel SUGGEST_DEFAULT_REASONING_LEVEL = llm::ReasoningLevel::medium;

// The system prompt of the suggestions call.
extern const std::string SUGGEST_SYSTEM_PROMPT;
// The system prompt of the announcement call.
extern const std::string SUGGEST_MESSAGE_PROMPT;

// Returns a fresh random UUID in proxy mode, nothing otherwise (or when it
// cannot be made; that is logged).
std::optional<std::string> new_suggest_interaction_id();

// Asks the model for suggestions on `digest` and returns the accepted ones
// (a JSON list of 0 to MAX_SUGGESTIONS objects, as the model wrote them).
// Without an `interaction_id` a new one is made. Throws the runtime error
// "OPENAI_RESPONSE_KEY not set" or "ANTHROPIC_RESPONSE_KEY not set" when no
// key resolves, RateLimitError, and the transport's other failures.
core::Json call_suggest(llm::LlmClient& client, const core::Json& digest,
                        llm::ReasoningLevel reasoning_level = SUGGEST_DEFAULT_REASONING_LEVEL,
                        std::optional<std::string> interaction_id = std::nullopt);

// Returns one sentence announcing `suggestions` (trimmed model text, possibly
// empty), or SUGGEST_FALLBACK_MESSAGE when no key resolves or anything fails.
// Never throws.
std::string call_suggest_message(llm::LlmClient& client, const core::Json& suggestions,
                                 const std::optional<std::string>& interaction_id = std::nullopt);

namespace detail {

// Returns the items of the model's `suggestions` list that are objects with
// `kind` "pattern" or "harmony" and an `editPlan` object whose `type` is
// "midi_rewrite" or "midi_rewrite_multi", in order, at most MAX_SUGGESTIONS.
// Anything but a list gives an empty list.
core::Json accepted_suggestions(const core::Json& suggestions);

// Returns the announcement call's user text: {title, location} of the first
// SUGGEST_MESSAGE_SUMMARY_COUNT suggestions as spaced JSON.
std::string suggestion_summary(const core::Json& suggestions);

}  // namespace detail
}  // namespace collab
