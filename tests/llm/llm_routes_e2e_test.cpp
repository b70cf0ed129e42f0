// The health and llm-config endpoints of the real service binary, with the
// proxy server stood in for by the fake on loopback.
#include <gtest/gtest.h>

#include <filesystem>

#include "llm/fake_provider.hpp"
#include "llm/temp_dir.hpp"
#include "support/closed_port.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"

namespace llm {
namespace {

using llm_testing::FakeProvider;
using llm_testing::ScriptedAnswer;
using llm_testing::TempDir;
using testing_support::http_request;
using testing_support::start_server;

// Every LLM setting unset (an empty value unsets it in the child).
std::map<std::string, std::string> clean_env(const TempDir& app) {
  std::map<std::string, std::string> env;
  for (const char* name :
       {"ORVANE_LLM_PROVIDER", "ORVANE_RESPONSE_PROVIDER", "ORVANE_ANTHROPIC_BEDROCK", "ORVANE_PROXY_URL",
        "ORVANE_BETA_TOKEN", "ORVANE_BETA_INSTALL_ID", "ORVANE_APP_VERSION", "OPENAI_CLASSIFIER_KEY",
        "OPENAI_RESPONSE_KEY", "ANTHROPIC_API_KEY", "ANTHROPIC_RESPONSE_KEY", "AWS_BEARER_TOKEN_BEDROCK"})
    env[name] = "";
  env["QUAVIX_APP_DIR"] = app.path().string();
  env["QUAVIX_DATA_DIR"] = (app.path() / "data").string();
  env["QUAVIX_DISABLE_HOTKEY_RUNTIME"] = "1";
  env["QUAVIX_API_TOKEN"] = "tok";
  return env;
}

TEST(HealthEndpoint, AnswersWithoutTokenInKeyOrder) {
  TempDir app;
  app.write("src/.env", "OPENAI_CLASSIFIER_KEY=sk-env-file-SECRET\nANTHROPIC_RESPONSE_KEY='sk-ant-SECRET'\n");
  struct Row {
    const char* name;
    std::map<std::string, std::string> vars;
    const char* body;
  };
  const Row rows[] = {
      {"openai with one key from .env",
       {},
       R"({"status":"ok","openai_key_set":false,"response_provider":"openai","classifier_key_set":true,"response_key_set":false,"anthropic_response_key_set":true,"compat_key_set":false,"llm_provider":"openai","llm_models_by_role":{"classifier":"","semantic":"","editor":"","planner_track_chain":"","planner_multi_clip":"","operator":"","cowork":""}})"},
      {"anthropic opus 4.6",
       {{"ORVANE_LLM_PROVIDER", " anthropic-opus-4-6 "}},
       R"({"status":"ok","openai_key_set":true,"response_provider":"anthropic-opus-4-6","classifier_key_set":true,"response_key_set":false,"anthropic_response_key_set":true,"compat_key_set":false,"llm_provider":"anthropic-opus-4-6","llm_models_by_role":{"classifier":"claude-haiku-4-5","semantic":"claude-opus-4-6","editor":"claude-opus-4-6","planner_track_chain":"claude-opus-4-6","planner_multi_clip":"claude-haiku-4-5","operator":"claude-opus-4-6","cowork":"claude-opus-4-6"}})"},
      {"proxy mode overrides anthropic",
       {{"ORVANE_LLM_PROVIDER", "anthropic"},
        {"ORVANE_PROXY_URL", testing_support::closed_port_url()},
        {"ORVANE_BETA_TOKEN", "b"}},
       R"({"status":"ok","openai_key_set":true,"response_provider":"openai","classifier_key_set":true,"response_key_set":false,"anthropic_response_key_set":true,"compat_key_set":false,"llm_provider":"openai","llm_models_by_role":{"classifier":"","semantic":"","editor":"","planner_track_chain":"","planner_multi_clip":"","operator":"","cowork":""}})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto env = clean_env(app);
    for (const auto& [name, value] : row.vars)
      env[name] = value;
    auto server = start_server(BACKEND_BINARY, env);
    const auto response = http_request(server.port, "GET", "/api/v1/health");
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, row.body);
    server.process->stop(SIGTERM);
    EXPECT_EQ(server.process->output().find("SECRET"), std::string::npos);
  }
}

// The answer follows the .env file from one request to the next, however
// often the same answer was given before.
TEST(HealthEndpoint, FollowsTheEnvFileFromRequestToRequest) {
  TempDir app;
  auto server = start_server(BACKEND_BINARY, clean_env(app));
  const auto classifier_key_set = [&] {
    const auto response = http_request(server.port, "GET", "/api/v1/health");
    EXPECT_EQ(response.status, 200);
    return response.json()["classifier_key_set"].get<bool>();
  };
  const std::filesystem::path env_file = app.path() / "src" / ".env";
  struct Step {
    const char* name;
    const char* text;  // nullptr: no file
    bool key_set;
  };
  const Step steps[] = {
      {"missing", nullptr, false},
      {"created after a missing one", "OPENAI_CLASSIFIER_KEY=sk-1\n", true},
      {"rewritten without the key", "OTHER=sk-1\n", false},
      {"rewritten with it again", "OPENAI_CLASSIFIER_KEY=sk-22\n", true},
      {"removed", nullptr, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.text)
      app.write("src/.env", step.text);
    else
      std::filesystem::remove(env_file);
    EXPECT_EQ(classifier_key_set(), step.key_set);
    EXPECT_EQ(classifier_key_set(), step.key_set);  // the kept answer
  }
}

TEST(HealthEndpoint, InvalidProviderIsAServerError) {
  TempDir app;
  auto env = clean_env(app);
  env["ORVANE_LLM_PROVIDER"] = "gemini";
  auto server = start_server(BACKEND_BINARY, env);
  EXPECT_EQ(http_request(server.port, "GET", "/api/v1/health").status, 500);
}

TEST(LlmConfigEndpoint, TokenDefaultProxyAndUnavailable) {
  TempDir app;
  FakeProvider proxy;
  auto env = clean_env(app);
  {
    auto server = start_server(BACKEND_BINARY, env);
    EXPECT_EQ(http_request(server.port, "GET", "/api/v1/llm-config").status, 401);
    const auto response =
        http_request(server.port, "GET", "/api/v1/llm-config", {{"Authorization", "Bearer tok"}});
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.json()["ttl_seconds"], 900);
    EXPECT_EQ(response.json()["reasoning"]["default"], "low");
  }
  env["ORVANE_PROXY_URL"] = proxy.base_url();
  env["ORVANE_BETA_TOKEN"] = "beta-SECRET";
  env["ORVANE_APP_VERSION"] = "3.1.0";
  auto server = start_server(BACKEND_BINARY, env);
  proxy.enqueue("GET", "/api/v1/llm-config", ScriptedAnswer::json(503, R"({"detail":"down"})"));
  auto response = http_request(server.port, "GET", "/api/v1/llm-config", {{"Authorization", "Bearer tok"}});
  EXPECT_EQ(response.status, 503);
  EXPECT_EQ(response.body, R"({"detail":"LLM config unavailable: HTTP Error 503: Service Unavailable"})");

  proxy.enqueue(
      "GET", "/api/v1/llm-config",
      ScriptedAnswer::json(200, R"({"ttl_seconds":60,"skill_bundle":{"version":"b1"},"features":{"x":1}})"));
  for (int i = 0; i < 2; ++i) {
    response = http_request(server.port, "GET", "/api/v1/llm-config", {{"Authorization", "Bearer tok"}});
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, R"({"ttl_seconds":60,"skill_bundle":{"version":"b1"},"features":{"x":1}})");
  }
  const auto requests = proxy.requests();
  ASSERT_EQ(requests.size(), 2u);  // the second answer came from the cache
  EXPECT_EQ(requests[1].header("X-Beta-Token"), "beta-SECRET");
  EXPECT_EQ(requests[1].header("X-Orvane-App-Version"), "3.1.0");
  server.process->stop(SIGTERM);
  EXPECT_EQ(server.process->output().find("beta-SECRET"), std::string::npos);
}

}  // namespace
}  // namespace llm
