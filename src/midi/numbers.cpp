/*
 * Reads JSON numbers into native types and rounds them. The readers return nothing for a value
 * they can't use, so a caller can tell a wrong type from a zero, while the rounding helper that
 * yields an integer throws instead of casting out of range.
 */
#include "midi/numbers.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <stdexcept>

namespace midi {

std::optional<double> json_number(const core::Json& value) {
  if (value.is_number_integer()) {
    // Unsigned values are read as such because one above INT64_MAX would turn negative through a
    // signed read.
    return value.is_number_unsigned() ? static_cast<double>(value.get<std::uint64_t>())
                                      : static_cast<double>(value.get<std::int64_t>());
  }
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return d;
  }
  return std::nullopt;
}

std::optional<std::int64_t> json_integral(const core::Json& value) {
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // 9.2e18 lies just under 2^63, so the cast stays in range.
    if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 9.2e18) return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

std::int64_t round_half_even(double value) {
  if (!std::isfinite(value)) throw std::runtime_error("cannot convert float NaN or infinity to integer");
  if (std::fabs(value) >= 9.2e18) throw std::runtime_error("number too large");
  const double floor = std::floor(value);
  const double diff = value - floor;
  double result = floor;
  // On a tie the even neighbour wins: 2.5 stays at 2, 3.5 goes to 4 and -2.5, with floor -3, goes
  // to -2.
  if (diff > 0.5 || (diff == 0.5 && std::fmod(floor, 2.0) != 0.0)) result = floor + 1.0;
  return static_cast<std::int64_t>(result);
}

double round_decimals(double value, int decimals) {
  if (!std::isfinite(value)) return value;
  const std::string text = fmt::format("{:.{}f}", value, decimals);
  return std::strtod(text.c_str(), nullptr);
}

core::Json json_number_value(double value) {
  // Below 9e15, under 2^53, a double holds every integer exactly.
  if (std::isfinite(value) && std::floor(value) == value && std::fabs(value) < 9e15)
    return static_cast<std::int64_t>(value);
  return value;
}

}  // namespace midi
