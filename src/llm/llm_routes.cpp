#include "llm/llm_routes.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/env.hpp"
#include "llm/client_config.hpp"
#include "llm/providers.hpp"
#include "llm/settings.hpp"

namespace llm {

namespace {

core::Json models_by_role(LlmProvider provider) {
  core::Json models = core::Json::object();
  for (ModelRole role : HEALTH_MODEL_ROLES)
    models[std::string(role_name(role))] = model_for_role(role, provider);
  return models;
}

// The report, read within a SettingsReadScope.
core::Json build_health_report() {
  const LlmProvider provider = resolve_provider();
  const std::string name(provider_name(provider));
  core::Json models = models_by_role(provider);
  return {{"status", "ok"},
          {"openai_key_set", openai_key_available()},
          {"response_provider", name},
          {"classifier_key_set", !detail::resolve_classifier_key().empty()},
          {"response_key_set", !detail::resolve_response_key().empty()},
          {"anthropic_response_key_set", !detail::resolve_anthropic_response_key().empty()},
          {"compat_key_set", !compat_api_key().empty()},
          {"llm_provider", name},
          {"llm_models_by_role", std::move(models)}};
}

// The health answer's body, kept until a setting it read changes: each
// request compares the variables the report read with their values now and
// checks the .env version it read (or found missing): one read of the
// events on its path while nothing happened there.
class HealthBody {
 public:
  std::string get() {
    {
      std::lock_guard guard(lock_);
      if (body_ && reads_.unchanged() && (!file_ || file_->current())) return *body_;
    }
    core::EnvReads reads;
    std::optional<core::DotenvVersion> file;
    std::string body;
    {
      const core::EnvReadRecorder recorder(reads);
      const SettingsReadScope settings;
      body = http::Response::json(build_health_report()).body;
      file = settings.dotenv_version_read();
    }
    std::lock_guard guard(lock_);
    body_ = body;
    reads_ = std::move(reads);
    file_ = std::move(file);
    return body;
  }

 private:
  std::mutex lock_;
  std::optional<std::string> body_;
  core::EnvReads reads_;
  std::optional<core::DotenvVersion> file_;
};

}  // namespace

core::Json health_report() {
  const SettingsReadScope settings;
  return build_health_report();
}

core::Json llm_config_report(ClientConfigCache& cache) {
  core::Json config = cache.get();
  std::optional<LlmProvider> provider;
  try {
    provider = resolve_provider();
  } catch (const UnknownLlmProviderError&) {
    return config;  // the configuration itself says which provider is off
  }
  if (!uses_chat_completions_api(*provider)) return config;
  config["provider"] = {{"name", std::string(provider_name(*provider))},
                        {"base_url", compat_base_url()},
                        {"models_by_role", models_by_role(*provider)},
                        {"key_set", !compat_api_key().empty()}};
  return config;
}

void mount_llm_config_routes(http::Router& router, ClientConfigCache& config) {
  // The proxy fetch may take its whole 30 s time-out: never on the loop. A
  // configuration that cannot be had answers 503 through its error kind.
  router.add("GET", "/llm-config", http::TokenCheck::bearer, http::Execution::worker,
             [&config](http::RequestContext&) { return http::Response::json(llm_config_report(config)); });
}

void mount_health_routes(http::Router& router) {
  // Key availability reads the shared .env cache (the file only when it
  // changed): short enough to answer on the loop.
  router.add("GET", "/health", http::TokenCheck::none, http::Execution::loop,
             [body = std::make_shared<HealthBody>()](http::RequestContext&) {
               http::Response response;
               response.body = body->get();
               return response;
             });
}

}  // namespace llm
