/*
 * Checks how settings lookups combine the process environment with a src/.env file, and what they
 * return when neither holds a value. The tests start from a cleared ScopedEnv, and those that read
 * keys point QUAVIX_APP_DIR at a temporary directory, so a developer's own keys cannot change a
 * result. Values are then set or written and looked up directly. The two key tables build a new
 * environment for every row.
 */
#include "llm/settings.hpp"

#include <gtest/gtest.h>

#include "llm/scoped_env.hpp"
#include "llm/temp_dir.hpp"
#include "net/http_client.hpp"
#include "support/closed_port.hpp"

namespace llm {
namespace {

using llm_testing::ScopedEnv;
using llm_testing::TempDir;

TEST(Dotenv, LinesAndQuoting) {
  TempDir app;
  ScopedEnv env;
  llm_testing::clear_llm_environment(env);
  env.set("QUAVIX_APP_DIR", app.path().string());
  // The file mixes forms the parser must accept or skip: a comment, a blank line, a line without
  // an equals sign, an export prefix, spaces around the name and value, and both kinds of quotes.
  // OPENAI_CLASSIFIER_KEY appears twice, and the first one counts.
  app.write("src/.env",
            "# keys for development\n"
            "\n"
            "no equals sign here\n"
            "  export OPENAI_RESPONSE_KEY =  'sk-single-quoted'  \n"
            "OPENAI_CLASSIFIER_KEY=\"sk-double\"\n"
            "OPENAI_CLASSIFIER_KEY=sk-later-ignored\n"
            "ANTHROPIC_RESPONSE_KEY=sk-ant # not a comment\n"
            "ORVANE_EDITOR_NOTE_FORMAT= Objects\n"
            "EMPTY=\n"
            "WITH_EQUALS=a=b\n");
  struct Row {
    const char* name;
    const char* expected;
  };
  // EMPTY and MISSING both give an empty string, so a caller cannot tell them apart. WITH_EQUALS
  // shows that the line is split at its first equals sign, and an unquoted # stays part of the
  // value.
  const Row rows[] = {
      {"OPENAI_RESPONSE_KEY", "sk-single-quoted"},
      {"OPENAI_CLASSIFIER_KEY", "sk-double"},
      {"ANTHROPIC_RESPONSE_KEY", "sk-ant # not a comment"},
      {"EMPTY", ""},
      {"WITH_EQUALS", "a=b"},
      {"MISSING", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(detail::parse_dotenv_key(row.name), row.expected);
  }
  // The file holds " Objects", so the setting is trimmed and lower-cased before use.
  EXPECT_EQ(llm::editor_note_format(), "objects");
  // ANTHROPIC_API_KEY is in neither place here, so the lookup falls through to
  // ANTHROPIC_RESPONSE_KEY.
  EXPECT_EQ(detail::resolve_anthropic_response_key(), "sk-ant # not a comment");
}

TEST(Dotenv, EnvironmentFirstButBlankCountsAsEmpty) {
  TempDir app;
  ScopedEnv env;
  llm_testing::clear_llm_environment(env);
  env.set("QUAVIX_APP_DIR", app.path().string());
  app.write("src/.env", "OPENAI_RESPONSE_KEY=from-file\nANTHROPIC_API_KEY=ant-file\n");
  // A variable of blanks must not hide the file's key.
  env.set("OPENAI_RESPONSE_KEY", "   ");
  EXPECT_EQ(detail::resolve_response_key(), "from-file");
  env.set("OPENAI_RESPONSE_KEY", " from-env ");
  EXPECT_EQ(detail::resolve_response_key(), "from-env");
  // Names are tried in order, each in both places, before the next name is tried.
  env.set("ANTHROPIC_RESPONSE_KEY", "ant-env-legacy");
  // The newer name wins even when it only comes from the file.
  EXPECT_EQ(detail::resolve_anthropic_response_key(), "ant-file");
}

TEST(Dotenv, MissingFileAndEditsSeenAtNextLookup) {
  TempDir app;
  ScopedEnv env;
  llm_testing::clear_llm_environment(env);
  env.set("QUAVIX_APP_DIR", app.path().string());
  EXPECT_EQ(detail::parse_dotenv_key("OPENAI_RESPONSE_KEY"), "");
  EXPECT_EQ(llm::editor_note_format(), "named_tuples");
  // The file is written twice within one environment, so a lookup that kept its first result would
  // still return an empty string or "first".
  app.write("src/.env", "OPENAI_RESPONSE_KEY=first\n");
  EXPECT_EQ(detail::parse_dotenv_key("OPENAI_RESPONSE_KEY"), "first");
  app.write("src/.env", "OPENAI_RESPONSE_KEY=second\n");
  EXPECT_EQ(detail::parse_dotenv_key("OPENAI_RESPONSE_KEY"), "second");
  EXPECT_EQ(dotenv_path(), app.path() / "src" / ".env");
}

TEST(Keys, AvailabilityAndMissingNames) {
  TempDir app;
  struct Row {
    const char* name;
    std::map<std::string, std::string> vars;
    bool available;
    const char* missing_response;
    const char* missing_classifier;
  };
  // The reported names depend on the provider and the role, not on which keys are set: "openai
  // with both" still gets both names. The proxy row uses a closed port, so availability must not
  // depend on reaching the proxy.
  const Row rows[] = {
      {"openai needs both keys",
       {{"OPENAI_RESPONSE_KEY", "r"}},
       false,
       "OPENAI_RESPONSE_KEY",
       "OPENAI_CLASSIFIER_KEY"},
      {"openai with both",
       {{"OPENAI_RESPONSE_KEY", "r"}, {"OPENAI_CLASSIFIER_KEY", "c"}},
       true,
       "OPENAI_RESPONSE_KEY",
       "OPENAI_CLASSIFIER_KEY"},
      {"anthropic key",
       {{"ORVANE_LLM_PROVIDER", "anthropic"}, {"ANTHROPIC_RESPONSE_KEY", "a"}},
       true,
       "ANTHROPIC_API_KEY",
       "ANTHROPIC_API_KEY"},
      {"anthropic without key",
       {{"ORVANE_LLM_PROVIDER", "anthropic"}, {"OPENAI_RESPONSE_KEY", "r"}},
       false,
       "ANTHROPIC_API_KEY",
       "ANTHROPIC_API_KEY"},
      {"proxy mode needs none",
       {{"ORVANE_PROXY_URL", testing_support::closed_port_url()}, {"ORVANE_BETA_TOKEN", "b"}},
       true,
       "OPENAI_RESPONSE_KEY",
       "OPENAI_CLASSIFIER_KEY"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedEnv env;
    llm_testing::clear_llm_environment(env);
    env.set("QUAVIX_APP_DIR", app.path().string());
    for (const auto& [name, value] : row.vars)
      env.set(name, value);
    // Despite its name, this answers for the selected provider, so an Anthropic key alone makes it
    // true in the third row.
    EXPECT_EQ(openai_key_available(), row.available);
    EXPECT_EQ(missing_provider_key_name(ApiKeyRole::response), row.missing_response);
    EXPECT_EQ(missing_provider_key_name(ApiKeyRole::classifier), row.missing_classifier);
  }
}

TEST(Keys, SharedOpenAiKeyIsTheLastFallbackOfBothRoles) {
  TempDir app;
  struct Row {
    const char* name;
    std::map<std::string, std::string> vars;
    const char* dotenv;
    const char* classifier;
    const char* response;
  };
  // A role's own key wins over the shared key wherever it is found. In the third row the response
  // role takes r-file from the file although OPENAI_API_KEY is in the environment, while the
  // classifier has no key of its own and gets "shared".
  const Row rows[] = {
      {"shared key alone serves both roles", {{"OPENAI_API_KEY", " shared "}}, "", "shared", "shared"},
      {"role key in the environment first",
       {{"OPENAI_API_KEY", "shared"}, {"OPENAI_CLASSIFIER_KEY", "c-env"}},
       "",
       "c-env",
       "shared"},
      {"role key in .env before the shared key in the environment",
       {{"OPENAI_API_KEY", "shared"}},
       "OPENAI_RESPONSE_KEY=r-file\n",
       "shared",
       "r-file"},
      {"shared key from .env", {}, "OPENAI_API_KEY=shared-file\n", "shared-file", "shared-file"},
      {"blank shared key counts as missing", {{"OPENAI_API_KEY", "  "}}, "", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedEnv env;
    llm_testing::clear_llm_environment(env);
    env.set("QUAVIX_APP_DIR", app.path().string());
    // The directory is shared by all rows, so the file is rewritten even when the row's text is
    // empty; otherwise the previous row's keys would remain.
    app.write("src/.env", row.dotenv);
    for (const auto& [name, value] : row.vars)
      env.set(name, value);
    EXPECT_EQ(detail::resolve_classifier_key(), row.classifier);
    EXPECT_EQ(detail::resolve_response_key(), row.response);
    // Availability needs both roles to resolve, so the expected value is derived from the two key
    // columns.
    EXPECT_EQ(openai_key_available(), *row.classifier != '\0' && *row.response != '\0');
  }
  // The shared key is an OpenAI key only: an Anthropic provider still lacks its own.
  ScopedEnv env;
  llm_testing::clear_llm_environment(env);
  env.set("QUAVIX_APP_DIR", app.path().string());
  // Empties the file so that this check does not depend on the last table row.
  app.write("src/.env", "");
  env.set("OPENAI_API_KEY", "shared");
  env.set("ORVANE_LLM_PROVIDER", "anthropic");
  EXPECT_FALSE(openai_key_available());
  EXPECT_EQ(detail::resolve_anthropic_response_key(), "");
}

TEST(ServiceAddresses, DefaultsAndOverrides) {
  ScopedEnv env;
  llm_testing::clear_llm_environment(env);
  EXPECT_EQ(openai_base_url(), "https://api.openai.com");
  EXPECT_EQ(anthropic_base_url(), "https://api.anthropic.com");
  EXPECT_EQ(bedrock_base_url(), "https://bedrock-runtime.us-east-1.amazonaws.com");
  // The region is trimmed and becomes part of the default host name.
  env.set("ORVANE_BEDROCK_REGION", " eu-west-1 ");
  EXPECT_EQ(bedrock_base_url(), "https://bedrock-runtime.eu-west-1.amazonaws.com");
  env.set("QUAVIX_OPENAI_BASE_URL", " http://127.0.0.1:8080/ ");
  // The region is still set here, so this also shows that an explicit address wins over it. All
  // trailing slashes are removed, not just one.
  env.set("QUAVIX_BEDROCK_BASE_URL", "http://gateway.local/bedrock//");
  EXPECT_EQ(openai_base_url(), "http://127.0.0.1:8080");
  EXPECT_EQ(bedrock_base_url(), "http://gateway.local/bedrock");
  EXPECT_EQ(net::ca_bundle_path().filename(), "cacert.pem");
  EXPECT_TRUE(std::filesystem::exists(net::ca_bundle_path())) << net::ca_bundle_path();
  // An override is returned as given; the test does not create this file.
  env.set("QUAVIX_CA_BUNDLE", "/etc/corp/ca.pem");
  EXPECT_EQ(net::ca_bundle_path(), "/etc/corp/ca.pem");
  env.set("ORVANE_PROXY_URL", " https://proxy.example/// ");
  EXPECT_EQ(detail::proxy_url(), "https://proxy.example");
}

}  // namespace
}  // namespace llm
