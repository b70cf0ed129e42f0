// Number handling shared by the payload conversions: JSON values read the way
// the payload contract reads them (booleans are never numbers), rounding to
// nearest with ties to even, and the text forms of beats and one-decimal bpm.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json.hpp"

namespace midi {

// Returns the value of a JSON integer or float; nothing for anything else
// (booleans, text, null, containers) and for NaN or infinities.
std::optional<double> json_number(const core::Json& value);

// Returns a JSON integer, or a float with an integral value, as an integer.
std::optional<std::int64_t> json_integral(const core::Json& value);

// Rounds to the nearest integer, ties to even. Throws std::runtime_error when
// the value is not finite or lies beyond the 64-bit range.
std::int64_t round_half_even(double value);

// Rounds to `decimals` places exactly as decimal rounding of the binary value
// does (120.04999 -> 120.0, 0.3335 -> 0.333 or 0.334 by its true value).
double round_decimals(double value, int decimals);

// Integer-valued doubles become JSON integers; others stay floats.
core::Json json_number_value(double value);

}  // namespace midi
