// Sets environment variables for one test and restores them afterwards.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "support/scoped_env.hpp"

namespace llm_testing {

using testing_support::ScopedEnv;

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
