/*
 * Answers what the model-calling code asks about its configuration: which key to send, which model
 * to name, how long to wait and which server to reach. Keys and the settings of the compatible
 * server go through detail::resolve_key, which tries the environment before .env, while proxy
 * values, service addresses, streaming and the call and idle time-outs come from the environment
 * alone. The active provider, asked for again at each call, decides which key applies. A
 * thread-local pointer to the innermost SettingsReadScope is the only state kept here; it spares
 * .env lookups from working out the file's path again.
 */
#include "llm/settings.hpp"

#include <algorithm>

#include "core/dotenv.hpp"
#include "core/env.hpp"
#include "core/paths.hpp"
#include "llm/providers.hpp"

namespace llm {
namespace {

// Removes every slash at the end, so that a path such as "/v1/messages" can be appended without
// doubling it: "host//" becomes "host", and "/" becomes "".
std::string strip_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/')
    text.pop_back();
  return text;
}

// A day: longer than any real call, and far inside the clock's range.
constexpr long MAX_COMPAT_TIMEOUT_SECONDS = 24 * 3600;

std::string base_url(const char* variable, std::string fallback) {
  std::string value = strip_trailing_slashes(core::env_trimmed(variable));
  // A variable holding nothing but slashes is empty once stripped, so it selects the fallback just
  // as an unset one does.
  return value.empty() ? strip_trailing_slashes(std::move(fallback)) : value;
}

}  // namespace

std::filesystem::path application_dir() {
  const std::string configured = core::env_trimmed("QUAVIX_APP_DIR");
  // A relative setting is resolved against the working directory at the time of the call.
  if (!configured.empty()) return std::filesystem::absolute(core::expand_user(configured));
  return core::project_root();
}

std::filesystem::path dotenv_path() {
  return application_dir() / "src" / ".env";
}

namespace {
// The innermost open scope of this thread, or null. Being thread-local, a scope never changes what
// other threads read.
thread_local const SettingsReadScope* t_settings_scope = nullptr;
}

// The path is worked out once, here, so a change of QUAVIX_APP_DIR during the scope has no effect
// on its .env lookups. The enclosing scope is remembered before this one takes its place.
SettingsReadScope::SettingsReadScope() : dotenv_file_(dotenv_path()), outer_(t_settings_scope) {
  t_settings_scope = this;
}

SettingsReadScope::~SettingsReadScope() {
  // Hands the thread back to the enclosing scope, which is right only if scopes end in the reverse
  // order of their creation, as local variables do.
  t_settings_scope = outer_;
}

std::string detail::parse_dotenv_key(std::string_view name) {
  if (const SettingsReadScope* scope = t_settings_scope)
    return core::dotenv_value(scope->dotenv_file(), name);
  return core::dotenv_value(dotenv_path(), name);
}

std::string detail::resolve_key(const char* name) {
  std::string value = core::env_trimmed(name);
  // The value is already trimmed, so a variable set to blanks counts as unset and .env is
  // consulted.
  if (!value.empty()) return value;
  return detail::parse_dotenv_key(name);
}

namespace {

// The usual OpenAI key variable: the last fallback for both OpenAI key roles.
constexpr const char* OPENAI_SHARED_KEY_NAME = "OPENAI_API_KEY";

// Resolves an OpenAI role key; the key most tools name, OPENAI_API_KEY, serves
// both roles when neither the environment nor .env holds the role's own.
std::string resolve_openai_role_key(const char* role_name) {
  // The role's own name is tried in both places before the shared one, so OPENAI_RESPONSE_KEY in
  // .env wins over OPENAI_API_KEY in the environment.
  std::string value = detail::resolve_key(role_name);
  return value.empty() ? detail::resolve_key(OPENAI_SHARED_KEY_NAME) : value;
}

}  // namespace

std::string detail::resolve_classifier_key() {
  return resolve_openai_role_key("OPENAI_CLASSIFIER_KEY");
}

std::string detail::resolve_response_key() {
  return resolve_openai_role_key("OPENAI_RESPONSE_KEY");
}

std::string detail::resolve_anthropic_response_key() {
  // The order of key_env_names is the precedence: an earlier name found only in .env beats a later
  // one set in the environment.
  for (const std::string& name : key_env_names(LlmProvider::anthropic)) {
    std::string value = detail::resolve_key(name.c_str());
    if (!value.empty()) return value;
  }
  return "";
}

