#include "llm/transport.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "core/logging.hpp"
#include "llm/anthropic_messages.hpp"
#include "llm/client.hpp"
#include "llm/errors.hpp"
#include "llm/fake_provider.hpp"
#include "llm/scoped_env.hpp"
#include "llm/settings.hpp"
#include "llm/sqlite_reader.hpp"
#include "llm/temp_dir.hpp"
#include "llm/wire_calls.hpp"
#include "support/log_capture.hpp"

namespace llm {
namespace {

using llm_testing::FakeProvider;
using llm_testing::query_rows;
using llm_testing::ScopedEnv;
using llm_testing::ScriptedAnswer;
using llm_testing::send_messages;
using llm_testing::send_responses;
using llm_testing::TempDir;

const std::filesystem::path DATA = TESTDATA_DIR;
constexpr const char* OPEN_AI_KEY = "sk-test-openai-SECRET-1111";
constexpr const char* ANTHROPIC_KEY = "sk-ant-test-SECRET-2222";
constexpr const char* BEDROCK_TOKEN = "bedrock-SECRET-3333";
constexpr const char* BETA_TOKEN = "beta-SECRET-4444";
constexpr const char* INSTALL_ID = "install-SECRET-5555";

ScriptedAnswer fixture(const char* name, int status = 200, llm_testing::Headers headers = {}) {
  return ScriptedAnswer::file(status, DATA / name, std::move(headers));
}

// Captures what is written to standard error (file descriptor 2).
class StderrCapture {
 public:
  StderrCapture() : file_(std::tmpfile()), saved_(::dup(2)) {
    std::fflush(stderr);
    ::dup2(::fileno(file_), 2);
  }
  ~StderrCapture() {
    restore();
    std::fclose(file_);
  }
  std::string text() {
    restore();
    std::rewind(file_);
    std::string out;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file_)) > 0;)
      out.append(buffer, n);
    return out;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  std::FILE* file_;
  int saved_;
};

// A fake provider and an environment pointing every service at it.
class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    llm_testing::clear_llm_environment(env_);
    env_.set("QUAVIX_OPENAI_BASE_URL", fake_.base_url());
    env_.set("QUAVIX_ANTHROPIC_BASE_URL", fake_.base_url());
    env_.set("QUAVIX_BEDROCK_BASE_URL", fake_.base_url() + "/");
    env_.set("QUAVIX_DATA_DIR", data_.path().string());
    env_.set("QUAVIX_APP_DIR", data_.path().string());
    net::reset_thread_connections();
  }

  std::vector<llm_testing::SqlRow> telemetry_rows() {
    return query_rows(telemetry_db_path(), "SELECT * FROM llm_call ORDER BY id");
  }

  LLMCallTelemetryContext context(LlmCallKind kind) {
    return context_from_summary(kind, "mid", "instruction_text", "intent_json", ClipSummary{});
  }

  FakeProvider fake_;
  TempDir data_;
  ScopedEnv env_;
};

TEST_F(TransportTest, OpenAIDirectWireRequest) {
  env_.set("ORVANE_LLM_PROVIDER", "openai-terra");
  fake_.enqueue("POST", "/v1/responses", fixture("openai-responses-reasoning-text.json"));
  const core::Json body = {{"model", "gpt-5.4"}, {"input", "make it brighter"}, {"max_output_tokens", 2000}};
  OpenAICallBudget budget = llm::new_openai_call_budget();
  const auto ctx = context(LlmCallKind::semantic);
  const core::Json answer = send_responses({.body = body,
                                            .call_kind = LlmCallKind::semantic,
                                            .key_role = ApiKeyRole::response,
                                            .api_key = OPEN_AI_KEY,
                                            .reasoning_level = ReasoningLevel::medium,
                                            .budget = &budget,
                                            .telemetry = &ctx});
  EXPECT_EQ(answer["status"], "completed");
  EXPECT_EQ(budget.used, 1);

  const auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& sent = requests[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.path, "/v1/responses");
  EXPECT_EQ(sent.header("Authorization"), std::string("Bearer ") + OPEN_AI_KEY);
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  EXPECT_EQ(
      sent.body,
      R"({"model":"gpt-5.6-terra","input":"make it brighter","max_output_tokens":2000,"reasoning":{"effort":"medium"}})");

  const auto rows = telemetry_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at("provider"), "openai");
  EXPECT_EQ(rows[0].at("requested_model"), "gpt-5.6-terra");
  EXPECT_EQ(rows[0].at("response_model"), "gpt-5-2025-08-07");
  EXPECT_EQ(rows[0].at("total_tokens"), "1067");
  EXPECT_EQ(rows[0].at("http_status"), "200");
  EXPECT_EQ(rows[0].at("response_id"), "resp_0b7d2a91c4e35f8a0068f1c2d3e4f5a6b7c8d9e0f1a2b3c4d5");
}

