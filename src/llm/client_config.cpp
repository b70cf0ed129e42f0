/*
 * Hands out the LLM client configuration: a fixed object outside proxy mode, otherwise the proxy
 * server's, fetched on demand. get() checks the kept copy under the lock, fetches with the lock
 * released, then takes it again to store the object with its expiry time. A fetch that throws
 * falls back to the last stored copy, however old.
 */
#include "llm/client_config.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include "llm/settings.hpp"
#include "net/http_client.hpp"

namespace llm {
namespace {

constexpr double DEFAULT_TTL_SECONDS = 900;
// A year: far longer than any session, and short enough that the expiry time
// stays well inside the clock's range.
constexpr double MAX_TTL_SECONDS = 365.0 * 24 * 3600;
constexpr std::chrono::seconds FETCH_TIMEOUT{30};

core::Json fetch_config() {
  net::HttpRequest request;
  request.method = "GET";
  request.url = detail::proxy_url() + "/api/v1/llm-config";
  request.timeout = FETCH_TIMEOUT;
  request.headers = {{"X-Beta-Token", detail::beta_token()}};
  if (const std::string version = detail::app_version(); !version.empty())
    request.headers.emplace_back("X-Orvane-App-Version", version);
  if (const std::string install = detail::beta_install_id(); !install.empty())
    request.headers.emplace_back("X-Orvane-Install-Id", install);
  return net::http_send_json(request);
}

}  // namespace

// Text such as "60" is not a number and gives 900; 1e12 is cut to 31,536,000. NaN is caught before
// the clamp, which would let it through into the duration conversion.
double detail::config_ttl_seconds(const core::Json& config) {
  const auto ttl = config.find("ttl_seconds");
  if (ttl == config.end() || !ttl->is_number()) return DEFAULT_TTL_SECONDS;
  const double seconds = ttl->get<double>();
  if (seconds == 0 || std::isnan(seconds)) return DEFAULT_TTL_SECONDS;
  return std::clamp(seconds, 0.0, MAX_TTL_SECONDS);  // a negative value expires at once
}

core::Json default_dev_config() {
  return {{"version", 1},
          {"ttl_seconds", 900},
          {"reasoning",
           {{"default", "low"},
            {"allowed", REASONING_LEVELS},
            {"user_selectable_by_call_kind", {{"editor", true}, {"semantic", true}}}}},
          {"features", {{"planner", true}, {"suggestions", true}}}};
}

ClientConfigCache::ClientConfigCache(std::function<ConfigClock::time_point()> now)
    : now_(now ? std::move(now) : [] { return ConfigClock::now(); }) {}

core::Json ClientConfigCache::get() {
  if (!detail::is_proxy_mode()) return default_dev_config();
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (config_ && now_() < expires_at_) return *config_;
  }
  core::Json fetched;
  try {
    fetched = fetch_config();  // outside the lock: the fetch may take its whole time-out
  } catch (const std::exception& error) {
    // Another thread may have stored a copy while this fetch was failing, so config_ is looked at
    // afresh. The expiry time is left alone, so a later call tries the server again once it has
    // passed.
    std::lock_guard<std::mutex> guard(lock_);
    if (config_) return *config_;
    throw LlmConfigUnavailableError(std::string("LLM config unavailable: ") + error.what());
  }
  if (!fetched.is_object()) throw LlmConfigUnavailableError("LLM config unavailable: invalid response shape");
  const auto ttl = std::chrono::duration_cast<ConfigClock::duration>(
      std::chrono::duration<double>(detail::config_ttl_seconds(fetched)));
  // The lifetime runs from here, not from the start of the fetch. Both fields change under one
  // lock, so no reader pairs a new object with an old expiry.
  std::lock_guard<std::mutex> guard(lock_);
  config_ = fetched;
  expires_at_ = now_() + ttl;
  return fetched;
}

}  // namespace llm