std::string detail::resolve_bedrock_token() {
  return detail::resolve_key("AWS_BEARER_TOKEN_BEDROCK");
}

std::string resolve_provider_key(ApiKeyRole role) {
  // The role plays no part here: both roles share the one Anthropic key.
  if (uses_anthropic_api(resolve_provider())) return detail::resolve_anthropic_response_key();
  return role == ApiKeyRole::classifier ? detail::resolve_classifier_key() : detail::resolve_response_key();
}

// Branches exactly as resolve_provider_key does; keep the two in step, or the error will name a
// setting that the lookup does not read.
std::string missing_provider_key_name(ApiKeyRole role) {
  if (uses_anthropic_api(resolve_provider())) return "ANTHROPIC_API_KEY";
  return role == ApiKeyRole::classifier ? "OPENAI_CLASSIFIER_KEY" : "OPENAI_RESPONSE_KEY";
}

MissingKeyError missing_key_error(std::string_view name) {
  return MissingKeyError(std::string(name) + " not found in environment or .env");
}

std::string require_provider_key(ApiKeyRole role) {
  std::string key = resolve_provider_key(role);
  if (key.empty()) throw missing_key_error(missing_provider_key_name(role));
  return key;
}

bool provider_keys_needed(std::optional<LlmProvider> provider) {
  // A compatible server's key is optional: its transport reads it itself.
  return !detail::is_proxy_mode() && !uses_bedrock_transport(provider) &&
         !uses_chat_completions_api(provider);
}

bool openai_key_available() {
  // Proxy mode is tested first because it makes the provider's own settings irrelevant.
  if (detail::is_proxy_mode()) return true;
  // For a compatible server the address decides, since its key is optional.
  if (uses_chat_completions_api(resolve_provider())) return !compat_base_url().empty();
  if (uses_anthropic_api(resolve_provider())) return !detail::resolve_anthropic_response_key().empty();
  // Both roles must resolve; OPENAI_API_KEY alone satisfies both through the shared fallback.
  return !detail::resolve_classifier_key().empty() && !detail::resolve_response_key().empty();
}

CompatModelSlot compat_model_slot(ModelRole role) {
  switch (role) {
    case ModelRole::classifier:
      return CompatModelSlot::classifier;
    case ModelRole::semantic:
      return CompatModelSlot::semantic;
    case ModelRole::editor:
    case ModelRole::planner_track_chain:
    case ModelRole::planner_multi_clip:
      return CompatModelSlot::editor;
    // These roles leave the switch for the collab slot below, which also serves as the result for
    // a value outside the enumeration.
    case ModelRole::operator_agent:
    case ModelRole::cowork:
      break;
  }
  return CompatModelSlot::collab;
}

std::string compat_model_override_setting(CompatModelSlot slot) {
  switch (slot) {
    case CompatModelSlot::classifier:
      return "ORVANE_COMPAT_MODEL_CLASSIFIER";
    case CompatModelSlot::semantic:
      return "ORVANE_COMPAT_MODEL_SEMANTIC";
    case CompatModelSlot::editor:
      return "ORVANE_COMPAT_MODEL_EDITOR";
    case CompatModelSlot::collab:
      return "ORVANE_COMPAT_MODEL_COLLAB";
    case CompatModelSlot::suggest:
      break;
  }
  return "ORVANE_COMPAT_MODEL_SUGGEST";
}

// Yields a setting's name, not its value. With neither setting present it still gives the shared
// name, and compat_model then resolves that to "".
std::string compat_model_setting(CompatModelSlot slot) {
  std::string own = compat_model_override_setting(slot);
  if (!detail::resolve_key(own.c_str()).empty()) return own;
  return std::string(COMPAT_MODEL_SETTING);
}

std::string compat_model(CompatModelSlot slot) {
  return detail::resolve_key(compat_model_setting(slot).c_str());
}

std::string compat_model_for_role(ModelRole role) {
  return compat_model(compat_model_slot(role));
}

std::string compat_base_url() {
  // data() can serve as a C string here because the constant views a whole string literal; a view
  // of part of a string would not be terminated at its end.
  return strip_trailing_slashes(detail::resolve_key(COMPAT_BASE_URL_SETTING.data()));
}

