/*
 * Answers the routing questions of an LLM call: which provider is active, which model a role gets,
 * and how a request must be shaped for that model. Where a function takes an optional provider,
 * leaving it out makes active() read the environment again, so passing a resolved provider keeps a
 * chain of decisions consistent. Constant tables drive the lookups, and names are matched exactly.
 * A Claude model name therefore has to be spelled the same in model_for_role, the capability table
 * and the Bedrock table, or the later lookup throws.
 */
#include "llm/providers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "core/env.hpp"
#include "llm/settings.hpp"

namespace llm {
namespace {

struct ProviderRow {
  LlmProvider provider;
  std::string_view name;
};
// Names must be lower case, because resolve_provider lowers the configured value before comparing
// it with them.
constexpr std::array<ProviderRow, 6> PROVIDERS = {{
    {LlmProvider::openai, "openai"},
    {LlmProvider::openai_terra, "openai-terra"},
    {LlmProvider::anthropic, "anthropic"},
    {LlmProvider::anthropic_opus, "anthropic-opus"},
    {LlmProvider::anthropic_opus_4_6, "anthropic-opus-4-6"},
    {LlmProvider::openai_compatible, "openai_compatible"},
}};

struct RoleRow {
  ModelRole role;
  std::string_view name;
  // True gives the role claude-haiku-4-5 under each Anthropic provider, the Opus ones included.
  bool haiku_tier;
};
// The size is written by hand and must match the rows. One too many would add a blank row, and
// parse_model_role would then read an empty name as classifier.
constexpr std::array<RoleRow, 7> ROLES = {{
    {ModelRole::classifier, "classifier", true},
    {ModelRole::semantic, "semantic", false},
    {ModelRole::editor, "editor", false},
    {ModelRole::planner_track_chain, "planner_track_chain", false},
    {ModelRole::planner_multi_clip, "planner_multi_clip", true},
    {ModelRole::operator_agent, "operator", false},
    {ModelRole::cowork, "cowork", false},
}};

// The values are positional and follow the field order of ModelCapabilities, so reordering that
// struct silently changes their meaning. The table is built on first use and stays in place, which
// lets capabilities_for_model return references into it.
const std::vector<ModelCapabilities>& capabilities() {
  static const std::vector<ModelCapabilities> table = {
      {"claude-sonnet-5", "adaptive", true, true, 1'000'000, 128'000, 1'024, true},
      {"claude-opus-5", "adaptive", true, true, 1'000'000, 128'000, 1'024, true},
      {"claude-opus-4-6", "adaptive", true, true, 1'000'000, 128'000, 4'096, true},
      {"claude-haiku-4-5", "budget", false, true, 200'000, 64'000, 4'096, false},
  };
  return table;
}

constexpr std::string_view FRONTIER_REASON =
    "frontier tier, not granted on this AWS account (AccessDeniedException); requires an AWS Sales grant";

struct BedrockRow {
  std::string_view model;
  std::string_view profile;  // empty: no profile, see reason
  std::string_view reason;
};
// BEDROCK_MODEL_IDS
constexpr std::array<BedrockRow, 4> BEDROCK_MODEL_IDS = {{
    {"claude-haiku-4-5", "us.anthropic.claude-haiku-4-5-20251001-v1:0", ""},
    {"claude-opus-4-6", "us.anthropic.claude-opus-4-6-v1", ""},
    {"claude-sonnet-5", "", FRONTIER_REASON},
    {"claude-opus-5", "", FRONTIER_REASON},
}};

// A given provider skips the environment, and with it the exception resolve_provider may throw.
LlmProvider active(std::optional<LlmProvider> provider) {
  return provider ? *provider : resolve_provider();
}

constexpr std::array<std::pair<ReasoningLevel, std::string_view>, 4> REASONING_LEVEL_NAMES{{
    {ReasoningLevel::none, "none"},
    {ReasoningLevel::low, "low"},
    {ReasoningLevel::medium, "medium"},
    {ReasoningLevel::high, "high"},
}};

int level_budget(ReasoningLevel level) {
  switch (level) {
    case ReasoningLevel::low:
      return 1024;
    case ReasoningLevel::medium:
      return 2048;
    case ReasoningLevel::high:
      return 4096;
    case ReasoningLevel::none:
      break;
  }
  return 0;
}

}  // namespace

std::string_view provider_name(LlmProvider provider) {
  for (const auto& row : PROVIDERS)
    if (row.provider == provider) return row.name;
  // Every enumerator has a row, so only a value from outside the enum gets here.
  return "openai";
}

std::string_view role_name(ModelRole role) {
  for (const auto& row : ROLES)
    if (row.role == role) return row.name;
  return "";
}

std::optional<ModelRole> parse_model_role(std::string_view name) {
  for (const auto& row : ROLES)
    if (row.name == name) return row.role;
  return std::nullopt;
}

std::string_view reasoning_level_name(ReasoningLevel level) {
  for (const auto& [value, name] : REASONING_LEVEL_NAMES)
    if (value == level) return name;
  return {};
}

ReasoningLevel parse_reasoning_level(std::string_view text) {
  const std::string wanted = core::normalized(text);
  for (const auto& [value, name] : REASONING_LEVEL_NAMES)
    if (name == wanted) return value;
  return ReasoningLevel::none;
}

std::string_view api_key_role_label(ApiKeyRole role) {
  return role == ApiKeyRole::classifier ? "classifier" : "response";
}

bool is_proxy_mode() {
  return detail::is_proxy_mode();
}

LlmProvider resolve_provider() {
  // Proxy mode is settled first, so the provider variables are not read and even an invalid value
  // there cannot throw.
  if (is_proxy_mode()) return LlmProvider::openai;
  std::string raw = core::env_trimmed("ORVANE_LLM_PROVIDER");
  // A variable holding only blanks counts as unset and gives way to the alias. The untouched
  // spelling stays in raw for the error message, so " Anthropic-Opus " is matched as
  // "anthropic-opus" but a bad value is quoted with its own capitals.
  if (raw.empty()) raw = core::env_trimmed("ORVANE_RESPONSE_PROVIDER");
  const std::string value = core::lower(raw);
  if (value.empty()) return LlmProvider::openai;
  for (const auto& row : PROVIDERS)
    if (row.name == value) return row.provider;
  throw UnknownLlmProviderError(
      fmt::format("ORVANE_LLM_PROVIDER must be 'openai', 'openai-terra', 'anthropic', 'anthropic-opus', "
                  "'anthropic-opus-4-6', or 'openai_compatible' (got {}). ORVANE_RESPONSE_PROVIDER is "
                  "accepted as a deprecated alias.",
                  core::text_literal(raw)));
}

bool uses_openai_api(std::optional<LlmProvider> provider) {
  const LlmProvider p = active(provider);
  return p == LlmProvider::openai || p == LlmProvider::openai_terra;
}

bool uses_anthropic_api(std::optional<LlmProvider> provider) {
  const LlmProvider p = active(provider);
  return p == LlmProvider::anthropic || p == LlmProvider::anthropic_opus ||
         p == LlmProvider::anthropic_opus_4_6;
}

bool uses_chat_completions_api(std::optional<LlmProvider> provider) {
  return active(provider) == LlmProvider::openai_compatible;
}

bool uses_bedrock_transport(std::optional<LlmProvider> provider) {
  if (!uses_anthropic_api(provider)) return false;
  // Needed when the caller names an Anthropic provider itself. Without an argument, proxy mode
  // already resolves to openai and the check above returns false.
  if (is_proxy_mode()) return false;
  return core::env_trimmed("ORVANE_ANTHROPIC_BEDROCK") == "1";
}

bool uses_compressed_composer_effort(std::optional<LlmProvider> provider) {
  // A compatible server takes the user's level as it is, "none" included.
  const LlmProvider p = active(provider);
  // openai_terra counts as compressed although it uses the OpenAI API, so this is not the opposite
  // of uses_openai_api.
  return p != LlmProvider::openai && p != LlmProvider::openai_compatible;
}

ReasoningLevel request_reasoning_level(ReasoningLevel level, std::optional<LlmProvider> provider) {
  return uses_compressed_composer_effort(provider) ? map_composer_effort_for_anthropic(level) : level;
}

// Folds four levels into three without changing their order: none, low, medium, high become low,
// medium, medium, high. The result is never none, so thinking_config does not take its early
// disabled exit for it.
ReasoningLevel map_composer_effort_for_anthropic(ReasoningLevel level) {
  switch (level) {
    case ReasoningLevel::high:
      return ReasoningLevel::high;
    case ReasoningLevel::low:
    case ReasoningLevel::medium:
      return ReasoningLevel::medium;
    case ReasoningLevel::none:
      break;
  }
  return ReasoningLevel::low;
}

std::string rewrite_openai_model(std::string_view model, std::optional<LlmProvider> provider) {
  // Only the exact name is replaced. The classifier's "gpt-5.4-mini" therefore stays as it is
  // under openai_terra, while roles that use "gpt-5.4" move to the new name.
  if (active(provider) == LlmProvider::openai_terra && model == "gpt-5.4") return "gpt-5.6-terra";
  return std::string(model);
}

std::string openai_model_for_role(ModelRole role) {
  switch (role) {
    case ModelRole::classifier:
      return std::string(DEV_OPENAI_MODEL_CLASSIFIER);
    case ModelRole::semantic:
      return std::string(DEV_OPENAI_MODEL_SEMANTIC);
    case ModelRole::cowork:
      return std::string(DEV_OPENAI_MODEL_COLLAB);
    // These roles share the model returned below. The switch has no default label, so a compiler
    // can warn when a new role is left out.
    case ModelRole::editor:
    case ModelRole::planner_track_chain:
    case ModelRole::planner_multi_clip:
    case ModelRole::operator_agent:
      break;
  }
  return std::string(DEV_OPENAI_MODEL_MIDI);
}

std::string model_for_role(ModelRole role, std::optional<LlmProvider> provider) {
  const LlmProvider p = active(provider);
  // Empty means the model is not chosen here; OpenAI calls take theirs from openai_model_for_role.
  if (uses_openai_api(p)) return "";
  if (uses_chat_completions_api(p)) return compat_model_for_role(role);
  for (const auto& row : ROLES) {
    if (row.role != role) continue;
    // The tier is checked before the provider. Under anthropic_opus the classifier still gets
    // claude-haiku-4-5, while the editor gets claude-opus-5.
    if (row.haiku_tier) return "claude-haiku-4-5";
    switch (p) {
      case LlmProvider::anthropic_opus:
        return "claude-opus-5";
      case LlmProvider::anthropic_opus_4_6:
        return "claude-opus-4-6";
      default:
        return "claude-sonnet-5";
    }
  }
  throw UnknownLlmProviderError(
      fmt::format("no Anthropic model mapped for role {}", core::text_literal(role_name(role))));
}

std::string model_for_role(std::string_view role, std::optional<LlmProvider> provider) {
  const LlmProvider p = active(provider);
  // Returns before the name is parsed, so under an OpenAI provider even an unknown role gives an
  // empty string instead of an error.
  if (uses_openai_api(p)) return "";
  const auto parsed = parse_model_role(role);
  if (!parsed)
    throw UnknownLlmProviderError(
        fmt::format("no Anthropic model mapped for role {}", core::text_literal(role)));
  return model_for_role(*parsed, p);
}

// Only the exact model name matches; a dated or prefixed id throws.
const ModelCapabilities& capabilities_for_model(std::string_view model) {
  for (const auto& record : capabilities())
    if (record.model == model) return record;
  throw UnknownLlmProviderError(fmt::format(
      "no capability record for model {}; add one before routing calls to it", core::text_literal(model)));
}

// Tells two refusals apart: a model listed without a profile reports its known reason, and a model
// not listed at all asks for a new row. Both throw the same type, so callers can catch them
// together.
std::string bedrock_model_id(std::string_view model) {
  for (const auto& row : BEDROCK_MODEL_IDS) {
    if (row.model != model) continue;
    if (!row.profile.empty()) return std::string(row.profile);
    const std::string_view reason = row.reason.empty() ? "not available on this AWS account" : row.reason;
    throw BedrockModelUnavailableError(fmt::format(
        "model {} has no Bedrock equivalent: {}. Orvane never substitutes a different model, so this call "
        "cannot proceed \u2014 turn off Bedrock routing in Settings, or request access to this model in the "
        "Bedrock console.",
        core::text_literal(model), reason));
  }
  throw BedrockModelUnavailableError(
      fmt::format("no Bedrock mapping for model {}; add one to BEDROCK_MODEL_IDS before routing Bedrock "
                  "calls to it",
                  core::text_literal(model)));
}

core::Json thinking_config(ReasoningLevel level, std::string_view model, long max_output_tokens) {
  const core::Json disabled = {{"thinking", {{"type", "disabled"}}}};
  // Comes before the capability lookup, so an unknown model throws only when reasoning is wanted.
  if (level == ReasoningLevel::none) return disabled;
  const ModelCapabilities& record = capabilities_for_model(model);
  // Adaptive models take the level as an effort name, and max_output_tokens plays no part.
  if (record.thinking_style == "adaptive") {
    return {{"thinking", {{"type", "adaptive"}, {"display", "summarized"}}},
            {"output_config", {{"effort", reasoning_level_name(level)}}}};
  }
  // The API wants the budget below the output limit and no smaller than its minimum. High with a
  // limit of 3000 gives min(4096, 2999) = 2999. Low with a limit of 1024 gives 1023, which is
  // under 1024, so thinking is disabled.
  const long budget = std::min<long>(level_budget(level), max_output_tokens - 1);
  if (budget < MIN_THINKING_BUDGET_TOKENS) return disabled;
  return {{"thinking", {{"type", "enabled"}, {"budget_tokens", budget}}}};
}

// Rewrites from the leaves up: children are converted first, then a list of types at this level is
// split into anyOf branches. Values that are neither arrays nor objects are copied unchanged.
core::Json anthropic_schema(const core::Json& schema) {
  if (schema.is_array()) {
    core::Json out = core::Json::array();
    for (const auto& item : schema)
      out.push_back(anthropic_schema(item));
    return out;
  }
  if (!schema.is_object()) return schema;
  core::Json rewritten = core::Json::object();
  for (const auto& [key, value] : schema.items())
    rewritten[key] = anthropic_schema(value);
  const auto type = rewritten.find("type");
  // A property that happens to be called "type" has an object as its value, so the array test
  // leaves a properties map alone.
  if (type == rewritten.end() || !type->is_array()) return rewritten;
  core::Json any_of = core::Json::array();
  for (const auto& name : *type) {
    core::Json alternative = {{"type", name}};
    // Each branch repeats all the sibling keys. {"type": ["string", "null"], "description": "x"}
    // becomes an anyOf of a string branch and a null branch, both with description "x", and
    // nothing else remains beside anyOf.
    for (const auto& [key, value] : rewritten.items())
      if (key != "type") alternative[key] = value;
    any_of.push_back(std::move(alternative));
  }
  return {{"anyOf", std::move(any_of)}};
}

bool cache_control_supported(std::string_view model, long prefix_tokens) {
  // The minimum itself is enough: 1024 tokens qualify for claude-opus-5 but not for
  // claude-opus-4-6, which needs 4096. A model without a record throws.
  return prefix_tokens >= capabilities_for_model(model).min_cache_prefix_tokens;
}

std::vector<std::string> key_env_names(LlmProvider provider) {
  // The provider is passed on, so these checks do not read the environment. For OpenAI only the
  // response key is named, not the classifier's.
  if (uses_anthropic_api(provider)) return {"ANTHROPIC_API_KEY", "ANTHROPIC_RESPONSE_KEY"};
  if (uses_chat_completions_api(provider)) return {std::string(COMPAT_API_KEY_SETTING)};
  return {"OPENAI_RESPONSE_KEY"};
}

}  // namespace llm
