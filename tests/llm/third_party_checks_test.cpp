// Checks against things no one here wrote, both pinned in npm/package-lock.json
// (install with tests/llm/npm/install.sh): end-to-end calls against a
// third-party mock of the provider APIs, and the request bodies our transport
// sends type-checked with tsc --strict against the providers' official SDK
// request types. Skipped, saying why, when node or the packages are missing.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "llm/client.hpp"
#include "llm/errors.hpp"
#include "llm/extraction.hpp"
#include "llm/fake_provider.hpp"
#include "llm/scoped_env.hpp"
#include "llm/temp_dir.hpp"
#include "llm/transport.hpp"
#include "llm/wire_calls.hpp"
#include "support/process.hpp"

namespace llm {
namespace {

using llm_testing::FakeProvider;
using llm_testing::ScopedEnv;
using llm_testing::ScriptedAnswer;
using llm_testing::send_messages;
using llm_testing::send_responses;
using llm_testing::TempDir;

const std::filesystem::path NPM = NPM_DIR;

// Returns the full path of `program` on PATH, or "".
std::string which(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::filesystem::path candidate = std::filesystem::path(rest.substr(0, colon)) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  return "";
}

bool tools_present(std::string* why) {
  if (which("node").empty()) {
    *why = "node is not installed";
    return false;
  }
  if (!std::filesystem::exists(NPM / "node_modules" / "@copilotkit" / "aimock") ||
      !std::filesystem::exists(NPM / "node_modules" / "typescript")) {
    *why = "npm packages missing: run tests/llm/npm/install.sh";
    return false;
  }
  return true;
}

class AimockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!tools_present(&why)) GTEST_SKIP() << why;
    mock_ = std::make_unique<testing_support::ChildProcess>(std::vector<std::string>{
        which("node"), (NPM / "node_modules/@copilotkit/aimock/dist/cli.js").string(), "-p", "0", "-h",
        "127.0.0.1", "-f", (std::filesystem::path(TESTDATA_DIR) / "aimock" / "fixtures.json").string()});
    const auto line = mock_->wait_for_line("listening on http://127.0.0.1:", std::chrono::seconds(30));
    ASSERT_TRUE(line.has_value()) << mock_->output();
    base_url_ = line->substr(line->find("http://"));
    llm_testing::clear_llm_environment(env_);
    env_.set("QUAVIX_OPENAI_BASE_URL", base_url_);
    env_.set("QUAVIX_ANTHROPIC_BASE_URL", base_url_);
    env_.set("QUAVIX_BEDROCK_BASE_URL", base_url_);
    env_.set("QUAVIX_APP_DIR", app_.path().string());
    env_.set("QUAVIX_DATA_DIR", app_.path().string());
  }
  void TearDown() override {
    if (mock_) mock_->stop(SIGTERM);
  }

  std::unique_ptr<testing_support::ChildProcess> mock_;
  std::string base_url_;
  TempDir app_;
  ScopedEnv env_;
};

TEST_F(AimockTest, OpenAITextAnswer) {
  const core::Json answer = send_responses({.body = {{"model", "gpt-5.4"}, {"input", "say hi"}},
                                            .call_kind = LlmCallKind::semantic,
                                            .api_key = "sk-mock"});
  EXPECT_EQ(detail::extract_text_from_openai_response(answer), "Hi there!");
  EXPECT_EQ(describe_incomplete_openai_response(answer), std::nullopt);
}

TEST_F(AimockTest, AnthropicToolCall) {
  const core::Json parameters = core::Json::parse(
      R"({"type":"object","properties":{"clip_id":{"type":"string"},"semitones":{"type":"integer"}}})");
  const core::Json answer = send_messages({.role = ModelRole::classifier,
                                           .api_key = "sk-ant-mock",
                                           .system_text = "You edit clips.",
                                           .user_text = "transpose the chorus",
                                           .tools = {{"transpose_notes", "Shift pitches", parameters}},
                                           .max_output_tokens = 1000});
  EXPECT_EQ(answer["stop_reason"], "tool_use");
  EXPECT_EQ(answer["content"][0]["name"], "transpose_notes");
  EXPECT_EQ(answer["content"][0]["input"]["semitones"], 3);
  EXPECT_EQ(describe_incomplete_anthropic_response(answer), std::nullopt);
}

