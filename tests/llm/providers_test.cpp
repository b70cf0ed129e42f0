/*
 * Pins how environment settings select a provider and what follows from that choice: the model for
 * a role, thinking settings, model limits, Bedrock ids, schema rewriting and key names. Most tests
 * walk a table of rows and name the current row in the failure trace. Tests that depend on
 * settings clear the LLM variables first, because the functions read the process environment and a
 * developer's own settings would otherwise change the result. Error messages and JSON are compared
 * as exact text, so wording and key order are part of what is checked.
 */
#include "llm/providers.hpp"

#include <gtest/gtest.h>

#include "llm/client_config.hpp"
#include "llm/scoped_env.hpp"
#include "support/closed_port.hpp"

namespace llm {
namespace {

using llm_testing::ScopedEnv;

// The rows fix the precedence: proxy mode first, then the new variable, then the legacy one, then
// openai. An empty optional unsets a variable, while a string of spaces sets it and must still
// count as absent.
TEST(ResolveProvider, TableOfSettings) {
  struct Row {
    const char* name;
    std::optional<std::string> provider;
    std::optional<std::string> legacy;
    std::optional<std::string> proxy_url;
    std::optional<std::string> beta_token;
    std::string expected;
  };
  // Names are trimmed and lowered, so "  Anthropic-Opus " gives "anthropic-opus". Proxy mode needs
  // both a URL and a token: "/" is no usable URL and "  " is a blank token, so both of those rows
  // keep anthropic.
  const Row rows[] = {
      {"unset is openai", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "openai"},
      {"padded upper case", "  Anthropic-Opus ", std::nullopt, std::nullopt, std::nullopt, "anthropic-opus"},
      {"legacy name", std::nullopt, "openai-terra", std::nullopt, std::nullopt, "openai-terra"},
      {"new name wins", "anthropic", "openai-terra", std::nullopt, std::nullopt, "anthropic"},
      {"blank new name falls back", "   ", "anthropic-opus-4-6", std::nullopt, std::nullopt,
       "anthropic-opus-4-6"},
      {"proxy mode forces openai", "anthropic", std::nullopt, "https://proxy.example/", "beta", "openai"},
      {"proxy url of only a slash is off", "anthropic", std::nullopt, "/", "beta", "anthropic"},
      {"proxy without token is off", "anthropic", std::nullopt, "https://proxy.example", "  ", "anthropic"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Created inside the loop so that each row's settings are restored before the next row starts.
    ScopedEnv env;
    llm_testing::clear_llm_environment(env);
    env.set("ORVANE_LLM_PROVIDER", row.provider);
    env.set("ORVANE_RESPONSE_PROVIDER", row.legacy);
    env.set("ORVANE_PROXY_URL", row.proxy_url);
    env.set("ORVANE_BETA_TOKEN", row.beta_token);
    EXPECT_EQ(provider_name(resolve_provider()), row.expected);
  }
}

// The message quotes the value trimmed but in its original case: " Gemini " appears as 'Gemini',
// not 'gemini'.
TEST(ResolveProvider, UnknownValueNamesItInQuotes) {
  ScopedEnv env;
  llm_testing::clear_llm_environment(env);
  env.set("ORVANE_LLM_PROVIDER", " Gemini ");
  try {
    resolve_provider();
    // Reached when nothing is thrown; without it the test would pass without checking any message.
    FAIL() << "expected UnknownLlmProviderError";
  } catch (const UnknownLlmProviderError& error) {
    EXPECT_STREQ(error.what(),
                 "ORVANE_LLM_PROVIDER must be 'openai', 'openai-terra', 'anthropic', 'anthropic-opus', "
                 "'anthropic-opus-4-6', or 'openai_compatible' (got 'Gemini'). ORVANE_RESPONSE_PROVIDER is "
                 "accepted as a deprecated alias.");
  }
}

TEST(ProxyMode, OverridesAnthropicAndBedrock) {
  ScopedEnv env;
  llm_testing::clear_llm_environment(env);
  env.set("ORVANE_LLM_PROVIDER", "anthropic");
  env.set("ORVANE_ANTHROPIC_BEDROCK", "1");
  // Establishes that Bedrock is on before the proxy is set, so the later false result can be put
  // down to the proxy.
  EXPECT_TRUE(uses_bedrock_transport());
  env.set("ORVANE_PROXY_URL", testing_support::closed_port_url());
  env.set("ORVANE_BETA_TOKEN", "beta");
  EXPECT_TRUE(is_proxy_mode());
  EXPECT_FALSE(uses_bedrock_transport());
  // Proxy mode resolves the provider to openai, which has no entry in the Anthropic model tables,
  // so the name is empty although the variable still says anthropic.
  EXPECT_EQ(model_for_role(ModelRole::editor), "");
}

// The flag is trimmed and then compared with "1", so " 1 " turns Bedrock on but "true" does not.
// The provider is passed in, so the cleared provider variable plays no part.
TEST(BedrockTransport, OnlyExactlyOneUnderAnthropic) {
  struct Row {
    const char* name;
    LlmProvider provider;
    const char* flag;
    bool expected;
  };
  const Row rows[] = {
      {"anthropic with 1", LlmProvider::anthropic, " 1 ", true},
      {"anthropic with true", LlmProvider::anthropic, "true", false},
      {"opus with 1", LlmProvider::anthropic_opus, "1", true},
      {"openai ignores it", LlmProvider::openai, "1", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedEnv env;
    llm_testing::clear_llm_environment(env);
    env.set("ORVANE_ANTHROPIC_BEDROCK", row.flag);
    EXPECT_EQ(uses_bedrock_transport(row.provider), row.expected);
  }
}

TEST(ModelForRole, TablesOfTheAnthropicProviders) {
  struct Row {
    LlmProvider provider;
    ModelRole role;
    const char* expected;
  };
  // The opus providers still use the haiku model for some roles, so a provider's name does not
  // settle the model for every role. The OpenAI providers give an empty string rather than an
  // error.
  const Row rows[] = {
      {LlmProvider::anthropic, ModelRole::classifier, "claude-haiku-4-5"},
      {LlmProvider::anthropic, ModelRole::semantic, "claude-sonnet-5"},
      {LlmProvider::anthropic_opus, ModelRole::cowork, "claude-opus-5"},
      {LlmProvider::anthropic_opus, ModelRole::planner_multi_clip, "claude-haiku-4-5"},
      {LlmProvider::anthropic_opus_4_6, ModelRole::classifier, "claude-haiku-4-5"},
      {LlmProvider::anthropic_opus_4_6, ModelRole::editor, "claude-opus-4-6"},
      {LlmProvider::openai, ModelRole::editor, ""},
      {LlmProvider::openai_terra, ModelRole::classifier, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(provider_name(row.provider)) + " " + std::string(role_name(row.role)));
    EXPECT_EQ(model_for_role(row.role, row.provider), row.expected);
  }
  // The overload taking a role name can receive text outside the enum; it must throw rather than
  // fall back to some default model.
  try {
    model_for_role(std::string_view("composer"), LlmProvider::anthropic);
    FAIL();
  } catch (const UnknownLlmProviderError& error) {
    EXPECT_STREQ(error.what(), "no Anthropic model mapped for role 'composer'");
  }
}

// The match is on the whole name. "gpt-5.4-mini" starts with "gpt-5.4", so a prefix match would
// rename it by mistake.
TEST(ModelRewrite, TerraRenamesOnlyTheFullModel) {
  EXPECT_EQ(rewrite_openai_model("gpt-5.4", LlmProvider::openai_terra), "gpt-5.6-terra");
  EXPECT_EQ(rewrite_openai_model("gpt-5.4-mini", LlmProvider::openai_terra), "gpt-5.4-mini");
  EXPECT_EQ(rewrite_openai_model("gpt-5.4", LlmProvider::openai), "gpt-5.4");
}

TEST(ReasoningLevels, ReadTrimmedAndLoweredAnythingElseIsNone) {
  struct Row {
    const char* text;
    ReasoningLevel level;
  };
  // Trimming touches the ends alone: " Medium " is read as medium, while the inner space in "hi
  // gh" makes it unknown and therefore none.
  const Row rows[] = {{"none", ReasoningLevel::none},       {"low", ReasoningLevel::low},
                      {" Medium ", ReasoningLevel::medium}, {"HIGH", ReasoningLevel::high},
                      {"", ReasoningLevel::none},           {"max", ReasoningLevel::none},
                      {"hi gh", ReasoningLevel::none}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(parse_reasoning_level(row.text), row.level);
  }
  // Name and parser must be inverses, so a level written out as text reads back unchanged.
  for (const ReasoningLevel level :
       {ReasoningLevel::none, ReasoningLevel::low, ReasoningLevel::medium, ReasoningLevel::high}) {
    SCOPED_TRACE(reasoning_level_name(level));
    EXPECT_EQ(parse_reasoning_level(reasoning_level_name(level)), level);
  }
  // Every level a request model accepts reads as the level of that name.
  for (const std::string& text : REASONING_LEVELS)
    EXPECT_EQ(reasoning_level_name(parse_reasoning_level(text)), text);
}

TEST(ComposerEffort, MapsLevels) {
  // Four levels are squeezed into three: none becomes low, low and medium both become medium, and
  // high stays high. "bogus" is parsed as none first and so ends as low.
  const std::pair<const char*, const char*> rows[] = {
      {"none", "low"}, {"bogus", "low"}, {" LOW ", "medium"}, {"medium", "medium"}, {"High", "high"}};
  for (const auto& [level, expected] : rows) {
    SCOPED_TRACE(level);
    EXPECT_EQ(reasoning_level_name(map_composer_effort_for_anthropic(parse_reasoning_level(level))),
              expected);
  }
  // The mapping is meant for certain providers; plain openai is not among them.
  EXPECT_TRUE(uses_compressed_composer_effort(LlmProvider::openai_terra));
  EXPECT_TRUE(uses_compressed_composer_effort(LlmProvider::anthropic_opus_4_6));
  EXPECT_FALSE(uses_compressed_composer_effort(LlmProvider::openai));
}

TEST(ThinkingConfig, Table) {
  struct Row {
    const char* name;
    const char* level;
    const char* model;
    long max_output;
    const char* expected;
  };
  // Budget-style models need a budget below the output limit: high with 4,000 output tokens is
  // capped at 3,999. With 1,024 the cap would be 1,023, under the minimum of 1,024, so thinking is
  // disabled instead. Adaptive models get an effort and no budget. The "no-such-model" rows pass
  // because level none returns before the model is looked up.
  const Row rows[] = {
      {"budget capped by output", "high", "claude-haiku-4-5", 4000,
       R"({"thinking":{"type":"enabled","budget_tokens":3999}})"},
      {"budget below minimum", "high", "claude-haiku-4-5", 1024, R"({"thinking":{"type":"disabled"}})"},
      {"low budget", "low", "claude-haiku-4-5", 64000,
       R"({"thinking":{"type":"enabled","budget_tokens":1024}})"},
      {"adaptive", "medium", "claude-sonnet-5", 4000,
       R"({"thinking":{"type":"adaptive","display":"summarized"},"output_config":{"effort":"medium"}})"},
      {"upper-case none skips the record", "NONE", "no-such-model", 4000,
       R"({"thinking":{"type":"disabled"}})"},
      {"unknown level is none", "max", "no-such-model", 4000, R"({"thinking":{"type":"disabled"}})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(
        core::compact_json(thinking_config(parse_reasoning_level(row.level), row.model, row.max_output)),
        row.expected);
  }
  // With any thinking requested the record is needed, so a model without one throws instead of
  // getting guessed settings.
  try {
    thinking_config(ReasoningLevel::low, "gpt-5.4", 4000);
    FAIL();
  } catch (const UnknownLlmProviderError& error) {
    EXPECT_STREQ(error.what(),
                 "no capability record for model 'gpt-5.4'; add one before routing calls to it");
  }
}

TEST(Capabilities, RecordsAndCacheThreshold) {
  const ModelCapabilities& haiku = capabilities_for_model("claude-haiku-4-5");
  EXPECT_EQ(haiku.thinking_style, "budget");
  EXPECT_FALSE(haiku.supports_effort);
  EXPECT_EQ(haiku.context_cap, 200000);
  EXPECT_EQ(haiku.max_output_cap, 64000);
  EXPECT_FALSE(haiku.bedrock_forced_tool_choice_requires_disabled_thinking);
  // The second argument is a token count and the threshold is inclusive: for this opus model 4,095
  // is refused and 4,096 accepted.
  EXPECT_TRUE(cache_control_supported("claude-sonnet-5", 1024));
  EXPECT_FALSE(cache_control_supported("claude-opus-4-6", 4095));
  EXPECT_TRUE(cache_control_supported("claude-opus-4-6", 4096));
}

// The two ids differ in their endings, so an id cannot be built from the model name by one pattern
// and has to come from a table.
TEST(BedrockModelId, ProfilesAndRefusals) {
  EXPECT_EQ(bedrock_model_id("claude-haiku-4-5"), "us.anthropic.claude-haiku-4-5-20251001-v1:0");
  EXPECT_EQ(bedrock_model_id("claude-opus-4-6"), "us.anthropic.claude-opus-4-6-v1");
  struct Row {
    const char* model;
    const char* message;
  };
  // Two refusals share one exception type: a model known to be unavailable, and a model with no
  // mapping at all. Their messages differ because the remedies do.
  const Row rows[] = {
      {"claude-sonnet-5",
       "model 'claude-sonnet-5' has no Bedrock equivalent: frontier tier, not granted on this AWS account "
       "(AccessDeniedException); requires an AWS Sales grant. Orvane never substitutes a different model, so "
       "this "
       "call cannot proceed \u2014 turn off Bedrock routing in Settings, or request access to this model in "
       "the "
       "Bedrock console."},
      {"claude-sonnet-4-6",
       "no Bedrock mapping for model 'claude-sonnet-4-6'; add one to BEDROCK_MODEL_IDS before routing "
       "Bedrock "
       "calls to it"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.model);
    try {
      bedrock_model_id(row.model);
      FAIL();
    } catch (const BedrockModelUnavailableError& error) {
      EXPECT_STREQ(error.what(), row.message);
    }
  }
}

// Each entry of a type list becomes its own anyOf branch, and the sibling keywords are copied into
// every branch. For bpm, "minimum":1 therefore also lands in the null branch, where it has no
// effect because minimum constrains numbers alone. The surrounding object keeps its type and
// required list.
TEST(AnthropicSchema, RewritesTypeListsRecursively) {
  struct Row {
    const char* name;
    const char* schema;
    const char* expected;
  };
  const Row rows[] = {
      {"nullable number", R"({"type":["number","null"]})",
       R"({"anyOf":[{"type":"number"},{"type":"null"}]})"},
      {"nullable array keeps items in both", R"({"type":["array","null"],"items":{"type":"integer"}})",
       R"({"anyOf":[{"type":"array","items":{"type":"integer"}},{"type":"null","items":{"type":"integer"}}]})"},
      {"nested in properties",
       R"({"type":"object","properties":{"bpm":{"type":["number","null"],"minimum":1}},"required":["bpm"]})",
       R"({"type":"object","properties":{"bpm":{"anyOf":[{"type":"number","minimum":1},{"type":"null","minimum":1}]}},"required":["bpm"]})"},
      {"plain values pass", R"({"type":"string","enum":["a","b"]})", R"({"type":"string","enum":["a","b"]})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(core::compact_json(anthropic_schema(core::Json::parse(row.schema))), row.expected);
  }
}

// Vector equality checks the order of the names as well as the names themselves.
TEST(KeyEnvNames, PerProviderFamily) {
  EXPECT_EQ(key_env_names(LlmProvider::anthropic_opus),
            (std::vector<std::string>{"ANTHROPIC_API_KEY", "ANTHROPIC_RESPONSE_KEY"}));
  EXPECT_EQ(key_env_names(LlmProvider::openai_terra), (std::vector<std::string>{"OPENAI_RESPONSE_KEY"}));
}

}  // namespace
}  // namespace llm
