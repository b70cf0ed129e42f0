// Sets environment variables for one test and restores them afterwards.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace llm_testing {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(std::initializer_list<std::pair<const std::string, std::optional<std::string>>> values) {
    for (const auto& [name, value] : values)
      set(name, value);
  }
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_) {
      if (old)
        ::setenv(name.c_str(), old->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // Sets `name` to `value`, or unsets it for nothing.
  void set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Every variable that changes how LLM access behaves, unset: a clean slate.
inline void clear_llm_environment(ScopedEnv& env) {
  for (const char* name : {"ORVANE_LLM_PROVIDER",
                           "ORVANE_RESPONSE_PROVIDER",
                           "ORVANE_ANTHROPIC_BEDROCK",
                           "ORVANE_BEDROCK_REGION",
                           "ORVANE_PROXY_URL",
                           "ORVANE_BETA_TOKEN",
                           "ORVANE_BETA_INSTALL_ID",
                           "ORVANE_APP_VERSION",
                           "ORVANE_DEBUG_LLM_IO",
                           "OPENAI_CLASSIFIER_KEY",
                           "OPENAI_RESPONSE_KEY",
                           "ANTHROPIC_API_KEY",
                           "ANTHROPIC_RESPONSE_KEY",
                           "AWS_BEARER_TOKEN_BEDROCK",
                           "ORVANE_EDITOR_NOTE_FORMAT",
                           "QUAVIX_OPENAI_BASE_URL",
                           "QUAVIX_ANTHROPIC_BASE_URL",
                           "QUAVIX_BEDROCK_BASE_URL",
                           "QUAVIX_CA_BUNDLE",
                           "QUAVIX_APP_DIR",
                           "QUAVIX_DATA_DIR"})
    env.set(name, std::nullopt);
}

}  // namespace llm_testing