TEST_F(AimockTest, BedrockTextAnswer) {
  env_.set("ORVANE_LLM_PROVIDER", "anthropic");
  env_.set("ORVANE_ANTHROPIC_BEDROCK", "1");
  env_.set("AWS_BEARER_TOKEN_BEDROCK", "bedrock-mock");
  const core::Json answer = send_messages(
      {.role = ModelRole::classifier, .system_text = "s", .user_text = "say hi", .max_output_tokens = 1000});
  EXPECT_EQ(detail::extract_text_from_anthropic_response(answer), "Hi there!");
}

TEST_F(AimockTest, RateLimitAndOverload) {
  try {
    send_responses({.body = {{"model", "gpt-5.4"}, {"input", "hit the rate limit"}},
                    .call_kind = LlmCallKind::editor,
                    .api_key = "sk-mock"});
    FAIL() << "expected RateLimitError";
  } catch (const RateLimitError& error) {
    EXPECT_TRUE(std::string(error.what())
                    .starts_with("Rate limit exceeded for requests. Limit: rate limit exceeded."))
        << error.what();
  }
  try {
    send_messages({.role = ModelRole::classifier,
                   .api_key = "sk-ant-mock",
                   .system_text = "s",
                   .user_text = "overload it"});
    FAIL() << "expected RateLimitError";
  } catch (const RateLimitError& error) {
    EXPECT_STREQ(error.what(), "Anthropic is temporarily overloaded (529). Try again in a moment.");
    EXPECT_EQ(error.details()["code"], "overloaded_error");
  }
}

// The Chat Completions provider against the mock's /v1/chat/completions: a
// question, an edit answered in a code fence, a tool round resent whole, a 429.
TEST_F(AimockTest, ChatCompletionsCallsEndToEnd) {
  env_.set("ORVANE_LLM_PROVIDER", "openai_compatible");
  env_.set("ORVANE_COMPAT_BASE_URL", base_url_ + "/v1/");
  env_.set("ORVANE_COMPAT_MODEL", "local-model");
  HttpLlmClient client;
  OpenAICallBudget budget;
  EXPECT_EQ(client.call({.system_text = "s", .user_text = "say hi", .budget = &budget}).text, "Hi there!");

  const core::Json schema = core::Json::parse(
      R"({"type":"object","properties":{"edit_summary":{"type":"string"},"midi_json":{"type":"object"}},"required":["edit_summary","midi_json"],"additionalProperties":false})");
  const ModelAnswer edit = client.call({.kind = LlmCallKind::editor,
                                        .role = ModelRole::editor,
                                        .system_text = "Edit.",
                                        .user_parts = {"make bar 2 swing"},
                                        .output_schema = schema,
                                        .max_output_tokens = 16000,
                                        .reasoning_level = ReasoningLevel::medium,
                                        .budget = &budget});
  const std::optional<core::Json> parsed = extract_json_object_from_text(edit.text);
  ASSERT_TRUE(parsed.has_value()) << edit.text;
  EXPECT_EQ((*parsed)["edit_summary"], "Swung bar 2.");

  const ToolDefinition tool{
      "transpose_notes", "Shift pitches",
      core::Json::parse(R"({"type":"object","properties":{"clip_id":{"type":"string"},)"
                        R"("semitones":{"type":"integer"}},"required":["clip_id","semitones"],)"
                        R"("additionalProperties":false})")};
  ModelCall collab{.kind = LlmCallKind::cowork,
                   .role = ModelRole::cowork,
                   .system_text = "Collab.",
                   .user_text = "transpose the chorus",
                   .tools = {tool},
                   .budget = &budget};
  const ModelAnswer asked = client.call(collab);
  ASSERT_EQ(asked.tool_calls.size(), 1u);
  EXPECT_EQ(asked.tool_calls[0].name, "transpose_notes");
  ASSERT_TRUE(asked.tool_calls[0].arguments.is_string());
  EXPECT_EQ(core::Json::parse(asked.tool_calls[0].arguments.get<std::string>())["semitones"], 3);
  // The continuation carries the tool output; the mock answers it by the
  // last user message again, so it only has to accept the shape.
  collab.tool_rounds = {{asked.raw, asked.tool_calls, {"transposed 12 notes"}}};
  EXPECT_NO_THROW(client.call(collab));
  EXPECT_EQ(budget.used, 4);

  try {
    client.call({.user_text = "hit the rate limit"});
    FAIL() << "expected RateLimitError";
  } catch (const RateLimitError& error) {
    EXPECT_TRUE(std::string(error.what()).starts_with("Rate limit exceeded for requests.")) << error.what();
  }
}

