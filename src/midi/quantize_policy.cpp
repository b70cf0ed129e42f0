/*
 * Converts a quantize policy to and from its text; parsing compares against the name the other
 * function returns, so the two directions cannot drift apart.
 */
#include "midi/quantize_policy.hpp"

#include "core/env.hpp"

namespace midi {

std::string_view quantize_policy_name(QuantizePolicy policy) {
  return policy == QuantizePolicy::humanize ? "humanize" : "snap_to_grid";
}

QuantizePolicy parse_quantize_policy(std::string_view text) {
  return core::normalized(text) == quantize_policy_name(QuantizePolicy::snap_to_grid)
             ? QuantizePolicy::snap_to_grid
             : QuantizePolicy::humanize;
}

}  // namespace midi
