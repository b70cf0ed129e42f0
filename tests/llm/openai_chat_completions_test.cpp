#include "llm/openai_chat_completions.hpp"

#include <gtest/gtest.h>

#include <string>

#include "llm/client.hpp"
#include "llm/errors.hpp"
#include "llm/fake_provider.hpp"
#include "llm/provider_answers.hpp"
#include "llm/scoped_env.hpp"
#include "llm/settings.hpp"
#include "llm/temp_dir.hpp"
#include "support/closed_port.hpp"

namespace llm {
namespace {

using llm_testing::FakeProvider;
using llm_testing::ScopedEnv;
using llm_testing::ScriptedAnswer;
using llm_testing::TempDir;

const std::filesystem::path TESTDATA = TESTDATA_DIR;

// A clean environment under the compatible provider, its models named.
struct CompatEnvironment {
  TempDir app;
  ScopedEnv env;
  explicit CompatEnvironment(const std::string& base_url = "http://127.0.0.1:9/v1") {
    llm_testing::clear_llm_environment(env);
    env.set("QUAVIX_APP_DIR", app.path().string());
    env.set("QUAVIX_DATA_DIR", app.path().string());
    env.set("ORVANE_LLM_PROVIDER", "openai_compatible");
    env.set("ORVANE_COMPAT_BASE_URL", base_url);
    env.set("ORVANE_COMPAT_MODEL", "local-model");
  }
};

ToolDefinition transpose_tool() {
  return {"transpose_notes", "Shift pitches",
          core::Json::parse(R"({"type":"object","properties":{"semitones":{"type":"integer"}},)"
                            R"("required":["semitones"],"additionalProperties":false})")};
}

TEST(ChatCompletionsRender, BodiesOfTheCallShapes) {
  CompatEnvironment compat;
  compat.env.set("ORVANE_COMPAT_MODEL_EDITOR", "big-coder");
  const core::Json schema = core::Json::parse(R"({"type":"object","properties":{}})");
  struct Row {
    const char* name;
    ModelCall call;
    const char* body;
  };
  const Row rows[] = {
      {"a question with earlier turns; other roles and blank turns are left out",
       ModelCall{.system_text = "You are a producer.",
                 .layout = PromptLayout::inline_system,
                 .turns = {{"user", " hi "}, {"tool", "x"}, {"assistant", "  "}, {"assistant", "hello"}},
                 .user_parts = {"first", "", "second"},
                 .reasoning_level = ReasoningLevel::none},
       R"({"model":"local-model","messages":[{"role":"system","content":"You are a producer."},)"
       R"({"role":"user","content":"hi"},{"role":"assistant","content":"hello"},)"
       R"({"role":"user","content":"first\n\nsecond"}]})"},
      {"an edit: its own model, a schema, a limit and the reasoning effort",
       ModelCall{.kind = LlmCallKind::editor,
                 .role = ModelRole::editor,
                 .system_text = "Edit.",
                 .user_text = "the clip",
                 .output_schema = schema,
                 .output_schema_where_needed = true,
                 .max_output_tokens = 16000,
                 .reasoning_level = ReasoningLevel::high},
       R"({"model":"big-coder","messages":[{"role":"system","content":"Edit."},)"
       R"({"role":"user","content":"the clip"}],"max_tokens":16000,"response_format":{"type":"json_schema",)"
       R"("json_schema":{"name":"midi_edit","strict":true,"schema":{"type":"object","properties":{}}}},)"
       R"("reasoning_effort":"high"})"},
      {"a classifier-key call never reasons; suggestions take the default model",
       ModelCall{.kind = LlmCallKind::suggest,
                 .key_role = ApiKeyRole::classifier,
                 .user_text = "digest",
                 .reasoning_level = ReasoningLevel::medium},
       R"({"model":"local-model","messages":[{"role":"user","content":"digest"}]})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(render_chat_completions_request(row.call).body.dump(), row.body);
  }
}

TEST(ChatCompletionsRender, ToolRoundsResendTheWholeList) {
  CompatEnvironment compat;
  const core::Json first_answer =
      core::Json::parse(llm_testing::read_file(TESTDATA / "chat-completions-tool-calls.json"));
  const ModelAnswer asked = read_chat_completions_answer(first_answer);
  ModelCall call{.kind = LlmCallKind::cowork,
                 .role = ModelRole::cowork,
                 .system_text = "Collab.",
                 .user_text = "transpose the chorus",
                 .tools = {transpose_tool()},
                 .tool_rounds = {{first_answer, asked.tool_calls, {"done", "no such clip"}}}};
  const WireRequest request = render_chat_completions_request(call);
  EXPECT_EQ(request.model_setting, "ORVANE_COMPAT_MODEL");
  EXPECT_EQ(
      request.body.dump(),
      R"({"model":"local-model","messages":[{"role":"system","content":"Collab."},)"
      R"({"role":"user","content":"transpose the chorus"},{"role":"assistant","content":null,"tool_calls":[)"
      R"({"id":"call_abc","type":"function","function":{"name":"transpose_notes",)"
      R"("arguments":"{\"clip_id\":\"clip-7\",\"semitones\":3}"}},{"id":"call_def","type":"function",)"
      R"("function":{"name":"read_clip","arguments":"{not json"}}]},)"
      R"({"role":"tool","tool_call_id":"call_abc","content":"done"},)"
      R"({"role":"tool","tool_call_id":"call_def","content":"no such clip"}],"tools":[{"type":"function",)"
      R"("function":{"name":"transpose_notes","description":"Shift pitches","parameters":{"type":"object",)"
      R"("properties":{"semitones":{"type":"integer"}},"required":["semitones"],"additionalProperties":false},)"
      R"("strict":true}}]})");

  // Arguments another format read as an object go back as JSON text.
  call.tool_rounds = {{core::Json::object(), {{"transpose_notes", "c1", {{"semitones", 2}}}}, {"ok"}}};
  EXPECT_EQ(
      render_chat_completions_request(call).body["messages"][2]["tool_calls"][0]["function"]["arguments"],
      R"({"semitones":2})");
}

TEST(ChatCompletionsRender, ModelSettingByRoleAndKind) {
  CompatEnvironment compat;
  compat.env.set("ORVANE_COMPAT_MODEL_CLASSIFIER", "tiny");
  compat.env.set("ORVANE_COMPAT_MODEL_SEMANTIC", "chatty");
  compat.env.set("ORVANE_COMPAT_MODEL_EDITOR", "coder");
  compat.env.set("ORVANE_COMPAT_MODEL_COLLAB", "agent");
  compat.env.set("ORVANE_COMPAT_MODEL_SUGGEST", "ideas");
  struct Row {
    ModelRole role;
    LlmCallKind kind;
    const char* model;
    const char* setting;
  };
  const Row rows[] = {
      {ModelRole::classifier, LlmCallKind::classifier, "tiny", "ORVANE_COMPAT_MODEL_CLASSIFIER"},
      {ModelRole::semantic, LlmCallKind::semantic, "chatty", "ORVANE_COMPAT_MODEL_SEMANTIC"},
      {ModelRole::editor, LlmCallKind::editor, "coder", "ORVANE_COMPAT_MODEL_EDITOR"},
      {ModelRole::planner_track_chain, LlmCallKind::planner, "coder", "ORVANE_COMPAT_MODEL_EDITOR"},
      {ModelRole::planner_multi_clip, LlmCallKind::planner, "coder", "ORVANE_COMPAT_MODEL_EDITOR"},
      {ModelRole::operator_agent, LlmCallKind::operator_agent, "agent", "ORVANE_COMPAT_MODEL_COLLAB"},
      {ModelRole::cowork, LlmCallKind::cowork, "agent", "ORVANE_COMPAT_MODEL_COLLAB"},
      {ModelRole::semantic, LlmCallKind::suggest, "ideas", "ORVANE_COMPAT_MODEL_SUGGEST"},
      {ModelRole::semantic, LlmCallKind::suggest_message, "ideas", "ORVANE_COMPAT_MODEL_SUGGEST"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.setting);
    const WireRequest request = render_chat_completions_request({.kind = row.kind, .role = row.role});
    EXPECT_EQ(request.body["model"], row.model);
    EXPECT_EQ(request.model_setting, row.setting);
  }
  // Without an override a role falls back to the shared model, and without
  // that the call names the setting to fill.
  compat.env.set("ORVANE_COMPAT_MODEL_EDITOR", std::nullopt);
  EXPECT_EQ(render_chat_completions_request({.role = ModelRole::editor}).body["model"], "local-model");
  compat.env.set("ORVANE_COMPAT_MODEL", std::nullopt);
  try {
    render_chat_completions_request({.role = ModelRole::editor});
    FAIL() << "expected the missing setting";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "ORVANE_COMPAT_MODEL not found in environment or .env");
  }
}

TEST(ChatCompletionsAnswer, ShapesLocalServersGive) {
  struct Row {
    const char* name;
    core::Json raw;
    const char* text;
    const char* reasoning;
    std::optional<std::string> incomplete;
    std::size_t tool_calls;
  };
  const auto file = [](const char* name) {
    return core::Json::parse(llm_testing::read_file(TESTDATA / name));
  };
  const Row rows[] = {
      {"plain text", core::Json::parse(llm_testing::chat_text_answer_body("hi")), "hi", "", std::nullopt, 0},
      {"tool calls beside reasoning_content", file("chat-completions-tool-calls.json"), "",
       "The user wants the chorus up a minor third.", std::nullopt, 2},
      {"cut off by the token limit", file("chat-completions-length.json"),
       "```json\n{\"midi_json\": {\"notes\": [[60, 0", "", "length", 0},
      {"reasoning field beside fenced JSON", file("chat-completions-reasoning-fenced.json"),
       "Here is the edit:\n```json\n{\"midi_json\": {\"notes\": []}}\n```\nEnjoy!",
       "Keep the bass on the root.", std::nullopt, 0},
      {"content as text parts",
       core::Json::parse(
           R"({"choices":[{"message":{"content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]}}]})"),
       "ab", "", std::nullopt, 0},
      {"no choices", core::Json::parse(R"({"error":"boom"})"), "", "", std::nullopt, 0},
      {"not an object", core::Json::array(), "", "", std::nullopt, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ModelAnswer answer = read_chat_completions_answer(row.raw);
    EXPECT_EQ(answer.format, WireFormat::chat_completions);
    EXPECT_EQ(answer.text, row.text);
    EXPECT_EQ(answer.reasoning_summary, row.reasoning);
    EXPECT_EQ(answer.incomplete_reason, row.incomplete);
    EXPECT_EQ(answer.tool_calls.size(), row.tool_calls);
    EXPECT_EQ(answer.raw, row.raw);
  }
  const ModelAnswer tools = read_chat_completions_answer(file("chat-completions-tool-calls.json"));
  EXPECT_EQ(tools.tool_calls[0].name, "transpose_notes");
  EXPECT_EQ(tools.tool_calls[0].call_id, "call_abc");
  EXPECT_EQ(tools.tool_calls[0].arguments, R"({"clip_id":"clip-7","semitones":3})");  // as written
  EXPECT_EQ(tools.tool_calls[1].arguments, "{not json");
  EXPECT_EQ(describe_missing_text(read_chat_completions_answer(file("chat-completions-length.json"))),
            "chat completions answer carried no text (length). finish_reason='length'");
  EXPECT_EQ(describe_missing_text(read_chat_completions_answer(core::Json::object())),
            "chat completions answer carried no text. finish_reason=None");
}