// Sends a set of realistic calls through the transport to the fake and returns
// the bodies it received, for the type check.
struct WireBodies {
  std::vector<std::string> openai;
  std::vector<std::string> anthropic;
  std::vector<std::string> chat;
};

WireBodies record_wire_bodies() {
  FakeProvider fake;
  TempDir app;
  ScopedEnv env;
  llm_testing::clear_llm_environment(env);
  env.set("QUAVIX_OPENAI_BASE_URL", fake.base_url());
  env.set("QUAVIX_ANTHROPIC_BASE_URL", fake.base_url());
  env.set("QUAVIX_APP_DIR", app.path().string());
  env.set("ORVANE_LLM_PROVIDER", "anthropic");
  fake.set_default("POST", "/v1/responses", ScriptedAnswer::json(200, R"({"output_text":"{}"})"));
  fake.set_default("POST", "/v1/messages", ScriptedAnswer::json(200, R"({"content":[]})"));
  const core::Json schema = core::Json::parse(
      R"({"type":"object","properties":{"intent":{"type":"string","enum":["edit","question"]},"bpm":{"type":["number","null"]}},"required":["intent","bpm"],"additionalProperties":false})");
  const core::Json tools = core::Json::parse(
      R"([{"type":"function","name":"transpose_notes","description":"Shift pitches","parameters":{"type":"object","properties":{"semitones":{"type":"integer"}},"required":["semitones"],"additionalProperties":false},"strict":true}])");
  send_responses(
      {.body = {{"model", "gpt-5.4-mini"},
                {"instructions", "Classify the request."},
                {"input", {{{"role", "user"}, {"content", "make it swing"}}}},
                {"text",
                 {{"format",
                   {{"type", "json_schema"}, {"name", "intent"}, {"schema", schema}, {"strict", true}}}}},
                {"max_output_tokens", 400}},
       .call_kind = LlmCallKind::classifier,
       .key_role = ApiKeyRole::classifier,
       .api_key = "k",
       .reasoning_level = ReasoningLevel::high});
  send_responses({.body = {{"model", "gpt-5.4"},
                           {"input", "transpose the chorus"},
                           {"tools", tools},
                           {"tool_choice", "auto"},
                           {"previous_response_id", "resp_1"},
                           {"max_output_tokens", 4000}},
                  .call_kind = LlmCallKind::editor,
                  .key_role = ApiKeyRole::response,
                  .api_key = "k",
                  .reasoning_level = ReasoningLevel::medium,
                  .reasoning_summary = ReasoningSummaryLevel::automatic});
  const core::Json anthropic_parameters = core::Json::parse(
      R"({"type":"object","properties":{"semitones":{"type":"integer"}},"required":["semitones"]})");
  HttpLlmClient messages;
  messages.call({.role = ModelRole::classifier,
                 .api_key = "k",
                 .system_text = "You classify.",
                 .turns = {{"user", "hi"}, {"assistant", "hello"}},
                 .user_text = "make it swing",
                 .output_schema = schema,
                 .max_output_tokens = 2000,
                 .reasoning_level = ReasoningLevel::high});
  messages.call({.role = ModelRole::editor,
                 .api_key = "k",
                 .system_text = "You edit.",
                 .user_text = "transpose",
                 .cache_system_prompt = true,
                 .tools = {{"transpose_notes", "Shift pitches", anthropic_parameters}},
                 .max_output_tokens = 16000,
                 .reasoning_level = ReasoningLevel::medium});
  messages.call({.role = ModelRole::planner_track_chain,
                 .api_key = "k",
                 .provider = LlmProvider::anthropic_opus_4_6,
                 .system_text = "You plan.",
                 .user_text = "plan",
                 .output_schema = schema});
  // A question, an edit and a tool continuation under the compatible provider.
  env.set("ORVANE_LLM_PROVIDER", "openai_compatible");
  env.set("ORVANE_COMPAT_BASE_URL", fake.base_url() + "/v1");
  env.set("ORVANE_COMPAT_MODEL", "local-model");
  fake.set_default("POST", "/v1/chat/completions",
                   ScriptedAnswer::json(200, R"({"choices":[{"message":{"content":"{}"}}]})"));
  HttpLlmClient client;
  client.call({.system_text = "s", .turns = {{"user", "hi"}, {"assistant", "hello"}}, .user_text = "q"});
  client.call({.kind = LlmCallKind::editor,
               .role = ModelRole::editor,
               .user_parts = {"a", "b"},
               .output_schema = schema,
               .max_output_tokens = 16000,
               .reasoning_level = ReasoningLevel::high});
  const core::Json asked = core::Json::parse(
      R"({"choices":[{"message":{"role":"assistant","content":null,"tool_calls":[{"id":"call_1","type":"function","function":{"name":"transpose_notes","arguments":"{\"semitones\":3}"}}]}}]})");
  client.call({.kind = LlmCallKind::cowork,
               .role = ModelRole::cowork,
               .system_text = "c",
               .user_text = "transpose",
               .tools = {{"transpose_notes", "Shift pitches", tools[0]["parameters"]}},
               .tool_rounds = {{asked, {{"transpose_notes", "call_1", R"({"semitones":3})"}}, {"ok"}}}});
  WireBodies bodies;
  for (const auto& request : fake.requests())
    (request.path == "/v1/responses"          ? bodies.openai
     : request.path == "/v1/chat/completions" ? bodies.chat
                                              : bodies.anthropic)
        .push_back(request.body);
  return bodies;
}

