// The quantize policy of an edit: what happens to the timing a model wrote.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace midi {

// "snap_to_grid" (the default) puts the starts and ends a model moved, and
// the notes it added, on the grid; "humanize" keeps them as written.
enum class QuantizePolicy { snap_to_grid, humanize };

// Every policy's name, the default first: the texts a request may give.
inline const std::vector<std::string> QUANTIZE_POLICIES{"snap_to_grid", "humanize"};

// Returns the policy's name: "snap_to_grid" or "humanize".
std::string_view quantize_policy_name(QuantizePolicy policy);

// Reads a policy: trimmed and lowered; any text other than "snap_to_grid"
// snaps nothing and reads as `humanize`.
QuantizePolicy parse_quantize_policy(std::string_view text);

}  // namespace midi