std::string compat_api_key() {
  return detail::resolve_key(COMPAT_API_KEY_SETTING.data());
}

std::chrono::seconds compat_request_timeout() {
  const std::optional<unsigned long long> seconds =
      core::parse_whole_number(detail::resolve_key(COMPAT_TIMEOUT_SETTING.data()));
  if (!seconds || *seconds == 0) return DEFAULT_COMPAT_TIMEOUT;
  // The cap is applied to the unsigned number before it becomes a signed duration, so a huge value
  // cannot overflow: 100000 gives 86400 seconds, while 0 has already given the default of 900.
  return std::chrono::seconds(std::min<unsigned long long>(*seconds, MAX_COMPAT_TIMEOUT_SECONDS));
}

namespace {

// Reads the environment only, unlike compat_request_timeout, which also accepts a value from .env.
std::chrono::seconds seconds_setting(std::string_view name, std::chrono::seconds fallback) {
  const std::optional<unsigned long long> seconds =
      core::parse_whole_number(core::env_trimmed(std::string(name).c_str()));
  if (!seconds || *seconds == 0) return fallback;
  return std::chrono::seconds(std::min<unsigned long long>(*seconds, MAX_COMPAT_TIMEOUT_SECONDS));
}

}  // namespace

bool streaming_enabled() {
  const std::string value = core::normalized(core::env_trimmed(std::string(STREAMING_SETTING).c_str()));
  // Only these four words switch streaming off; an unset variable or an unknown word leaves it on.
  return value != "0" && value != "off" && value != "false" && value != "no";
}

std::chrono::seconds llm_call_timeout() {
  return seconds_setting(CALL_TIMEOUT_SETTING, DEFAULT_CALL_TIMEOUT);
}

std::chrono::seconds stream_idle_timeout() {
  return configured_stream_idle_timeout().value_or(DEFAULT_STREAM_IDLE_TIMEOUT);
}

std::optional<std::chrono::seconds> configured_stream_idle_timeout() {
  const std::chrono::seconds seconds = seconds_setting(STREAM_IDLE_SETTING, std::chrono::seconds(0));
  // Zero can only be the fallback passed above, because seconds_setting replaces a configured 0
  // with it. It therefore marks a missing or unusable setting.
  if (seconds.count() == 0) return std::nullopt;
  return seconds;
}

std::string editor_note_format() {
  // Anything but "objects", a misspelling included, selects "named_tuples".
  return core::normalized(detail::resolve_key("ORVANE_EDITOR_NOTE_FORMAT")) == "objects" ? "objects"
                                                                                         : "named_tuples";
}

std::string detail::proxy_url() {
  return strip_trailing_slashes(core::env_trimmed("ORVANE_PROXY_URL"));
}

std::string detail::beta_token() {
  return core::env_trimmed("ORVANE_BETA_TOKEN");
}

std::string detail::beta_install_id() {
  return core::env_trimmed("ORVANE_BETA_INSTALL_ID");
}

std::string detail::app_version() {
  return core::env_trimmed("ORVANE_APP_VERSION");
}

bool detail::is_proxy_mode() {
  // Both values are required; an address without a token leaves calls on the direct route to the
  // provider.
  return !detail::proxy_url().empty() && !detail::beta_token().empty();
}

std::string detail::bedrock_region() {
  std::string region = core::env_trimmed("ORVANE_BEDROCK_REGION");
  return region.empty() ? std::string(BEDROCK_REGION_DEFAULT) : region;
}

std::string openai_base_url() {
  return base_url("QUAVIX_OPENAI_BASE_URL", std::string(DEFAULT_OPENAI_BASE_URL));
}

std::string anthropic_base_url() {
  return base_url("QUAVIX_ANTHROPIC_BASE_URL", std::string(DEFAULT_ANTHROPIC_BASE_URL));
}

std::string bedrock_base_url() {
  // The region matters only in this fallback: an address set explicitly is used as it stands,
  // whatever region it names.
  return base_url("QUAVIX_BEDROCK_BASE_URL",
                  "https://bedrock-runtime." + detail::bedrock_region() + ".amazonaws.com");
}

bool detail::llm_debug_enabled() {
  // Exactly "1" is needed; "true" or "yes" leaves it off.
  return core::env_trimmed("ORVANE_DEBUG_LLM_IO") == "1";
}

}  // namespace llm