TEST_F(TransportTest, ReasoningFieldsByKeyType) {
  struct Row {
    const char* name;
    ApiKeyRole key_role;
    ReasoningLevel level;
    std::optional<ReasoningSummaryLevel> summary;
    const char* body;
    const char* sent;
  };
  const Row rows[] = {
      {"classifier key never gets reasoning", ApiKeyRole::classifier, ReasoningLevel::high,
       ReasoningSummaryLevel::automatic, R"({"model":"gpt-5.4-mini","input":"x"})",
       R"({"model":"gpt-5.4-mini","input":"x"})"},
      {"response key with summary", ApiKeyRole::response, ReasoningLevel::high,
       ReasoningSummaryLevel::detailed, R"({"model":"gpt-5.4","input":"x"})",
       R"({"model":"gpt-5.4","input":"x","reasoning":{"effort":"high","summary":"detailed"}})"},
      {"existing reasoning object keeps its place", ApiKeyRole::response, ReasoningLevel::low, std::nullopt,
       R"({"reasoning":{"summary":"auto"},"model":"gpt-5.4"})",
       R"({"reasoning":{"summary":"auto","effort":"low"},"model":"gpt-5.4"})"},
      {"level none adds nothing", ApiKeyRole::response, ReasoningLevel::none,
       ReasoningSummaryLevel::automatic, R"({"model":"gpt-5.4"})", R"({"model":"gpt-5.4"})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fake_.clear_requests();
    fake_.enqueue("POST", "/v1/responses", ScriptedAnswer::json(200, R"({"id":"r","output_text":"ok"})"));
    send_responses({.body = core::Json::parse(row.body),
                    .call_kind = LlmCallKind::classifier,
                    .key_role = row.key_role,
                    .api_key = OPEN_AI_KEY,
                    .reasoning_level = row.level,
                    .reasoning_summary = row.summary});
    ASSERT_EQ(fake_.request_count(), 1u);
    EXPECT_EQ(fake_.requests()[0].body, row.sent);
  }
}

TEST_F(TransportTest, ProxyModeBodyHeadersAndTelemetry) {
  env_.set("ORVANE_PROXY_URL", fake_.base_url() + "/");
  env_.set("ORVANE_BETA_TOKEN", BETA_TOKEN);
  env_.set("ORVANE_APP_VERSION", " 2.3.1 ");
  env_.set("ORVANE_BETA_INSTALL_ID", INSTALL_ID);
  env_.set("ORVANE_LLM_PROVIDER", "anthropic");  // ignored in proxy mode
  fake_.enqueue("POST", "/api/proxy",
                ScriptedAnswer::json(
                    200, R"({"response":{"id":"resp_p","model":"gpt-5.4-2026","output_text":"done"}})"));
  ConversationCaptureState state =
      *llm::new_conversation_capture_state(true, "make it swing", core::Json{{"tracks", 1}});
  const auto capture = llm::next_conversation_capture(&state);
  const core::Json body = {{"model", "gpt-5.4"},
                           {"input", "x"},
                           {"text", {{"format", {{"type", "json_object"}}}}},
                           {"max_output_tokens", 900},
                           {"key_type", "response"}};
  const auto ctx = context(LlmCallKind::editor);
  send_responses({.body = body,
                  .call_kind = LlmCallKind::editor,
                  .key_role = ApiKeyRole::response,
                  .api_key = "",
                  .reasoning_level = ReasoningLevel::high,
                  .reasoning_summary = ReasoningSummaryLevel::automatic,
                  .telemetry = &ctx,
                  .capture = capture});

  const auto sent = fake_.requests().at(0);
  EXPECT_EQ(sent.path, "/api/proxy");
  EXPECT_EQ(sent.header_names(),
            (std::vector<std::string>{"Host", "Accept", "X-Beta-Token", "Content-Type",
                                      "X-Orvane-App-Version", "X-Orvane-Install-Id", "Content-Length"}));
  EXPECT_EQ(sent.header("X-Beta-Token"), BETA_TOKEN);
  EXPECT_EQ(sent.header("X-Orvane-App-Version"), "2.3.1");
  EXPECT_EQ(sent.header("Authorization"), std::nullopt);
  const core::Json json = sent.json();
  EXPECT_EQ(
      core::compact_json(json),
      R"({"input":"x","max_output_tokens":900,"call_kind":"editor","requested_reasoning_level":"high","requested_reasoning_summary":"auto","capture":{"interaction_id":")" +
          state.interaction_id +
          R"(","context_clip_count":0,"user_text":"make it swing","targeted_clip":{"tracks":1}}})");
  const auto rows = telemetry_rows();
  EXPECT_EQ(rows.at(0).at("requested_model"), "server-policy:editor");
  EXPECT_EQ(rows.at(0).at("response_model"),
            "server-policy:editor");  // wrapped answers keep the model inside
}

