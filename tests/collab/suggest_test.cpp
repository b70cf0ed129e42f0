// Proactive suggestions in process, against a scripted client: which of the
// model's items are kept, what each call is sent under each provider setting,
// and how the announcement degrades.
#include "collab/suggest.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "collab/suggest_test_support.hpp"
#include "llm/errors.hpp"
#include "llm/scoped_env.hpp"
#include "llm/scripted_llm_client.hpp"
#include "llm/temp_dir.hpp"
#include "support/log_capture.hpp"
#include "support/text_match.hpp"

namespace {

using collab::call_suggest;
using collab::call_suggest_message;
using core::Json;
using llm::ReasoningLevel;
using llm_testing::ScriptedLlmClient;
using suggest_testing::suggestion;
using suggest_testing::titles;
using suggest_testing::without;
using testing_support::regex_match;

const testing_support::Pattern UUID4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

Json openai_answer(const std::string& text) {
  return {{"output", Json::array({{{"type", "message"},
                                   {"content", Json::array({{{"type", "output_text"}, {"text", text}}})}}})}};
}

Json anthropic_answer(const std::string& text) {
  return {{"content", Json::array({{{"type", "text"}, {"text", text}}})}, {"stop_reason", "end_turn"}};
}

// LLM settings of one test, starting from a clean slate; no .env is found.
class LlmSettings {
 public:
  // Order matters: inherited LLM variables are cleared, the app directory is pointed at a
  // temporary one, and the test's own values come last so that they win. The object has to be a
  // named local that outlives the calls, since the settings are read from the environment while
  // they run.
  explicit LlmSettings(std::map<std::string, std::string> values = {}) {
    llm_testing::clear_llm_environment(env_);
    env_.set("QUAVIX_APP_DIR", dir_.path().string());
    for (const auto& [name, value] : values)
      env_.set(name, value);
  }