// The counts as servers speaking Chat Completions report them; the
// Responses API's names where a server uses those.
TEST(ChatCompletionsAnswer, UsageAsServersCountIt) {
  struct Row {
    const char* name;
    const char* usage;
    TokenUsage expected;
  };
  const Row rows[] = {
      {"prompt and completion tokens with the cached part",
       R"({"prompt_tokens":9120,"completion_tokens":1380,"total_tokens":10500,)"
       R"("prompt_tokens_details":{"cached_tokens":6400}})",
       {9120, 1380, 10500, 6400}},
      {"no total: the sum", R"({"prompt_tokens":50,"completion_tokens":7})", {50, 7, 57, std::nullopt}},
      {"the Responses names", R"({"input_tokens":50,"output_tokens":7})", {50, 7, 57, std::nullopt}},
      {"an unreadable count", R"({"prompt_tokens":"many","completion_tokens":7})", {}},
      {"no usage", "null", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const TokenUsage usage = read_chat_completions_answer({{"usage", core::Json::parse(row.usage)}}).usage;
    EXPECT_EQ(usage.input_tokens, row.expected.input_tokens);
    EXPECT_EQ(usage.output_tokens, row.expected.output_tokens);
    EXPECT_EQ(usage.total_tokens, row.expected.total_tokens);
    EXPECT_EQ(usage.cached_input_tokens, row.expected.cached_input_tokens);
  }
}

TEST(ChatCompletionsTransport, PostsToTheBaseWithTheOptionalKey) {
  FakeProvider fake;
  CompatEnvironment compat(fake.base_url() + "/v1//");
  fake.set_default("POST", "/v1/chat/completions",
                   ScriptedAnswer::json(200, llm_testing::chat_text_answer_body("ok")));
  HttpLlmClient client;
  OpenAICallBudget budget;
  EXPECT_EQ(client.call({.user_text = "q", .budget = &budget}).text, "ok");
  compat.env.set("ORVANE_COMPAT_API_KEY", "sk-local-SECRET");
  EXPECT_EQ(client.call({.user_text = "q", .budget = &budget}).text, "ok");
  EXPECT_EQ(budget.used, 2);
  const auto sent = fake.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].header("Authorization"), std::nullopt);
  EXPECT_EQ(sent[0].body, R"({"model":"local-model","messages":[{"role":"user","content":"q"}]})");
  EXPECT_EQ(sent[1].header("Authorization"), "Bearer sk-local-SECRET");
  EXPECT_EQ(detail::redact_headers({{"Authorization", "Bearer sk-local-SECRET"}})[0].second,
            "Bearer <redacted>");
}