TEST_F(TransportTest, ProxyResponseModelRecorded) {
  env_.set("ORVANE_PROXY_URL", fake_.base_url());
  env_.set("ORVANE_BETA_TOKEN", BETA_TOKEN);
  fake_.enqueue("POST", "/api/proxy", ScriptedAnswer::json(200, R"({"id":"resp_p","model":"gpt-5.4-2026"})"));
  const auto ctx = context(LlmCallKind::classifier);
  send_responses({.body = core::Json{{"input", "x"}},
                  .call_kind = LlmCallKind::classifier,
                  .key_role = ApiKeyRole::classifier,
                  .api_key = "",
                  .telemetry = &ctx});
  EXPECT_EQ(fake_.requests().at(0).body, R"({"input":"x","call_kind":"classifier"})");
  EXPECT_EQ(telemetry_rows().at(0).at("response_model"), "gpt-5.4-2026");
}

TEST_F(TransportTest, CaptureSequence) {
  EXPECT_FALSE(llm::new_conversation_capture_state(false, "x", core::Json::object()).has_value());
  ConversationCaptureState state = *llm::new_conversation_capture_state(true, "  ", core::Json{{"bpm", 90}});
  EXPECT_EQ(state.interaction_id.size(), 36u);
  const auto first = llm::next_conversation_capture(&state, false, 2);
  EXPECT_EQ(core::compact_json(*first), R"({"interaction_id":")" + state.interaction_id +
                                            R"(","context_clip_count":2,"targeted_clip":{"bpm":90}})");
  const auto second = llm::next_conversation_capture(&state);
  EXPECT_EQ(core::compact_json(*second),
            R"({"interaction_id":")" + state.interaction_id + R"(","context_clip_count":0})");
  const auto third = llm::next_conversation_capture(&state, true);
  EXPECT_EQ(core::compact_json(*third), R"({"interaction_id":")" + state.interaction_id +
                                            R"(","context_clip_count":0,"targeted_clip":{"bpm":90}})");
  EXPECT_FALSE(llm::next_conversation_capture(nullptr).has_value());
  ConversationCaptureState blank;
  EXPECT_FALSE(llm::next_conversation_capture(&blank).has_value());
}

TEST_F(TransportTest, BudgetStopsTheEighthCallBeforeSending) {
  fake_.set_default("POST", "/v1/responses", ScriptedAnswer::json(200, R"({"output_text":"ok"})"));
  OpenAICallBudget budget = llm::new_openai_call_budget();
  for (int i = 0; i < 7; ++i)
    send_responses({.body = core::Json{{"model", "gpt-5.4"}},
                    .call_kind = LlmCallKind::editor,
                    .api_key = OPEN_AI_KEY,
                    .budget = &budget});
  try {
    send_messages({.api_key = ANTHROPIC_KEY, .system_text = "s", .user_text = "u", .budget = &budget});
    FAIL() << "expected the call limit";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(
        error.what(),
        "OpenAI call limit reached (7 per request). Request aborted before making additional API calls.");
  }
  EXPECT_EQ(fake_.request_count(), 7u);
  EXPECT_EQ(budget.used, 7);
  budget = OpenAICallBudget{0, 14};
  for (int i = 0; i < 14; ++i)
    detail::consume_openai_call_budget(&budget);
  EXPECT_THROW(detail::consume_openai_call_budget(&budget), CallLimitError);
  detail::consume_openai_call_budget(nullptr);
}