TEST(WireTypes, RequestBodiesTypeCheckAgainstOfficialSdks) {
  std::string why;
  if (!tools_present(&why)) GTEST_SKIP() << why;
  const WireBodies bodies = record_wire_bodies();
  ASSERT_EQ(bodies.openai.size(), 2u);
  ASSERT_EQ(bodies.anthropic.size(), 3u);
  ASSERT_EQ(bodies.chat.size(), 3u);
  TempDir dir;
  std::string source =
      "import type { ResponseCreateParamsNonStreaming } from \"openai/resources/responses/responses\";\n"
      "import type { MessageCreateParamsNonStreaming } from "
      "\"@anthropic-ai/sdk/resources/messages/messages\";\n"
      "import type { ChatCompletionCreateParamsNonStreaming } from "
      "\"openai/resources/chat/completions/completions\";\n";
  for (size_t i = 0; i < bodies.chat.size(); ++i)
    source += "export const chat" + std::to_string(i) +
              ": ChatCompletionCreateParamsNonStreaming = " + bodies.chat[i] + ";\n";
  for (size_t i = 0; i < bodies.openai.size(); ++i)
    source += "export const openai" + std::to_string(i) +
              ": ResponseCreateParamsNonStreaming = " + bodies.openai[i] + ";\n";
  for (size_t i = 0; i < bodies.anthropic.size(); ++i)
    source += "export const anthropic" + std::to_string(i) +
              ": MessageCreateParamsNonStreaming = " + bodies.anthropic[i] + ";\n";
  // A deliberately wrong body proves the check bites: it must fail alone.
  const std::string broken =
      "import type { MessageCreateParamsNonStreaming } from "
      "\"@anthropic-ai/sdk/resources/messages/messages\";\n"
      "export const bad: MessageCreateParamsNonStreaming = {\"model\":\"m\",\"max_tokens\":1,\"messages\":[],"
      "\"thinking\":{\"type\":\"enabeld\"}};\n";
  dir.write("wire.ts", source);
  dir.write("broken.ts", broken);
  auto tsc = [&](const char* file) {
    const std::string command =
        "cd '" + NPM.string() + "' && node node_modules/typescript/bin/tsc --strict --noEmit " +
        "--skipLibCheck --target es2022 --module commonjs --moduleResolution node --baseUrl '" +
        (NPM / "node_modules").string() + "' '" + (dir.path() / file).string() + "' > '" +
        (dir.path() / "tsc.log").string() + "' 2>&1";
    const int status = std::system(command.c_str());
    return std::make_pair(status, llm_testing::read_file(dir.path() / "tsc.log"));
  };
  const auto [status, log] = tsc("wire.ts");
  EXPECT_EQ(status, 0) << log << "\n" << source;
  const auto [broken_status, broken_log] = tsc("broken.ts");
  EXPECT_NE(broken_status, 0);
  EXPECT_NE(broken_log.find("enabeld"), std::string::npos) << broken_log;
}

}  // namespace
}  // namespace llm
