// Settings of LLM access: API keys (environment first, then the application's
// .env file), proxy-server credentials, where each outside service is reached
// and which CA bundle verifies it. Variables are read at each call and the
// .env file whenever it has changed, so either takes effect at the next call.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/dotenv.hpp"
#include "llm/providers.hpp"

namespace llm {

inline constexpr std::string_view DEFAULT_OPENAI_BASE_URL = "https://api.openai.com";
inline constexpr std::string_view DEFAULT_ANTHROPIC_BASE_URL = "https://api.anthropic.com";
inline constexpr std::string_view OPENAI_RESPONSES_PATH = "/v1/responses";
inline constexpr std::string_view ANTHROPIC_MESSAGES_PATH = "/v1/messages";

// Returns the application directory: QUAVIX_APP_DIR when set and non-empty
// ("~" expanded), else the project root. Its src/.env holds the keys.
std::filesystem::path application_dir();

// Returns application_dir() / "src" / ".env".
std::filesystem::path dotenv_path();

// While one lives on a thread, the settings read there come from one reading
// of the .env file, found once: a report of several settings sees one version
// of the file and costs one stat call, not one per key. Open it around the
// building of such a report, never across a wait.
class SettingsReadScope {
 public:
  SettingsReadScope();
  ~SettingsReadScope();
  SettingsReadScope(const SettingsReadScope&) = delete;
  SettingsReadScope& operator=(const SettingsReadScope&) = delete;

  const std::filesystem::path& dotenv_file() const { return dotenv_file_; }
  // The version of .env read within the scope; nothing when no setting needed it.
  std::optional<core::DotenvVersion> dotenv_version_read() const { return file_scope_.version_read(); }