TEST_F(TransportTest, AnthropicDirectBodies) {
  env_.set("ORVANE_LLM_PROVIDER", "anthropic");
  const core::Json schema =
      core::Json::parse(R"({"type":"object","properties":{"n":{"type":["integer","null"]}}})");
  const std::vector<ChatTurn> before = {{"assistant", "before"}};
  struct Row {
    const char* name;
    ModelCall call;
    const char* sent;
  };
  const Row rows[] = {
      {"classifier with schema and no reasoning",
       ModelCall{.kind = LlmCallKind::classifier,
                 .role = ModelRole::classifier,
                 .system_text = "sys",
                 .turns = before,
                 .user_text = "now",
                 .output_schema = schema},
       R"({"model":"claude-haiku-4-5","max_tokens":4000,"system":"sys","messages":[{"role":"assistant","content":"before"},{"role":"user","content":"now"}],"thinking":{"type":"disabled"},"output_config":{"format":{"type":"json_schema","schema":{"type":"object","properties":{"n":{"anyOf":[{"type":"integer"},{"type":"null"}]}}}}}})"},
      {"adaptive effort kept beside the format",
       ModelCall{.role = ModelRole::semantic,
                 .system_text = "sys",
                 .turns = before,
                 .user_text = "now",
                 .output_schema = schema,
                 .reasoning_level = ReasoningLevel::medium},
       R"({"model":"claude-sonnet-5","max_tokens":4000,"system":"sys","messages":[{"role":"assistant","content":"before"},{"role":"user","content":"now"}],"thinking":{"type":"adaptive","display":"summarized"},"output_config":{"effort":"medium","format":{"type":"json_schema","schema":{"type":"object","properties":{"n":{"anyOf":[{"type":"integer"},{"type":"null"}]}}}}}})"},
      {"tools, cached system and the user message as text blocks",
       ModelCall{.role = ModelRole::cowork,
                 .system_text = "sys",
                 .user_parts = {"hi"},
                 .cache_system_prompt = true,
                 .tools = {{"t", "", core::Json::parse(R"({"type":"object"})")}}},
       R"({"model":"claude-sonnet-5","max_tokens":4000,"system":[{"type":"text","text":"sys","cache_control":{"type":"ephemeral"}}],"messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}],"thinking":{"type":"disabled"},"tools":[{"name":"t","description":"","input_schema":{"type":"object"},"strict":true}]})"},
      {"no tools, no tools member",
       ModelCall{.role = ModelRole::editor, .system_text = "sys", .turns = before, .user_text = "now"},
       R"({"model":"claude-sonnet-5","max_tokens":4000,"system":"sys","messages":[{"role":"assistant","content":"before"},{"role":"user","content":"now"}],"thinking":{"type":"disabled"}})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fake_.clear_requests();
    fake_.enqueue("POST", "/v1/messages", fixture("anthropic-messages-thinking-text.json"));
    ModelCall call = row.call;
    call.api_key = ANTHROPIC_KEY;
    send_messages(call);
    ASSERT_EQ(fake_.request_count(), 1u);
    const auto sent = fake_.requests()[0];
    EXPECT_EQ(sent.path, "/v1/messages");
    EXPECT_EQ(sent.header("x-api-key"), ANTHROPIC_KEY);
    EXPECT_EQ(sent.header("anthropic-version"), "2023-06-01");
    EXPECT_EQ(sent.header("content-type"), "application/json");
    EXPECT_EQ(sent.body, row.sent);
  }
}

TEST_F(TransportTest, AnthropicSchemaRefusedWithoutRecord) {
  try {
    detail::anthropic_messages_body(
        {.system_text = "s", .user_text = "u", .output_schema = core::Json::object()}, "claude-sonnet-4-6");
    FAIL();
  } catch (const UnknownLlmProviderError& error) {
    EXPECT_STREQ(error.what(),
                 "no capability record for model 'claude-sonnet-4-6'; add one before routing calls to it");
  }
  EXPECT_EQ(fake_.request_count(), 0u);
}

TEST_F(TransportTest, BedrockWireRequest) {
  env_.set("ORVANE_LLM_PROVIDER", "anthropic");
  env_.set("ORVANE_ANTHROPIC_BEDROCK", "1");
  env_.set("AWS_BEARER_TOKEN_BEDROCK", std::string(" ") + BEDROCK_TOKEN + " ");
  const std::string path = "/model/us.anthropic.claude-haiku-4-5-20251001-v1%3A0/invoke";
  fake_.enqueue("POST", path, fixture("anthropic-messages-tool-use.json"));
  const auto ctx = context(LlmCallKind::classifier);
  const core::Json answer = send_messages({.kind = LlmCallKind::classifier,
                                           .role = ModelRole::classifier,
                                           .api_key = ANTHROPIC_KEY,
                                           .system_text = "sys",
                                           .user_text = "u",
                                           .max_output_tokens = 3000,
                                           .reasoning_level = ReasoningLevel::medium,
                                           .telemetry = &ctx});
  EXPECT_EQ(answer["stop_reason"], "tool_use");
  const auto sent = fake_.requests().at(0);
  EXPECT_EQ(sent.target, path);
  EXPECT_EQ(sent.header("Authorization"), std::string("Bearer ") + BEDROCK_TOKEN);
  EXPECT_EQ(sent.header("accept"), "application/json");
  EXPECT_EQ(sent.header("x-api-key"), std::nullopt);
  EXPECT_EQ(
      sent.body,
      R"({"max_tokens":3000,"system":"sys","messages":[{"role":"user","content":"u"}],"thinking":{"type":"enabled","budget_tokens":2048},"anthropic_version":"bedrock-2023-05-31"})");
  const auto rows = telemetry_rows();
  EXPECT_EQ(rows.at(0).at("provider"), "anthropic");
  EXPECT_EQ(rows.at(0).at("requested_model"), "claude-haiku-4-5");
  EXPECT_EQ(rows.at(0).at("input_tokens"), "1574");
}

