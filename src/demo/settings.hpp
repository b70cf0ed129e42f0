// The demo cache's two switches from the environment: whether it is on at
// all, and how fast replays run.
#pragma once

#include <optional>
#include <string>

namespace demo {

// Returns the master switch: true unless DEMO_CACHE_ENABLED is set to
// something other than "1". Read once, at the first call.
bool demo_cache_enabled();

// Returns the switch for a given value of DEMO_CACHE_ENABLED (nothing: unset).
bool demo_cache_enabled_for(const std::optional<std::string>& value);

// Returns the factor on every replay wait, QUAVIX_DEMO_REPLAY_TIME_SCALE (a
// non-negative number, default 1; read once).
double demo_replay_time_scale();

}  // namespace demo
