// Sets environment variables for one test and restores them afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "support/scoped_env.hpp"

namespace llm_testing {

using testing_support::ScopedEnv;

// Every variable that changes how LLM access behaves.
inline constexpr const char* LLM_VARIABLES[] = {"ORVANE_LLM_PROVIDER",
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
                                                "OPENAI_API_KEY",
                                                "ANTHROPIC_API_KEY",
                                                "ANTHROPIC_RESPONSE_KEY",
                                                "AWS_BEARER_TOKEN_BEDROCK",
                                                "ORVANE_EDITOR_NOTE_FORMAT",
                                                "QUAVIX_OPENAI_BASE_URL",
                                                "QUAVIX_ANTHROPIC_BASE_URL",
                                                "QUAVIX_BEDROCK_BASE_URL",
                                                "QUAVIX_CA_BUNDLE",
                                                "QUAVIX_APP_DIR",
                                                "QUAVIX_DATA_DIR",
                                                "ORVANE_COMPAT_BASE_URL",
                                                "ORVANE_COMPAT_API_KEY",
                                                "ORVANE_COMPAT_MODEL",
                                                "ORVANE_COMPAT_MODEL_CLASSIFIER",
                                                "ORVANE_COMPAT_MODEL_SEMANTIC",
                                                "ORVANE_COMPAT_MODEL_EDITOR",
                                                "ORVANE_COMPAT_MODEL_COLLAB",
                                                "ORVANE_COMPAT_MODEL_SUGGEST",
                                                "ORVANE_COMPAT_TIMEOUT_SECONDS",
                                                "QUAVIX_LLM_STREAMING",
                                                "QUAVIX_LLM_TIMEOUT_SECONDS",
                                                "QUAVIX_LLM_STREAM_IDLE_SECONDS"};

// Every LLM variable unset in this process: a clean slate, but with answers
// that come whole, the exchange the recorded request bodies describe. Tests
// of streamed answers turn streaming back on.
inline void clear_llm_environment(ScopedEnv& env) {
  for (const char* name : LLM_VARIABLES)
    env.set(name, std::nullopt);
  env.set("QUAVIX_LLM_STREAMING", "0");
}

// The environment of a service that an end-to-end test starts against the
// loopback fake at `fake_url` ("" unsets a variable in the child): every LLM
// and DAW setting unset, the token "tk", home, scratch, application and data
// directories under `dir`, no hotkey runtime, every provider and the
// transcription service at the fake, OpenAI direct with two keys, answers
// that come whole. Entries of
// `overrides` win.
inline std::map<std::string, std::string> service_env(const std::filesystem::path& dir,
                                                      const std::string& fake_url,
                                                      std::map<std::string, std::string> overrides = {}) {
  std::map<std::string, std::string> env;
  for (const char* name : LLM_VARIABLES)
    env[name] = "";
  const std::map<std::string, std::string> base = {{"QUAVIX_API_TOKEN", "tk"},
                                                   {"QUAVIX_DATA_DIR", (dir / "data").string()},
                                                   {"QUAVIX_APP_DIR", dir.string()},
                                                   {"HOME", dir.string()},
                                                   {"TMPDIR", dir.string()},
                                                   {"QUAVIX_DISABLE_HOTKEY_RUNTIME", "1"},
                                                   {"ORVANE_BETA_TARGET_DAW", ""},
                                                   {"ORVANE_TRANSCRIBE_PROXY_URL", ""},
                                                   {"ORVANE_TRANSCRIBE_URL", fake_url},
                                                   {"QUAVIX_OPENAI_BASE_URL", fake_url},
                                                   {"QUAVIX_ANTHROPIC_BASE_URL", fake_url},
                                                   {"QUAVIX_BEDROCK_BASE_URL", fake_url},
                                                   {"OPENAI_CLASSIFIER_KEY", "sk-classifier"},
                                                   {"OPENAI_RESPONSE_KEY", "sk-response"},
                                                   {"QUAVIX_LLM_STREAMING", "0"}};
  for (const auto& [name, value] : base)
    env[name] = value;
  for (auto& [name, value] : overrides)
    env[name] = std::move(value);
  return env;
}

}  // namespace llm_testing
