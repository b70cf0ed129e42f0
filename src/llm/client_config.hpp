// The LLM client configuration handed to the front end: a fixed default
// outside proxy mode, and in proxy mode the proxy server's object, kept by
// a ClientConfigCache for its ttl_seconds and served stale while the server
// cannot be reached.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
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

// The proxy server's client configuration, kept for its ttl_seconds and
// served stale while the server cannot be reached. The service owns one
// (app::Services); every caller that needs the configuration borrows it.
// Safe to use from any thread; the fetch runs outside the lock.
class ClientConfigCache {
 public:
  // `now` replaces the cache's clock (tests); empty: the steady clock.
  explicit ClientConfigCache(std::function<ConfigClock::time_point()> now = nullptr);
  ClientConfigCache(const ClientConfigCache&) = delete;
  ClientConfigCache& operator=(const ClientConfigCache&) = delete;

  // Returns a copy of the client configuration (the default outside proxy
  // mode); throws LlmConfigUnavailableError "LLM config unavailable: ..."
  // when the proxy server has none to give and none is kept.
  core::Json get();

 private:
  std::function<ConfigClock::time_point()> now_;
  std::mutex lock_;
  std::optional<core::Json> config_;
  ConfigClock::time_point expires_at_{};
};

namespace detail {

// Returns how long a fetched configuration is kept: its ttl_seconds, 900
// when absent, 0 or not a number, 0 when negative, and at most a year.
double config_ttl_seconds(const core::Json& config);

}  // namespace detail
}  // namespace llm
