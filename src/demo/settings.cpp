/*
 * Reads two environment variables, each at the first call that asks for it, and keeps the parsed
 * value in a function-local static, so a later change to the environment has no effect on a
 * running process.
 */
#include "demo/settings.hpp"

#include <cmath>
#include <cstdlib>

#include "core/env.hpp"
#include "core/json.hpp"
#include "core/logging.hpp"

namespace demo {

bool demo_cache_enabled_for(const std::optional<std::string>& value) {
  return !value || *value == "1";
}

bool demo_cache_enabled() {
  static const bool enabled = demo_cache_enabled_for(core::get_env("DEMO_CACHE_ENABLED"));
  return enabled;
}

double demo_replay_time_scale() {
  static const double scale = [] {
    const std::string text = core::env_trimmed("QUAVIX_DEMO_REPLAY_TIME_SCALE");
    if (text.empty()) return 1.0;
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // Text left after the number, as in "0.5s", is refused along with infinities, NaN and negative
    // values.
    if (end != text.c_str() + text.size() || !std::isfinite(value) || value < 0) {
      core::log_warning("QUAVIX_DEMO_REPLAY_TIME_SCALE must be a non-negative number, got {}; using 1",
                        core::text_literal(text));
      return 1.0;
    }
    return value;
  }();
  return scale;
}

}  // namespace demo