TEST(ChatCompletionsTransport, ErrorsNameTheSetting) {
  FakeProvider fake;
  CompatEnvironment compat(fake.base_url() + "/v1");
  const std::string base = fake.base_url() + "/v1";
  const std::string path = "/v1/chat/completions";
  struct Row {
    const char* name;
    ScriptedAnswer answer;
    std::string message;
  };
  const Row rows[] = {
      {"an unknown model (404, as vLLM and Ollama say it)",
       ScriptedAnswer::json(
           404, R"({"error":{"message":"model \"local-model\" not found, try pulling it first"}})"),
       "the model server at " + base +
           " does not know the model 'local-model': set ORVANE_COMPAT_MODEL_EDITOR to a model it serves"},
      {"model_not_found at another status",
       ScriptedAnswer::json(400, R"({"error":{"message":"nope","code":"model_not_found"}})"),
       "the model server at " + base +
           " does not know the model 'local-model': set ORVANE_COMPAT_MODEL_EDITOR to a model it serves"},
      {"a route the server lacks", ScriptedAnswer::json(404, R"({"detail":"Not Found"})"),
       "the model server at " + base +
           " has no /chat/completions route: ORVANE_COMPAT_BASE_URL usually ends in /v1"},
      {"another failure keeps its status", ScriptedAnswer::json(500, R"({"error":"oops"})"),
       "HTTP Error 500: Internal Server Error"},
  };
  compat.env.set("ORVANE_COMPAT_MODEL_EDITOR", "local-model");
  HttpLlmClient client;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fake.enqueue("POST", path, row.answer);
    try {
      client.call({.kind = LlmCallKind::editor, .role = ModelRole::editor, .user_text = "x"});
      FAIL() << "expected an error";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(error.what(), row.message);
    }
  }
  fake.enqueue(
      "POST", path,
      ScriptedAnswer::json(429, R"({"error":{"message":"Too many requests","type":"rate_limit_error"}})",
                           {{"Retry-After", "7"}}));
  try {
    client.call({.user_text = "x"});
    FAIL() << "expected RateLimitError";
  } catch (const RateLimitError& error) {
    EXPECT_EQ(error.retry_after(), 7);
    EXPECT_STREQ(error.what(), "Rate limit reached: Too many requests. Try again in 7 seconds.");
  }

  const std::string closed = testing_support::closed_port_url();
  compat.env.set("ORVANE_COMPAT_BASE_URL", closed + "/v1/");
  try {
    client.call({.user_text = "x"});
    FAIL() << "expected a connection error";
  } catch (const net::ConnectionError& error) {
    EXPECT_EQ(error.what(), "cannot reach the model server at " + closed + "/v1: is it running?");
  }
  compat.env.set("ORVANE_COMPAT_BASE_URL", std::nullopt);
  try {
    client.call({.user_text = "x"});
    FAIL() << "expected the missing setting";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "ORVANE_COMPAT_BASE_URL not found in environment or .env");
  }
}

