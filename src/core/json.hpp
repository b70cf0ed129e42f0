// JSON as the service writes it: ordered objects (key order is part of every
// wire format), the compact text that prompts and budgets use, the spaced text
// of event-stream frames, and Python-style literal quoting for messages.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace core {

using Json = nlohmann::ordered_json;

// The deepest nesting of objects and arrays that parse_json accepts. Copying,
// comparing and writing a value recurse once per level, so untrusted text is
// held to a depth that every thread's stack takes with room to spare.
inline constexpr std::size_t MAX_JSON_DEPTH = 128;

// Writes `value` with no blanks after "," and ":", keys in insertion order and
// every non-ASCII character as a \u escape (surrogate pairs beyond the BMP).
// Both writers walk the value with a stack of their own, so any depth is safe.
std::string compact_json(const Json& value);

// Writes `value` on one line with ", " and ": " separators and \u escapes:
// the body of an event-stream frame.
std::string spaced_json(const Json& value);

// Parses `text`; returns nothing when it is not valid JSON or nests deeper
// than MAX_JSON_DEPTH.
std::optional<Json> parse_json(std::string_view text) noexcept;

// Returns the byte offset of the first "{" or "[" (outside strings) that opens
// a level deeper than `max_depth`, or nothing when the text stays within it.
// Scans the bytes only: the text need not be valid JSON.
std::optional<std::size_t> excess_nesting_offset(std::string_view text,
                                                 std::size_t max_depth = MAX_JSON_DEPTH) noexcept;

// Returns the member `name` of `object` when it is a string; nothing when
// `object` is no object or the member is absent, null or of another type.
std::optional<std::string> string_member(const Json& object, std::string_view name);

// Returns the member `name` of `object`; null when `object` is no object or
// the member is absent or JSON null.
const Json* present_member(const Json& object, std::string_view name);

// Reads a whole number loosely: an integer, a finite float truncated toward
// zero, or text that is a decimal integer from end to end (std::stol rules);
// nothing for anything else.
std::optional<long> loose_integer(const Json& value);

// Returns `text` with every control character escaped: "\\n", "\\r", "\\t",
// and "\\xNN" for the others (DEL included). Other bytes pass unchanged.
std::string escape_control_characters(std::string_view text);

// Writes `text` as a Python literal: single quotes unless the text holds a
// single quote and no double quote; backslash and control characters escaped.
std::string text_literal(std::string_view text);

// Writes `value` as a Python literal (None, True, 'text', 1.0, [..], {..}):
// the text form that messages and prompts quote values in.
std::string value_literal(const Json& value);

// Writes the keys of an object as a Python list literal ("[]" for anything else).
std::string keys_literal(const Json& value);

}  // namespace core
