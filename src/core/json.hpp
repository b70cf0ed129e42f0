// JSON as the service writes it: ordered objects (key order is part of every
// wire format), the compact text that prompts and budgets use, the spaced text
// of event-stream frames, and Python-style literal quoting for messages.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace core {

using Json = nlohmann::ordered_json;

// Writes `value` with no blanks after "," and ":", keys in insertion order and
// every non-ASCII character as a \u escape (surrogate pairs beyond the BMP).
std::string compact_json(const Json& value);

// Writes `value` on one line with ", " and ": " separators and \u escapes:
// the body of an event-stream frame.
std::string spaced_json(const Json& value);

// Parses `text`; returns nothing when it is not valid JSON.
std::optional<Json> parse_json(std::string_view text) noexcept;

// Writes `text` as a Python literal: single quotes unless the text holds a
// single quote and no double quote; backslash and control characters escaped.
std::string py_repr(std::string_view text);

}  // namespace core