TEST_F(TransportTest, BedrockRefusalsHappenBeforeSending) {
  env_.set("ORVANE_LLM_PROVIDER", "anthropic");
  env_.set("ORVANE_ANTHROPIC_BEDROCK", "1");
  OpenAICallBudget budget = llm::new_openai_call_budget();
  const auto ctx = context(LlmCallKind::editor);
  try {
    send_messages({.role = ModelRole::classifier,
                   .api_key = ANTHROPIC_KEY,
                   .system_text = "s",
                   .user_text = "u",
                   .budget = &budget,
                   .telemetry = &ctx});
    FAIL();
  } catch (const MissingBedrockCredentialError& error) {
    EXPECT_STREQ(
        error.what(),
        "Bedrock routing is on but AWS_BEARER_TOKEN_BEDROCK is not set. Add it to the app's src/.env (or the "
        "environment), or turn off Bedrock routing in Settings.");
  }
  env_.set("AWS_BEARER_TOKEN_BEDROCK", BEDROCK_TOKEN);
  EXPECT_THROW(send_messages({.role = ModelRole::editor,
                              .api_key = ANTHROPIC_KEY,
                              .system_text = "s",
                              .user_text = "u",
                              .budget = &budget,
                              .telemetry = &ctx}),
               BedrockModelUnavailableError);
  EXPECT_EQ(budget.used, 2);
  EXPECT_EQ(fake_.request_count(), 0u);
  EXPECT_FALSE(std::filesystem::exists(telemetry_db_path()));
}

TEST_F(TransportTest, RateLimitAnswersBecomeMessages) {
  struct Row {
    const char* name;
    bool anthropic;
    const char* path;
    ScriptedAnswer answer;
    std::string message;
    std::optional<long> retry_after;
  };
  const Row rows[] = {
      {"openai 429", false, "/v1/responses",
       fixture("openai-error-429-rate-limit.json", 429,
               {{"x-ratelimit-limit-tokens", "30000"},
                {"x-ratelimit-remaining-tokens", "0"},
                {"retry-after", "4"}}),
       "Rate limit reached for gpt-5 in organization org-AbCdEfGh12345678 on tokens per min (TPM): Limit "
       "30000, "
       "Used 28112, Requested 4210. Please try again in 4.644s. Visit https://platform.openai.com/account/"
       "rate-limits to learn more. Limit: rate limit exceeded. Try again in 4 seconds.",
       4},
      {"anthropic 529", true, "/v1/messages",
       fixture("anthropic-error-529-overloaded.json", 529, {{"request-id", "req_011CVkQ3nM8vT2xR6pW9bZ4d"}}),
       "Anthropic is temporarily overloaded (529). Try again in a moment.", std::nullopt},
      {"anthropic 429", true, "/v1/messages",
       fixture("anthropic-error-429-rate-limit.json", 429, {{"retry-after", "9"}}),
       "This request would exceed the rate limit for your organization of 30,000 input tokens per minute. "
       "You can "
       "see the response headers for current usage. Please reduce the prompt length or the maximum tokens "
       "requested, or try again later. Try again in 9 seconds.",
       9},
  };
  int expected_rows = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fake_.enqueue("POST", row.path, row.answer);
    const auto ctx = context(LlmCallKind::editor);
    try {
      if (row.anthropic)
        send_messages({.role = ModelRole::classifier,
                       .api_key = ANTHROPIC_KEY,
                       .system_text = "s",
                       .user_text = "u",
                       .telemetry = &ctx});
      else
        send_responses({.body = core::Json{{"model", "gpt-5.4"}},
                        .call_kind = LlmCallKind::editor,
                        .key_role = ApiKeyRole::response,
                        .api_key = OPEN_AI_KEY,
                        .telemetry = &ctx});
      FAIL() << "expected RateLimitError";
    } catch (const RateLimitError& error) {
      EXPECT_EQ(error.what(), row.message);
      EXPECT_EQ(error.retry_after(), row.retry_after);
    }
    const auto rows_now = telemetry_rows();
    ASSERT_EQ(rows_now.size(), static_cast<size_t>(++expected_rows));
    const auto& recorded = rows_now.back();
    EXPECT_EQ(recorded.at("success"), "0");
    EXPECT_EQ(recorded.at("http_status"), std::to_string(row.answer.status));
    EXPECT_EQ(recorded.at("error_type"), "HTTPError");
    EXPECT_EQ(recorded.at("input_tokens"), std::nullopt);
    EXPECT_EQ(recorded.at("response_model"), recorded.at("requested_model"));
  }
}

