// The LLM client configuration handed to the front end: a fixed default
// outside proxy mode, and in proxy mode the proxy server's object, cached
// process-wide for its ttl_seconds and served stale while the server cannot
// be reached. Safe to call from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/json.hpp"

namespace llm {

using ConfigClock = std::chrono::steady_clock;

// The reasoning levels a user may ask for, lowest first.
inline const std::vector<std::string> REASONING_LEVELS{"none", "low", "medium", "high"};

// The proxy server has no configuration to give and none is cached (HTTP 503).
class LlmConfigUnavailableError : public core::DomainError {
 public:
  explicit LlmConfigUnavailableError(const std::string& message)
      : core::DomainError(core::ErrorKind::unavailable, message) {}
};

// Returns the configuration used outside proxy mode.
core::Json default_dev_config();

// Returns a copy of the client configuration; throws LlmConfigUnavailableError
// "LLM config unavailable: ..." when the proxy server has none to give.
core::Json get_llm_client_config();

namespace detail {

// Returns how long a fetched configuration is kept: its ttl_seconds, 900
// when absent, 0 or not a number, 0 when negative, and at most a year.
double config_ttl_seconds(const core::Json& config);

// Forgets the cached configuration (tests).
void reset_llm_client_config_cache();

// Replaces the cache's clock; an empty function restores the real one (tests).
void set_llm_client_config_clock(std::function<ConfigClock::time_point()> now);

}  // namespace detail
}  // namespace llm
