/*
 * Tests the labels of the call enums, the missing-key message, the real HTTP client against a
 * local fake, and the scripted client that stands in for it. Both clients take the same ModelCall
 * through the LlmClient interface, and the environment decides which provider's request form a
 * call gets. The scripted client gives out its steps in order, records the calls and charges a
 * budget as the real one does.
 */
#include "llm/client.hpp"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <string>

#include "llm/errors.hpp"
#include "llm/fake_provider.hpp"
#include "llm/scoped_env.hpp"
#include "llm/scripted_llm_client.hpp"
#include "llm/settings.hpp"
#include "llm/temp_dir.hpp"

namespace llm {
namespace {

using llm_testing::FakeProvider;
using llm_testing::ScopedEnv;
using llm_testing::ScriptedAnswer;
using llm_testing::ScriptedLlmClient;
using llm_testing::TempDir;

// operator_agent is the odd one out: its label is "operator", and the enumerator's own name is
// rejected below.
TEST(LlmCallKindLabels, EveryKindRoundTrips) {
  struct Row {
    LlmCallKind kind;
    const char* label;
  };
  const Row rows[] = {
      {LlmCallKind::classifier, "classifier"},
      {LlmCallKind::semantic, "semantic"},
      {LlmCallKind::editor, "editor"},
      {LlmCallKind::planner, "planner"},
      {LlmCallKind::operator_agent, "operator"},
      {LlmCallKind::suggest, "suggest"},
      {LlmCallKind::suggest_message, "suggest_message"},
      {LlmCallKind::cowork, "cowork"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(call_kind_label(row.kind), row.label);
    EXPECT_EQ(parse_call_kind(row.label), row.kind);
  }
  // Parsing is exact: no trimming, no case folding, no hyphen for an underscore. An unknown label
  // gives nullopt, not an exception.
  for (const char* unknown : {"", "Operator", "operator_agent", " editor", "suggest-message"}) {
    SCOPED_TRACE(unknown);
    EXPECT_EQ(parse_call_kind(unknown), std::nullopt);
  }
}

TEST(ReasoningSummaryLevelLabels, Table) {
  EXPECT_EQ(reasoning_summary_label(ReasoningSummaryLevel::automatic), "auto");
  EXPECT_EQ(reasoning_summary_label(ReasoningSummaryLevel::concise), "concise");
  EXPECT_EQ(reasoning_summary_label(ReasoningSummaryLevel::detailed), "detailed");
}

TEST(MissingKeyError, NamesTheSetting) {
  struct Row {
    const char* name;
    const char* message;
  };
  const Row rows[] = {
      {"OPENAI_RESPONSE_KEY", "OPENAI_RESPONSE_KEY not found in environment or .env"},
      {"ANTHROPIC_API_KEY", "ANTHROPIC_API_KEY not found in environment or .env"},
      {"", " not found in environment or .env"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_STREQ(missing_key_error(row.name).what(), row.message);
  }
  ScopedEnv env;
  llm_testing::clear_llm_environment(env);
  // The name of the missing key follows the provider: with anthropic chosen, the response role
  // asks for ANTHROPIC_API_KEY.
  env.set("ORVANE_LLM_PROVIDER", "anthropic");
  EXPECT_STREQ(missing_key_error(missing_provider_key_name(ApiKeyRole::response)).what(),
               "ANTHROPIC_API_KEY not found in environment or .env");
}

// The real client sends through the transport: the call kind's wire label and
// the summary level reach the proxy server as text.
TEST(HttpLlmClient, SendsBothRequestKindsOverTheWire) {
  FakeProvider fake;
  TempDir data;
  ScopedEnv env;
  llm_testing::clear_llm_environment(env);
  env.set("QUAVIX_APP_DIR", data.path().string());
  env.set("QUAVIX_DATA_DIR", data.path().string());
  // Both routes lead to the same fake and differ there by path: /api/proxy for the proxy,
  // /v1/messages for Anthropic.
  env.set("QUAVIX_ANTHROPIC_BASE_URL", fake.base_url());
  env.set("ORVANE_PROXY_URL", fake.base_url());
  env.set("ORVANE_BETA_TOKEN", "beta");
  fake.enqueue("POST", "/api/proxy", ScriptedAnswer::json(200, R"({"id":"r1","output_text":"ok"})"));
  fake.enqueue("POST", "/v1/messages", ScriptedAnswer::json(200, R"({"content":[]})"));

  HttpLlmClient client;
  LlmClient& seam = client;
  OpenAICallBudget budget;
  const ModelAnswer openai = seam.call(ModelCall{.kind = LlmCallKind::operator_agent,
                                                 .role = ModelRole::operator_agent,
                                                 .layout = PromptLayout::inline_system,
                                                 .user_parts = {"x"},
                                                 .reasoning_level = ReasoningLevel::low,
                                                 .reasoning_summary = ReasoningSummaryLevel::automatic,
                                                 .budget = &budget});
  EXPECT_EQ(openai.format, WireFormat::openai_responses);
  EXPECT_EQ(openai.response_id, "r1");
  EXPECT_EQ(openai.text, "ok");
  // The same client object now takes the other route, so it must read the environment at call
  // time, not when it is built.
  env.set("ORVANE_PROXY_URL", std::nullopt);
  env.set("ORVANE_LLM_PROVIDER", "anthropic");
  const ModelAnswer anthropic =
      seam.call(ModelCall{.api_key = "sk-ant", .system_text = "s", .user_text = "u", .budget = &budget});
  EXPECT_EQ(anthropic.format, WireFormat::anthropic_messages);
  EXPECT_EQ(anthropic.raw, core::Json::parse(R"({"content":[]})"));
  // One budget counts both calls, whichever provider they went to.
  EXPECT_EQ(budget.used, 2);

  const auto sent = fake.requests();
  ASSERT_EQ(sent.size(), 2u);
  // Compared as text, so key order counts. The proxy gets the kind and the reasoning wishes; role
  // and layout are not sent.
  EXPECT_EQ(
      sent[0].body,
      R"({"input":[{"role":"user","content":[{"type":"input_text","text":"x"}]}],"call_kind":"operator","requested_reasoning_level":"low","requested_reasoning_summary":"auto"})");
  EXPECT_EQ(sent[1].header("x-api-key"), "sk-ant");
}

TEST(ScriptedLlmClient, AnswersInOrderAndRecordsEveryCall) {
  ScopedEnv env;
  llm_testing::clear_llm_environment(env);
  ScriptedLlmClient client;
  // then_answer takes raw provider JSON that still has to be read into a ModelAnswer;
  // then_model_answer takes the finished value. A throwing step uses up its turn like the others.
  client.then_answer({{"output_text", "first"}})
      .then_throw(RateLimitError("Rate limit reached: slow down."))
      .then_model_answer(ModelAnswer{.text = "third"});
  LlmClient& seam = client;

  EXPECT_EQ(seam.call(ModelCall{.kind = LlmCallKind::classifier}).text, "first");
  try {
    seam.call(ModelCall{.user_text = "second"});
    FAIL() << "expected the scripted rate limit";
  } catch (const RateLimitError& error) {
    EXPECT_STREQ(error.what(), "Rate limit reached: slow down.");
  }
  EXPECT_EQ(seam.call(ModelCall{.kind = LlmCallKind::editor}).text, "third");
  EXPECT_EQ(client.steps_left(), 0u);
  try {
    // With the script used up, the call fails and names its number, yet it is still recorded:
    // calls() holds four entries for three steps.
    seam.call(ModelCall{});
    FAIL() << "expected the empty script to fail";
  } catch (const std::logic_error& error) {
    EXPECT_STREQ(error.what(), "ScriptedLlmClient: no scripted step for call 4");
  }

  const auto calls = client.calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].kind, LlmCallKind::classifier);
  EXPECT_EQ(calls[1].user_text, "second");
  const auto openai = client.openai_requests();
  ASSERT_EQ(openai.size(), 4u);
  EXPECT_EQ(openai[2].call_kind, LlmCallKind::editor);

  // Under an Anthropic provider the same call is recorded in the Messages form.
  env.set("ORVANE_LLM_PROVIDER", "anthropic");
  // The raw JSON must now have the shape of the active provider: a content list where the OpenAI
  // form had output_text.
  client.then_answer({{"content", core::Json::array({{{"type", "text"}, {"text", "hi"}}})}});
  EXPECT_EQ(seam.call(ModelCall{.user_text = "fifth"}).text, "hi");
  const auto anthropic = client.anthropic_requests();
  // Only the fifth call is here; the first four were recorded in the OpenAI form.
  ASSERT_EQ(anthropic.size(), 1u);
  EXPECT_EQ(anthropic[0].body["messages"], core::Json::parse(R"([{"role":"user","content":"fifth"}])"));
}

// Stages see the same budget failure as against the real transport, and a
// refused call takes no scripted step.
TEST(ScriptedLlmClient, CountsCallsAgainstTheBudget) {
  ScopedEnv env;
  llm_testing::clear_llm_environment(env);
  ScriptedLlmClient client;
  // Three steps against a limit of two: the third call throws before it takes a step, so one is
  // left and `used` stays at 2.
  OpenAICallBudget budget{.used = 0, .max = 2};
  client.then_answer(core::Json::object())
      .then_answer(core::Json::object())
      .then_answer(core::Json::object());
  client.call(ModelCall{.budget = &budget});
  client.call(ModelCall{.budget = &budget});
  try {
    client.call(ModelCall{.budget = &budget});
    FAIL() << "expected the call limit";
  } catch (const CallLimitError& error) {
    EXPECT_STREQ(
        error.what(),
        "OpenAI call limit reached (2 per request). Request aborted before making additional API calls.");
  }
  EXPECT_EQ(budget.used, 2);
  EXPECT_EQ(client.steps_left(), 1u);
}

TEST(ScriptedLlmClient, ServesSeveralThreads) {
  ScopedEnv env;
  llm_testing::clear_llm_environment(env);
  ScriptedLlmClient client;
  constexpr int CALLS = 64;
  for (int i = 0; i < CALLS; ++i)
    client.then_model_answer(ModelAnswer{.text = std::to_string(i)});
  // Declared after client, so on an early exit the futures, whose destructors wait for their
  // threads, are gone before the client is.
  std::vector<std::future<ModelAnswer>> calls;
  for (int i = 0; i < CALLS; ++i)
    calls.push_back(std::async(std::launch::async, [&client] { return client.call(ModelCall{}); }));
  // Arrival order is open, so only the set counts: with answers "0" to "63", 64 marks mean that
  // none was lost or given twice. Marks are set on the test's own thread, as neighbouring
  // vector<bool> bits share storage.
  std::vector<bool> seen(CALLS, false);
  for (auto& call : calls)
    seen.at(std::stoul(call.get().text)) = true;
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), CALLS);
  EXPECT_EQ(client.requests().size(), static_cast<size_t>(CALLS));
}

}  // namespace
}  // namespace llm
