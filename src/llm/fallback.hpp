// The one safe way for a stage to degrade when a model step fails: the
// fallback runs for any failure except a rate limit, which always reaches the
// user (their quota is spent; a default answer would hide that).
#pragma once

#include <exception>
#include <type_traits>
#include <utility>

#include "llm/errors.hpp"

namespace llm {

// Returns primary(); when it throws, rethrows a rate limit (found as
// find_rate_limit does) unchanged and otherwise returns fallback(failure),
// or fallback() when it takes no argument. Logging is the caller's: the
// fallback receives the failure for that.
template <class Primary, class Fallback>
auto fallback_unless_rate_limited(Primary&& primary, Fallback&& fallback) -> std::invoke_result_t<Primary&> {
  try {
    return primary();
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    if (const std::exception_ptr rate_limit = find_rate_limit(failure)) std::rethrow_exception(rate_limit);
    if constexpr (std::is_invocable_v<Fallback&, std::exception_ptr>)
      return fallback(failure);
    else
      return fallback();
  }
}

}  // namespace llm
