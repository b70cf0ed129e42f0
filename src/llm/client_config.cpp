#include "llm/client_config.hpp"

#include <chrono>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "llm/http_client.hpp"
#include "llm/settings.hpp"

namespace llm {
namespace {

using Clock = std::chrono::steady_clock;

constexpr double _DEFAULT_TTL_SECONDS = 900;
constexpr std::chrono::seconds _FETCH_TIMEOUT{30};

struct _Cache {
  std::mutex lock;
  std::optional<core::Json> config;
  Clock::time_point expires_at;
};

_Cache& _cache() {
  static _Cache cache;
  return cache;
}

double _ttl_seconds(const core::Json& config) {
  const auto ttl = config.find("ttl_seconds");
  if (ttl == config.end() || !ttl->is_number() || ttl->get<double>() == 0) return _DEFAULT_TTL_SECONDS;
  return ttl->get<double>();
}

core::Json _fetch() {
  HttpRequest request;
  request.method = "GET";
  request.url = _proxy_url() + "/api/v1/llm-config";
  request.timeout = _FETCH_TIMEOUT;
  request.headers = {{"X-Beta-Token", _beta_token()}};
  if (const std::string version = _app_version(); !version.empty())
    request.headers.emplace_back("X-Orvane-App-Version", version);
  if (const std::string install = _beta_install_id(); !install.empty())
    request.headers.emplace_back("X-Orvane-Install-Id", install);
  return http_send_json(request);
}

}  // namespace

core::Json default_dev_config() {
  return {{"version", 1},
          {"ttl_seconds", 900},
          {"reasoning",
           {{"default", "low"},
            {"allowed", {"none", "low", "medium", "high"}},
            {"user_selectable_by_call_kind", {{"editor", true}, {"semantic", true}}}}},
          {"features", {{"planner", true}, {"suggestions", true}}}};
}

core::Json get_llm_client_config() {
  if (!_is_proxy_mode()) return default_dev_config();
  _Cache& cache = _cache();
  {
    std::lock_guard<std::mutex> guard(cache.lock);
    if (cache.config && Clock::now() < cache.expires_at) return *cache.config;
  }
  core::Json fetched;
  try {
    fetched = _fetch();  // outside the lock: the fetch may take its whole time-out
  } catch (const std::exception& error) {
    std::lock_guard<std::mutex> guard(cache.lock);
    if (cache.config) return *cache.config;
    throw std::runtime_error(std::string("LLM config unavailable: ") + error.what());
  }
  if (!fetched.is_object()) throw std::runtime_error("LLM config unavailable: invalid response shape");
  const auto ttl =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(_ttl_seconds(fetched)));
  std::lock_guard<std::mutex> guard(cache.lock);
  cache.config = fetched;
  cache.expires_at = Clock::now() + ttl;
  return fetched;
}

void _reset_llm_client_config_cache() {
  _Cache& cache = _cache();
  std::lock_guard<std::mutex> guard(cache.lock);
  cache.config.reset();
}

}  // namespace llm