 private:
  core::DotenvReadScope file_scope_;
  std::filesystem::path dotenv_file_;
  const SettingsReadScope* outer_;
};

// Returns the variable a user should set when resolve_provider_key is empty.
std::string missing_provider_key_name(ApiKeyRole role);

// A key or setting a call cannot go without is not set.
class MissingKeyError : public std::runtime_error, public core::HasFailureKind {
 public:
  using std::runtime_error::runtime_error;
  core::FailureKind failure_kind() const noexcept override { return core::FailureKind::missing_key; }
};

// Builds the failure of a call that finds no key:
// "{name} not found in environment or .env".
MissingKeyError missing_key_error(std::string_view name);

// Resolves the provider key of `role`; throws missing_key_error with the
// setting the user must provide when there is none.
std::string require_provider_key(ApiKeyRole role);

// Returns true when calls under the provider send a provider key of ours:
// not in proxy mode, and not through Bedrock, whose calls carry the Bedrock
// token (checked by the transport itself).
bool provider_keys_needed(std::optional<LlmProvider> provider = std::nullopt);

// Returns true when the active provider has the keys it needs (always in proxy mode).
bool openai_key_available();

// Base addresses of the outside services (no trailing "/"), overridable with
// QUAVIX_OPENAI_BASE_URL, QUAVIX_ANTHROPIC_BASE_URL and QUAVIX_BEDROCK_BASE_URL.
std::string openai_base_url();
std::string anthropic_base_url();
std::string bedrock_base_url();

// Returns the provider key for `role` under the active provider.
std::string resolve_provider_key(ApiKeyRole role);

// The settings of the OpenAI-compatible provider.
inline constexpr std::string_view COMPAT_BASE_URL_SETTING = "ORVANE_COMPAT_BASE_URL";
inline constexpr std::string_view COMPAT_API_KEY_SETTING = "ORVANE_COMPAT_API_KEY";
inline constexpr std::string_view COMPAT_MODEL_SETTING = "ORVANE_COMPAT_MODEL";
inline constexpr std::string_view COMPAT_TIMEOUT_SETTING = "ORVANE_COMPAT_TIMEOUT_SECONDS";
inline constexpr std::string_view CHAT_COMPLETIONS_PATH = "/chat/completions";
// A local model on a laptop may take minutes for one editor answer.
inline constexpr std::chrono::seconds DEFAULT_COMPAT_TIMEOUT{900};

// The groups of calls that may each name their own model on a compatible server.
enum class CompatModelSlot { classifier, semantic, editor, collab, suggest };

// Returns the slot of a role: the planners and writers are editor calls, the
// operator and the collab turn are collab calls. Suggestions are picked by
// their call kind, not by role.
CompatModelSlot compat_model_slot(ModelRole role);

// Returns the slot's own setting ("ORVANE_COMPAT_MODEL_EDITOR", ...).
std::string compat_model_override_setting(CompatModelSlot slot);

// Returns the setting that names the slot's model now: its override when set,
// else ORVANE_COMPAT_MODEL.
std::string compat_model_setting(CompatModelSlot slot);

// Returns the slot's model: its override, else ORVANE_COMPAT_MODEL, else "".
std::string compat_model(CompatModelSlot slot);
std::string compat_model_for_role(ModelRole role);

// Returns ORVANE_COMPAT_BASE_URL (trailing "/" removed), or "".
std::string compat_base_url();

// Returns ORVANE_COMPAT_API_KEY, or "" (many local servers need none).
std::string compat_api_key();

// Returns ORVANE_COMPAT_TIMEOUT_SECONDS when it is a positive whole number,
// else DEFAULT_COMPAT_TIMEOUT; at most a day.
std::chrono::seconds compat_request_timeout();

// Returns "objects" or "named_tuples".
std::string editor_note_format();

inline constexpr std::string_view STREAMING_SETTING = "QUAVIX_LLM_STREAMING";
inline constexpr std::string_view CALL_TIMEOUT_SETTING = "QUAVIX_LLM_TIMEOUT_SECONDS";
inline constexpr std::string_view STREAM_IDLE_SETTING = "QUAVIX_LLM_STREAM_IDLE_SECONDS";
inline constexpr std::chrono::seconds DEFAULT_CALL_TIMEOUT{240};
// Long reasoning without a summary streams nothing until the answer starts.
inline constexpr std::chrono::seconds DEFAULT_STREAM_IDLE_TIMEOUT{120};

// Returns false when QUAVIX_LLM_STREAMING (trimmed, lower case) is "0",
// "off", "false" or "no": answers then come whole. Streaming is on otherwise.
bool streaming_enabled();

// Returns QUAVIX_LLM_TIMEOUT_SECONDS when it is a positive whole number,
// else DEFAULT_CALL_TIMEOUT; at most a day. The whole of one call to OpenAI,
// Anthropic, Bedrock or the proxy server, streamed or not.
std::chrono::seconds llm_call_timeout();

// Returns QUAVIX_LLM_STREAM_IDLE_SECONDS when it is a positive whole number,
// else DEFAULT_STREAM_IDLE_TIMEOUT; at most a day. How long a streamed answer
// may stay silent, from the request until its end.
std::chrono::seconds stream_idle_timeout();
// The same, but nothing when the setting is not a positive whole number.
std::optional<std::chrono::seconds> configured_stream_idle_timeout();

namespace detail {

// Returns the value of `name` in the .env file, or "" when the file or the
// line is missing. The file is read again only when it has changed.
std::string parse_dotenv_key(std::string_view name);

// Returns the environment variable (trimmed), else the .env value, else "".
std::string resolve_key(const char* name);

std::string resolve_classifier_key();
std::string resolve_response_key();
std::string resolve_anthropic_response_key();
std::string resolve_bedrock_token();

std::string proxy_url();  // ORVANE_PROXY_URL trimmed, trailing "/" removed
std::string beta_token();
std::string beta_install_id();
std::string app_version();
bool is_proxy_mode();

// Returns ORVANE_BEDROCK_REGION or "us-east-1".
std::string bedrock_region();

// Returns true when ORVANE_DEBUG_LLM_IO is "1" after trimming.
bool llm_debug_enabled();

}  // namespace detail

}  // namespace llm
