#include "llm/settings.hpp"

#include <fstream>
#include <sstream>

#include "core/env.hpp"
#include "core/paths.hpp"
#include "llm/providers.hpp"

namespace llm {
namespace {

std::string _strip_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/')
    text.pop_back();
  return text;
}

std::string _strip_pair(std::string text, char quote) {
  while (!text.empty() && text.front() == quote)
    text.erase(0, 1);
  while (!text.empty() && text.back() == quote)
    text.pop_back();
  return text;
}

std::string _remove_all(std::string text, std::string_view needle) {
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle))
    text.erase(at, needle.size());
  return text;
}

std::string _base_url(const char* variable, std::string fallback) {
  std::string value = _strip_trailing_slashes(core::env_trimmed(variable));
  return value.empty() ? _strip_trailing_slashes(std::move(fallback)) : value;
}

}  // namespace

std::filesystem::path application_dir() {
  const std::string configured = core::env_trimmed("QUAVIX_APP_DIR");
  if (!configured.empty()) return std::filesystem::absolute(core::expand_user(configured));
  return core::project_root();
}

std::filesystem::path dotenv_path() {
  return application_dir() / "src" / ".env";
}

std::string _parse_dotenv_key(std::string_view name) {
  std::ifstream file(dotenv_path(), std::ios::binary);
  if (!file) return "";
  std::string line;
  while (std::getline(file, line)) {
    const std::string trimmed = core::trim(line);
    if (trimmed.empty() || trimmed.front() == '#') continue;
    const auto equals = trimmed.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = core::trim(_remove_all(core::trim(trimmed.substr(0, equals)), "export "));
    if (key != name) continue;
    return _strip_pair(_strip_pair(core::trim(trimmed.substr(equals + 1)), '"'), '\'');
  }
  return "";
}

std::string _resolve_key(const char* name) {
  std::string value = core::env_trimmed(name);
  if (!value.empty()) return value;
  return _parse_dotenv_key(name);
}

std::string _resolve_classifier_key() {
  return _resolve_key("OPENAI_CLASSIFIER_KEY");
}

std::string _resolve_response_key() {
  return _resolve_key("OPENAI_RESPONSE_KEY");
}

std::string _resolve_anthropic_response_key() {
  for (const std::string& name : key_env_names(LlmProvider::ANTHROPIC)) {
    std::string value = _resolve_key(name.c_str());
    if (!value.empty()) return value;
  }
  return "";
}

std::string _resolve_bedrock_token() {
  return _resolve_key("AWS_BEARER_TOKEN_BEDROCK");
}

std::string _resolve_provider_key(std::string_view key_type) {
  if (uses_anthropic_api(resolve_provider())) return _resolve_anthropic_response_key();
  return key_type == "classifier" ? _resolve_classifier_key() : _resolve_response_key();
}

std::string missing_provider_key_name(std::string_view key_type) {
  if (uses_anthropic_api(resolve_provider())) return "ANTHROPIC_API_KEY";
  return key_type == "classifier" ? "OPENAI_CLASSIFIER_KEY" : "OPENAI_RESPONSE_KEY";
}

bool openai_key_available() {
  if (_is_proxy_mode()) return true;
  if (uses_anthropic_api(resolve_provider())) return !_resolve_anthropic_response_key().empty();
  return !_resolve_classifier_key().empty() && !_resolve_response_key().empty();
}

std::string _editor_note_format() {
  return core::normalized(_resolve_key("ORVANE_EDITOR_NOTE_FORMAT")) == "objects" ? "objects"
                                                                                  : "named_tuples";
}

std::string _proxy_url() {
  return _strip_trailing_slashes(core::env_trimmed("ORVANE_PROXY_URL"));
}

std::string _beta_token() {
  return core::env_trimmed("ORVANE_BETA_TOKEN");
}

std::string _beta_install_id() {
  return core::env_trimmed("ORVANE_BETA_INSTALL_ID");
}

std::string _app_version() {
  return core::env_trimmed("ORVANE_APP_VERSION");
}

bool _is_proxy_mode() {
  return !_proxy_url().empty() && !_beta_token().empty();
}

std::string _bedrock_region() {
  std::string region = core::env_trimmed("ORVANE_BEDROCK_REGION");
  return region.empty() ? std::string(BEDROCK_REGION_DEFAULT) : region;
}

std::string openai_base_url() {
  return _base_url("QUAVIX_OPENAI_BASE_URL", std::string(DEFAULT_OPENAI_BASE_URL));
}

std::string anthropic_base_url() {
  return _base_url("QUAVIX_ANTHROPIC_BASE_URL", std::string(DEFAULT_ANTHROPIC_BASE_URL));
}

std::string bedrock_base_url() {
  return _base_url("QUAVIX_BEDROCK_BASE_URL",
                   "https://bedrock-runtime." + _bedrock_region() + ".amazonaws.com");
}

std::filesystem::path ca_bundle_path() {
  const std::string configured = core::env_trimmed("QUAVIX_CA_BUNDLE");
  if (!configured.empty()) return core::expand_user(configured);
  return core::resources_dir() / "ca-bundle" / "cacert.pem";
}

bool _llm_debug_enabled() {
  return core::env_trimmed("ORVANE_DEBUG_LLM_IO") == "1";
}

}  // namespace llm