TEST(CompatSettings, ReadFromEnvironmentThenDotenv) {
  CompatEnvironment compat;
  compat.env.set("ORVANE_COMPAT_BASE_URL", std::nullopt);
  compat.env.set("ORVANE_COMPAT_MODEL", std::nullopt);
  compat.app.write("src/.env",
                   "ORVANE_COMPAT_BASE_URL=http://127.0.0.1:1234/v1/\nORVANE_COMPAT_MODEL='qwen'\n"
                   "ORVANE_COMPAT_API_KEY=\"sk-x\"\nORVANE_COMPAT_TIMEOUT_SECONDS=1800\n");
  EXPECT_EQ(compat_base_url(), "http://127.0.0.1:1234/v1");
  EXPECT_EQ(compat_model_for_role(ModelRole::editor), "qwen");
  EXPECT_EQ(compat_api_key(), "sk-x");
  EXPECT_EQ(compat_request_timeout(), std::chrono::seconds(1800));
  EXPECT_FALSE(provider_keys_needed());
  EXPECT_TRUE(openai_key_available());
  EXPECT_EQ(model_for_role(ModelRole::cowork), "qwen");
  EXPECT_EQ(key_env_names(LlmProvider::openai_compatible), std::vector<std::string>{"ORVANE_COMPAT_API_KEY"});
  compat.env.set("ORVANE_COMPAT_MODEL", "env-wins");
  EXPECT_EQ(compat_model_for_role(ModelRole::editor), "env-wins");

  for (const char* bad : {"0", "-5", "ten", "12s", ""}) {
    SCOPED_TRACE(bad);
    compat.env.set("ORVANE_COMPAT_TIMEOUT_SECONDS", bad);
    if (std::string(bad).empty()) compat.app.write("src/.env", "");
    EXPECT_EQ(compat_request_timeout(), DEFAULT_COMPAT_TIMEOUT);
  }
  compat.env.set("ORVANE_COMPAT_TIMEOUT_SECONDS", "99999999999");
  EXPECT_EQ(compat_request_timeout(), std::chrono::hours(24));
}

TEST(CompatProvider, FamilyAndReasoningScale) {
  CompatEnvironment compat;
  EXPECT_EQ(resolve_provider(), LlmProvider::openai_compatible);
  EXPECT_EQ(provider_name(LlmProvider::openai_compatible), "openai_compatible");
  EXPECT_FALSE(uses_openai_api());
  EXPECT_FALSE(uses_anthropic_api());
  EXPECT_FALSE(uses_bedrock_transport());
  EXPECT_TRUE(uses_chat_completions_api());
  // The user's level goes through as it is, "none" included.
  EXPECT_EQ(request_reasoning_level(ReasoningLevel::none), ReasoningLevel::none);
  EXPECT_EQ(request_reasoning_level(ReasoningLevel::low), ReasoningLevel::low);
}

}  // namespace
}  // namespace llm