 private:
  // Declared before env_, so it is destroyed after it, and the directory exists for as long as the
  // setting that names it.
  llm_testing::TempDir dir_;
  testing_support::ScopedEnv env_;
};

const std::map<std::string, std::string> OPEN_AI = {{"OPENAI_RESPONSE_KEY", "sk-response"}};
const std::map<std::string, std::string> PROXY = {{"ORVANE_PROXY_URL", "http://127.0.0.1:9/"},
                                                  {"ORVANE_BETA_TOKEN", "beta"}};

TEST(SuggestFilter, KeepsOnlyWellFormedItemsOfTheAllowedKinds) {
  const LlmSettings settings(OPEN_AI);
  // Two more than the limit of five, numbered so that the result shows which ones were cut.
  Json seven = Json::array();
  for (int i = 1; i <= 7; ++i)
    seven.push_back(suggestion("s" + std::to_string(i)));
  // Ten entries to drop, then two to keep. An item has to be an object whose kind is an allowed
  // string, matched by case ("Pattern" fails), and whose editPlan is an object with a type other
  // than mix_param. The valid ones stand at the end, so a filter that stops at the first bad item
  // would return nothing.
  Json mixed = Json::array({
      suggestion("mix kind", "mix"),
      suggestion("mix param plan", "pattern", {{"type", "mix_param"}, {"instructions", "louder"}}),
      without(suggestion("no plan"), "editPlan"),
      suggestion("plan as text", "pattern", "midi_rewrite"),
      suggestion("plan without type", "pattern", {{"clipId", "c1"}}),
      suggestion("kind in capitals", "Pattern"),
      suggestion("kind as list", Json::array({"pattern"})),
      "pattern",
      nullptr,
      42,
      suggestion("a", "harmony",
                 {{"type", "midi_rewrite_multi"},
                  {"clips", Json::array({{{"clipId", "c1"}, {"barRange", {1, 4}}}})},
                  {"instructions", "voice it wider"}}),
      suggestion("b"),
  });

  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> titles;
  };
  // The unusable shapes at the end give an empty list, not an exception. A bare list is refused
  // even though its item is valid, because the answer has to be an object with a suggestions list.
  const Case cases[] = {
      {"seven valid: the first five, in order",
       Json{{"suggestions", seven}}.dump(),
       {"s1", "s2", "s3", "s4", "s5"}},
      {"dropped items do not end the walk", Json{{"suggestions", mixed}}.dump(), {"a", "b"}},
      {"fenced, with prose around",
       "Here you go:\n```json\n" + Json{{"suggestions", Json::array({suggestion("f")})}}.dump(2) +
           "\n```\nHope it helps!",
       {"f"}},
      {"suggestions not a list", Json{{"suggestions", suggestion("x")}}.dump(), {}},
      {"no suggestions member", Json{{"ideas", Json::array({suggestion("x")})}}.dump(), {}},
      {"a bare list is no object", Json::array({suggestion("x")}).dump(), {}},
      {"prose only", "I could not find anything to improve.", {}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    ScriptedLlmClient client;
    client.then_answer(openai_answer(row.text));
    const Json accepted = call_suggest(client, {{"hash", "h"}});
    EXPECT_EQ(titles(accepted), row.titles);
  }
  // Accepted items pass through unchanged, members the service does not read included.
  Json extra = suggestion("x");
  extra["confidence"] = 0.8;
  EXPECT_EQ(collab::detail::accepted_suggestions(Json::array({extra})), Json::array({extra}));
}

TEST(SuggestCall, LogsAnUnparseableAnswerCutToTwoHundredCharacters) {
  const LlmSettings settings(OPEN_AI);
  std::string text;
  // 150 two-byte characters and 100 of one byte make 250 characters in 400 bytes. Cut to 200
  // characters, 150 accented ones and 50 x remain, 350 bytes. A cut at 200 bytes would leave just
  // 100 accented ones.
  for (int i = 0; i < 150; ++i)
    text += "\u00e9";  // two bytes each: the cut counts characters
  text += std::string(100, 'x');
  ScriptedLlmClient client;
  client.then_answer(openai_answer(text));
  Json accepted;
  const std::string log =
      testing_support::captured_log([&] { accepted = call_suggest(client, Json::object()); });
  EXPECT_EQ(accepted, Json::array());
  // substr counts bytes, so 300 covers exactly the 150 two-byte characters; the 50 x that still
  // fit are added separately.
  EXPECT_EQ(log, "[backend] WARNING: [suggest] LLM returned no parseable JSON; raw: " + text.substr(0, 300) +
                     std::string(50, 'x') + "\n");
}

// The environment alone decides which key a call carries or which error it gives. Both functions
// are run for each row, as they must agree on the key but differ in what a missing one does.
TEST(SuggestCall, KeysPerProviderSetting) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string missing_key_error;  // empty: a call is made with `key`
    std::string key;
  };
  const Case cases[] = {
      {"OpenAI without a key", {}, "OPENAI_RESPONSE_KEY not set", ""},
      {"Anthropic without a key",
       {{"ORVANE_LLM_PROVIDER", "anthropic"}},
       "ANTHROPIC_RESPONSE_KEY not set",
       ""},
      {"OpenAI with a key", OPEN_AI, "", "sk-response"},
      {"proxy needs no key", PROXY, "", ""},
      {"Anthropic with the older key name",
       {{"ORVANE_LLM_PROVIDER", "anthropic"}, {"ANTHROPIC_RESPONSE_KEY", "sk-old"}},
       "",
       "sk-old"},
      // Bedrock calls carry the Bedrock token, which the transport checks.
      {"Bedrock needs no Anthropic key",
       {{"ORVANE_LLM_PROVIDER", "anthropic-opus-4-6"}, {"ORVANE_ANTHROPIC_BEDROCK", "1"}},
       "",
       ""},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const LlmSettings settings(row.env);
    // Picks the answer shape the chosen provider's reader expects. It holds as long as the rows
    // that set this variable all name an Anthropic provider.
    const bool anthropic = row.env.count("ORVANE_LLM_PROVIDER") != 0;
    ScriptedLlmClient client;
    const Json answer = Json{{"suggestions", Json::array({suggestion("k")})}};
    if (row.missing_key_error.empty()) {
      client.then_answer(anthropic ? anthropic_answer(answer.dump()) : openai_answer(answer.dump()));
      client.then_answer(anthropic ? anthropic_answer("Take a look.") : openai_answer("Take a look."));
      EXPECT_EQ(titles(call_suggest(client, Json::object())), std::vector<std::string>{"k"});
      EXPECT_EQ(call_suggest_message(client, Json::array({suggestion("k")})), "Take a look.");
      ASSERT_EQ(client.requests().size(), 2u);
      for (const auto& request : client.requests())
        EXPECT_EQ(request.api_key, row.key);
      continue;
    }
    // call_suggest lets the missing key out as an exception, while the announcement below turns
    // the same failure into the fallback text.
    try {
      call_suggest(client, Json::object());
      ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), row.missing_key_error.c_str());
    }
    EXPECT_EQ(call_suggest_message(client, Json::array({suggestion("k")})), collab::SUGGEST_FALLBACK_MESSAGE);
    // The key is checked before the client is used, so neither call got as far as a request.
    EXPECT_TRUE(client.requests().empty());
  }
}