TEST_F(TransportTest, OtherFailuresPropagateUnchanged) {
  const auto ctx = context(LlmCallKind::semantic);
  auto call = [&] {
    return send_responses({.body = core::Json{{"model", "gpt-5.4"}},
                           .call_kind = LlmCallKind::semantic,
                           .key_role = ApiKeyRole::response,
                           .api_key = OPEN_AI_KEY,
                           .telemetry = &ctx});
  };
  fake_.enqueue("POST", "/v1/responses", ScriptedAnswer::json(500, R"({"error":"boom"})"));
  try {
    call();
    FAIL();
  } catch (const ProviderError& error) {
    EXPECT_EQ(error.status(), 500);
    EXPECT_STREQ(error.what(), "HTTP Error 500: Internal Server Error");
    EXPECT_EQ(error.answer_text(), R"({"error":"boom"})");
  }
  fake_.enqueue("POST", "/v1/responses", ScriptedAnswer::json(200, "<html>gateway</html>"));
  EXPECT_THROW(call(), net::ResponseDecodeError);
  // On a fresh connection a dropped answer is a connection error. (curl sends
  // a request again, once, when a reused keep-alive connection turns out to
  // have been closed by the server before any answer came back.)
  net::reset_thread_connections();
  const size_t before = fake_.request_count();
  fake_.enqueue("POST", "/v1/responses", ScriptedAnswer{.drop_connection = true});
  EXPECT_THROW(call(), net::ConnectionError);
  EXPECT_EQ(fake_.request_count(), before + 1);
  const auto rows = telemetry_rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].at("error_type"), "HTTPError");
  EXPECT_EQ(rows[0].at("http_status"), "500");
  EXPECT_EQ(rows[1].at("error_type"), "JSONDecodeError");
  EXPECT_EQ(rows[1].at("http_status"), std::nullopt);
  EXPECT_EQ(rows[2].at("error_type"), "ConnectionError");
}

TEST_F(TransportTest, TelemetryFailureDoesNotFailTheCall) {
  data_.write("data/analytics", "not a directory");
  env_.set("QUAVIX_DATA_DIR", (data_.path() / "data").string());
  fake_.enqueue("POST", "/v1/responses", ScriptedAnswer::json(200, R"({"output_text":"fine"})"));
  testing_support::LogCapture log;
  const auto ctx = context(LlmCallKind::semantic);
  const core::Json answer = send_responses({.body = core::Json{{"model", "gpt-5.4"}},
                                            .call_kind = LlmCallKind::semantic,
                                            .key_role = ApiKeyRole::response,
                                            .api_key = OPEN_AI_KEY,
                                            .telemetry = &ctx});
  const std::string logged = log.text();
  EXPECT_EQ(answer["output_text"], "fine");
  EXPECT_TRUE(logged.starts_with("[backend] WARNING: llm telemetry write failed: ")) << logged;
}

