// Reading model answers: the text, reasoning summary and unfinished-answer
// reason of OpenAI Responses answers (also as the proxy server wraps them) and
// Anthropic Messages answers, and tolerant digging of one JSON object or one
// string field out of model text. Nothing here fails: unexpected shapes give
// empty text or nothing. The text functions take untrusted text of any length.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace llm {

// Returns why an answer stopped short (its incomplete reason), or nothing.
std::optional<std::string> describe_incomplete_openai_response(const core::Json& answer);

std::optional<std::string> describe_incomplete_anthropic_response(const core::Json& answer);

// Returns one JSON object found in model text, or nothing.
std::optional<core::Json> extract_json_object_from_text(std::string_view text) noexcept;

// Returns the text value of `field` in possibly broken JSON text, or nothing.
std::optional<std::string> extract_string_field_best_effort(std::string_view text,
                                                            std::string_view field) noexcept;

// Returns a text container's text: text, an object's value/text/content, or
// a list's non-blank texts joined by line feeds.
std::string coerce_response_text_value(const core::Json& value);

namespace detail {

// Returns the answer's `id` as text, or nothing.
std::optional<std::string> extract_response_id(const core::Json& answer);

// Returns the OpenAI payload the proxy server may have wrapped under
// `response` or `data`, else the answer itself ({} for a non-object).
core::Json unwrap_openai_response_payload(const core::Json& answer);

std::string extract_text_from_openai_response(const core::Json& answer);
std::string extract_reasoning_summary_from_openai_response(const core::Json& answer);

std::string extract_text_from_anthropic_response(const core::Json& answer);
std::string extract_reasoning_summary_from_anthropic_response(const core::Json& answer);

}  // namespace detail
}  // namespace llm