TEST(SuggestCall, CarriesNoBudgetNoTelemetryAndTheDigestAsSpacedJson) {
  // Key order kept, ", " and ": " separators, non-ASCII as \u escapes.
  const Json digest = {{"hash", "abc"},
                       {"clips", Json::array({{{"id", "c1"}, {"name", "Bass \u2014 caf\u00e9"}}})}};
  const std::string digest_text =
      R"({"hash": "abc", "clips": [{"id": "c1", "name": "Bass \u2014 caf\u00e9"}]})";
  {
    SCOPED_TRACE("OpenAI");
    const LlmSettings settings(OPEN_AI);
    ScriptedLlmClient client;
    client.then_answer(openai_answer("{}"));
    call_suggest(client, digest, ReasoningLevel::high);
    const auto request = client.openai_requests().at(0);
    // The level is high, yet the body has no reasoning member: at this stage it travels beside the
    // body in reasoning_level. The body on the wire, as the endpoint test sees it, does carry the
    // effort.
    EXPECT_EQ(request.body,
              Json({{"model", "gpt-5.4"},
                    {"input", Json::array({{{"role", "system"}, {"content", collab::SUGGEST_SYSTEM_PROMPT}},
                                           {{"role", "user"}, {"content", digest_text}}})},
                    {"max_output_tokens", 4000}}));
    EXPECT_EQ(request.call_kind, llm::LlmCallKind::suggest);
    EXPECT_EQ(request.reasoning_level, ReasoningLevel::high);
    EXPECT_EQ(request.key_role, llm::ApiKeyRole::response);
    EXPECT_EQ(request.budget, nullptr);
    EXPECT_EQ(request.telemetry, nullptr);
    EXPECT_FALSE(request.capture.has_value());
  }
  {
    SCOPED_TRACE("Anthropic");
    const LlmSettings settings({{"ORVANE_LLM_PROVIDER", "anthropic-opus"}, {"ANTHROPIC_API_KEY", "sk-ant"}});
    ScriptedLlmClient client;
    client.then_answer(anthropic_answer("{}"));
    call_suggest(client, digest, ReasoningLevel::high);
    const auto request = client.anthropic_requests().at(0);
    EXPECT_EQ(request.body["system"], collab::SUGGEST_SYSTEM_PROMPT);  // text: not cached
    EXPECT_EQ(request.body["messages"], Json::array({{{"role", "user"}, {"content", digest_text}}}));
    EXPECT_EQ(request.model, "claude-opus-5");
    EXPECT_EQ(request.body["max_tokens"], 4000);
    // The caller asked for high, but under Anthropic the level is lowered to none, and thinking is
    // disabled to match.
    EXPECT_EQ(request.reasoning_level, ReasoningLevel::none);
    EXPECT_EQ(request.body["thinking"], Json({{"type", "disabled"}}));
    EXPECT_EQ(request.call_kind, llm::LlmCallKind::suggest);
    EXPECT_EQ(request.budget, nullptr);
    EXPECT_EQ(request.telemetry, nullptr);
  }
}