TEST_F(TransportTest, LockedDatabaseOnlyWarns) {
  fake_.set_default("POST", "/v1/responses", ScriptedAnswer::json(200, R"({"output_text":"fine"})"));
  const auto ctx = context(LlmCallKind::semantic);
  auto call = [&] {
    return send_responses({.body = core::Json{{"model", "gpt-5.4"}},
                           .call_kind = LlmCallKind::semantic,
                           .key_role = ApiKeyRole::response,
                           .api_key = OPEN_AI_KEY,
                           .telemetry = &ctx});
  };
  call();  // creates the database
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(telemetry_db_path().c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  detail::set_telemetry_busy_timeout(std::chrono::milliseconds(200));
  testing_support::LogCapture log;
  const core::Json answer = call();
  const std::string logged = log.text();
  detail::set_telemetry_busy_timeout(std::chrono::seconds(30));
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  EXPECT_EQ(answer["output_text"], "fine");
  EXPECT_EQ(logged, "[backend] WARNING: llm telemetry write failed: database is locked\n");
  EXPECT_EQ(telemetry_rows().size(), 1u);
}

TEST_F(TransportTest, DebugDumpHidesCredentials) {
  env_.set("ORVANE_DEBUG_LLM_IO", " 1 ");
  env_.set("ORVANE_PROXY_URL", fake_.base_url());
  env_.set("ORVANE_BETA_TOKEN", BETA_TOKEN);
  env_.set("ORVANE_APP_VERSION", "2.3.1");
  env_.set("ORVANE_BETA_INSTALL_ID", INSTALL_ID);
  fake_.enqueue("POST", "/api/proxy", ScriptedAnswer::json(200, R"({"output_text":"caf\u00e9","id":"r1"})"));
  StderrCapture capture;
  send_responses(
      {.body = core::Json{{"input", "x"}}, .call_kind = LlmCallKind::suggest, .api_key = OPEN_AI_KEY});
  env_.set("ORVANE_PROXY_URL", std::nullopt);
  fake_.enqueue("POST", "/v1/responses", ScriptedAnswer::json(200, "{}"));
  send_responses(
      {.body = core::Json{{"model", "gpt-5.4"}}, .call_kind = LlmCallKind::editor, .api_key = OPEN_AI_KEY});
  fake_.enqueue("POST", "/v1/messages", ScriptedAnswer::json(200, "{}"));
  send_messages(
      {.role = ModelRole::classifier, .api_key = ANTHROPIC_KEY, .system_text = "s", .user_text = "u"});
  const std::string dumped = capture.text();

  EXPECT_NE(
      dumped.find("\n[orvane-debug] LLM request -> openai call_kind=suggest model=server-policy:suggest\n{\n"
                  "  \"body\": {\n    \"call_kind\": \"suggest\",\n    \"input\": \"x\"\n  },\n"
                  "  \"headers\": {\n    \"Content-Type\": \"application/json\",\n"
                  "    \"X-Beta-Token\": \"<redacted>\",\n    \"X-Orvane-App-Version\": \"2.3.1\",\n"
                  "    \"X-Orvane-Install-Id\": \"<redacted>\"\n  },\n"),
      std::string::npos)
      << dumped;
  EXPECT_NE(
      dumped.find("[orvane-debug] LLM response <- openai call_kind=suggest model=server-policy:suggest\n{\n"
                  "  \"id\": \"r1\",\n  \"output_text\": \"caf\xc3\xa9\"\n}\n\n"),
      std::string::npos)
      << dumped;
  EXPECT_NE(dumped.find("\"Authorization\": \"Bearer <redacted>\""), std::string::npos);
  EXPECT_NE(dumped.find("\"x-api-key\": \"<redacted>\""), std::string::npos);
  EXPECT_NE(dumped.find("LLM request -> anthropic call_kind=semantic model=claude-haiku-4-5"),
            std::string::npos);
  for (const char* secret : {OPEN_AI_KEY, ANTHROPIC_KEY, BETA_TOKEN, INSTALL_ID}) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(dumped.find(secret), std::string::npos);
  }
}

TEST(RedactHeaders, Table) {
  const net::HeaderList headers = {{"Authorization", "Bearer abc"},
                                   {"Authorization", ""},
                                   {"authorization", "Bearer keep"},
                                   {"x-api-key", "k"},
                                   {"X-Beta-Token", "t"},
                                   {"X-Orvane-Install-Id", "i"},
                                   {"X-Orvane-App-Version", "1.0"},
                                   {"Authorization", "Basic dXNlcg=="}};
  const net::HeaderList expected = {
      {"Authorization", "Bearer <redacted>"}, {"Authorization", "Bearer <redacted>"},
      {"authorization", "Bearer keep"},       {"x-api-key", "<redacted>"},
      {"X-Beta-Token", "<redacted>"},         {"X-Orvane-Install-Id", "<redacted>"},
      {"X-Orvane-App-Version", "1.0"},        {"Authorization", "Basic <redacted>"}};
  EXPECT_EQ(detail::redact_headers(headers), expected);
}

TEST_F(TransportTest, SecretsNeverReachTelemetryOrLogs) {
  env_.set("ORVANE_LLM_PROVIDER", "anthropic");
  testing_support::LogCapture log;
  const auto ctx = context(LlmCallKind::editor);
  fake_.enqueue("POST", "/v1/messages", fixture("anthropic-messages-thinking-text.json"));
  send_messages({.role = ModelRole::classifier,
                 .api_key = ANTHROPIC_KEY,
                 .system_text = "s",
                 .user_text = "u",
                 .telemetry = &ctx});
  fake_.enqueue("POST", "/v1/messages",
                ScriptedAnswer::json(401, R"({"error":{"message":"invalid x-api-key"}})"));
  EXPECT_THROW(send_messages({.role = ModelRole::classifier,
                              .api_key = ANTHROPIC_KEY,
                              .system_text = "s",
                              .user_text = "u",
                              .telemetry = &ctx}),
               ProviderError);
  const std::string logged = log.text();
  EXPECT_EQ(logged.find(ANTHROPIC_KEY), std::string::npos);
  std::string database;
  for (const char* suffix : {"", "-wal"}) {
    std::ifstream file(telemetry_db_path().string() + suffix, std::ios::binary);
    database.append(std::istreambuf_iterator<char>(file), {});
  }
  EXPECT_NE(database.find("claude-haiku-4-5"), std::string::npos);
  EXPECT_EQ(database.find(ANTHROPIC_KEY), std::string::npos);
}