// The id links a suggestion call and its announcement. In proxy mode a caller makes one with
// new_suggest_interaction_id and hands it to both; a call_suggest without one creates its own. The
// first block is a scope of its own, so its settings end before the proxy's begin.
TEST(SuggestInteractionId, OneFreshUuidPerRequestInProxyModeOnly) {
  {
    const LlmSettings settings(OPEN_AI);
    EXPECT_FALSE(collab::new_suggest_interaction_id().has_value());
    ScriptedLlmClient client;
    client.then_answer(openai_answer("{}"));
    // An id given by the caller is ignored without the proxy, so callers can pass one on without
    // checking the mode.
    call_suggest(client, Json::object(), ReasoningLevel::medium, "given-id");
    EXPECT_FALSE(client.openai_requests().at(0).capture.has_value());
  }
  const LlmSettings settings(PROXY);
  const std::optional<std::string> first = collab::new_suggest_interaction_id();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(regex_match(*first, UUID4)) << *first;
  // Asks for a second id and compares it with the first; a fixed or cached id would be equal here.
  EXPECT_NE(collab::new_suggest_interaction_id(), first);

  ScriptedLlmClient client;
  // Answers are taken in the order queued, so the third, plain text, is for the announcement.
  client.then_answer(openai_answer("{}")).then_answer(openai_answer("{}")).then_answer(openai_answer("Hi."));
  call_suggest(client, Json::object(), ReasoningLevel::medium, "given-id");
  call_suggest(client, Json::object());  // makes its own
  call_suggest_message(client, Json::array({suggestion("x")}), "given-id");
  const auto requests = client.openai_requests();
  EXPECT_EQ(requests.at(0).capture, Json({{"interaction_id", "given-id"}}));
  ASSERT_TRUE(requests.at(1).capture.has_value());
  EXPECT_TRUE(regex_match((*requests[1].capture)["interaction_id"].get<std::string>(), UUID4));
  EXPECT_EQ(requests.at(2).capture, Json({{"interaction_id", "given-id"}}));
}

TEST(SuggestMessage, SummarisesAtMostThreeSuggestions) {
  const LlmSettings settings(OPEN_AI);
  Json suggestions = Json::array(
      {suggestion("One"), suggestion("Two"), suggestion("Three"), suggestion("Four"), suggestion("Five")});
  // "Two" loses its title and location, and "Three" gets a null title. Absent and null both end up
  // as empty strings in the summary, and the items still count toward the three, so "Four" does
  // not move up.
  suggestions[1].erase("title");
  suggestions[1].erase("locationLabel");
  suggestions[2]["title"] = nullptr;
  const std::string summary = R"([{"title": "One", "location": "Bars 9-12"}, {"title": "", "location": ""}, )"
                              R"({"title": "", "location": "Bars 9-12"}])";
  ScriptedLlmClient client;
  client.then_answer(openai_answer("  The drop at bar 9 wants a lift. Click Suggestions to see them.\n"));
  EXPECT_EQ(call_suggest_message(client, suggestions),
            "The drop at bar 9 wants a lift. Click Suggestions to see them.");
  const auto request = client.openai_requests().at(0);
  EXPECT_EQ(request.body,
            Json({{"model", "gpt-5.4"},
                  {"input", Json::array({{{"role", "system"}, {"content", collab::SUGGEST_MESSAGE_PROMPT}},
                                         {{"role", "user"}, {"content", summary}}})},
                  {"max_output_tokens", 100}}));
  EXPECT_EQ(request.call_kind, llm::LlmCallKind::suggest_message);
  EXPECT_EQ(request.reasoning_level, ReasoningLevel::none);
  EXPECT_EQ(request.budget, nullptr);
}

// A failed announcement must not reach the caller as an error: a rate limit and a transport
// failure give the same fallback text and a warning. An empty answer is no failure; it is trimmed
// and returned as an empty string without that warning.
TEST(SuggestMessage, FallsBackOnAnyFailureButKeepsAnEmptyAnswer) {
  const LlmSettings settings(OPEN_AI);
  struct Case {
    const char* name;
    // Queues what the client does next, an answer or an exception; a fresh client per row keeps
    // the queues apart.
    std::function<void(ScriptedLlmClient&)> script;
    std::string message;
    bool warned;
  };
  const Case cases[] = {
      {"rate limited", [](ScriptedLlmClient& c) { c.then_throw(llm::RateLimitError()); },
       std::string(collab::SUGGEST_FALLBACK_MESSAGE), true},
      {"transport failure",
       [](ScriptedLlmClient& c) { c.then_throw(std::runtime_error("connection refused")); },
       std::string(collab::SUGGEST_FALLBACK_MESSAGE), true},
      {"empty answer", [](ScriptedLlmClient& c) { c.then_answer(openai_answer("  ")); }, "", false},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    ScriptedLlmClient client;
    row.script(client);
    std::string message;
    const std::string log = testing_support::captured_log(
        [&] { message = call_suggest_message(client, Json::array({suggestion("x")})); });
    EXPECT_EQ(message, row.message);
    // True when the log begins with the warning. Comparing that with warned tests both directions,
    // so a warning after the empty answer fails its row.
    EXPECT_EQ(log.find("[backend] WARNING: [suggest] Message generation failed, using fallback\n") == 0,
              row.warned)
        << log;
  }
}

}  // namespace