TEST_F(TransportTest, ConsecutiveCallsReuseOneConnection) {
  fake_.set_default("POST", "/v1/responses", ScriptedAnswer::json(200, R"({"output_text":"ok"})"));
  fake_.set_default("POST", "/v1/messages", ScriptedAnswer::json(200, R"({"content":[]})"));
  for (int i = 0; i < 3; ++i)
    send_responses(
        {.body = core::Json{{"model", "gpt-5.4"}}, .call_kind = LlmCallKind::editor, .api_key = OPEN_AI_KEY});
  send_messages(
      {.role = ModelRole::classifier, .api_key = ANTHROPIC_KEY, .system_text = "s", .user_text = "u"});
  EXPECT_EQ(fake_.connections_accepted(), 1);
  const auto stats = net::connection_stats();
  EXPECT_EQ(stats.requests, 4u);
  EXPECT_EQ(stats.new_connections, 1u);
  for (const auto& request : fake_.requests())
    EXPECT_EQ(request.connection, 1);
}

class TlsTransportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = new llm_testing::TestCertificates(llm_testing::TestCertificates::create());
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(certs_->dir);
    delete certs_;
  }
  static llm_testing::TestCertificates* certs_;
};
llm_testing::TestCertificates* TlsTransportTest::certs_ = nullptr;

TEST_F(TlsTransportTest, VerifiesAgainstTheConfiguredBundleAndReusesTheSession) {
  FakeProvider fake(*certs_);
  TempDir data;
  ScopedEnv env;
  llm_testing::clear_llm_environment(env);
  env.set("QUAVIX_APP_DIR", data.path().string());
  env.set("QUAVIX_OPENAI_BASE_URL", fake.base_url());
  net::reset_thread_connections();
  fake.set_default("POST", "/v1/responses", ScriptedAnswer::json(200, R"({"output_text":"secure"})"));

  // The shipped bundle does not know the test CA: verification must fail.
  EXPECT_THROW(send_responses({.body = core::Json{{"model", "gpt-5.4"}},
                               .call_kind = LlmCallKind::editor,
                               .api_key = OPEN_AI_KEY}),
               net::ConnectionError);
  EXPECT_EQ(fake.request_count(), 0u);

  env.set("QUAVIX_CA_BUNDLE", certs_->ca_file.string());
  net::reset_thread_connections();
  for (int i = 0; i < 3; ++i) {
    const core::Json answer = send_responses(
        {.body = core::Json{{"model", "gpt-5.4"}}, .call_kind = LlmCallKind::editor, .api_key = OPEN_AI_KEY});
    EXPECT_EQ(answer["output_text"], "secure");
  }
  EXPECT_EQ(net::connection_stats().new_connections, 1u);
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].connection, requests[2].connection);
}

}  // namespace
}  // namespace llm

namespace llm {
namespace {

// Each format maps its own refusals: only its rate-limit statuses become
// RateLimitError; any other error status reaches the stages as ProviderError
// with the answer's text, never as the transport's HTTP error.
TEST_F(TransportTest, EachFormatMapsItsOwnRefusals) {
  env_.set("ORVANE_COMPAT_BASE_URL", fake_.base_url() + "/v1");
  env_.set("ORVANE_COMPAT_MODEL", "local-model");
  struct Row {
    const char* name;
    LlmProvider provider;
    const char* path;
    int status;
    bool rate_limit;
  };
  const Row rows[] = {
      {"Responses 529 is no rate limit", LlmProvider::openai, "/v1/responses", 529, false},
      {"Messages 529 is Anthropic's overload", LlmProvider::anthropic, "/v1/messages", 529, true},
      {"Messages 503", LlmProvider::anthropic, "/v1/messages", 503, false},
      {"Chat Completions 502", LlmProvider::openai_compatible, "/v1/chat/completions", 502, false},
  };
  HttpLlmClient client;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fake_.enqueue("POST", row.path, ScriptedAnswer::json(row.status, R"({"error":"busy"})"));
    try {
      client.call({.role = ModelRole::classifier, .provider = row.provider, .user_text = "u"});
      FAIL() << "expected a refusal";
    } catch (const RateLimitError& error) {
      EXPECT_TRUE(row.rate_limit) << error.what();
    } catch (const ProviderError& error) {
      EXPECT_FALSE(row.rate_limit);
      EXPECT_EQ(error.status(), row.status);
      EXPECT_EQ(error.answer_text(), R"({"error":"busy"})");
      EXPECT_EQ(std::string(error.what()).rfind("HTTP Error " + std::to_string(row.status), 0), 0u);
    }
  }
}

}  // namespace
}  // namespace llm
