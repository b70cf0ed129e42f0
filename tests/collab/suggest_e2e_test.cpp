// POST /api/v1/ai/suggest on the running service, with the model providers
// played by a loopback fake scripted call by call: the answer, the request
// bodies each provider setting sends, the quiet degradations and the refusals.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "collab/suggest.hpp"
#include "collab/suggest_test_support.hpp"
#include "llm/fake_provider.hpp"
#include "llm/temp_dir.hpp"
#include "pipeline/provider_shapes.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/text_match.hpp"

namespace {

using core::Json;
using llm_testing::ScriptedAnswer;
using pipeline_testing::ProviderShape;
using suggest_testing::suggestion;
using suggest_testing::titles;
using testing_support::regex_match;

// Has to carry the token that start() gives the service.
const std::map<std::string, std::string> AUTH = {{"Authorization", "Bearer tk"}};
// The third group must begin with 4, the version digit, and the fourth with 8, 9, a or b, which
// mark the variant of a random UUID.
const testing_support::Pattern UUID4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
const std::string FALLBACK(collab::SUGGEST_FALLBACK_MESSAGE);

// The model's answer: valid suggestions among items the service must drop.
std::string mixed_answer() {
  // Six of the ten items built here are valid. Dropped are the "mix" kind, the mix_param plan, the
  // plain string and the item without editPlan; then the limit of five cuts "Sixth valid", which
  // leaves "Vary the hats", "Open the voicing" and the first three titles of the loop below.
  Json items = Json::array({suggestion("Vary the hats"), suggestion("mix", "mix"),
                            suggestion("Open the voicing", "harmony",
                                       {{"type", "midi_rewrite_multi"},
                                        {"clips", Json::array({{{"clipId", "c2"}, {"barRange", {1, 8}}}})},
                                        {"instructions", "Spread the chords."}}),
                            suggestion("gain", "pattern", {{"type", "mix_param"}}), "not an object",
                            suggest_testing::without(suggestion("no plan"), "editPlan")});
  for (const char* title : {"Ghost notes", "Answer the riff", "Thin the bass", "Sixth valid"})
    items.push_back(suggestion(title));
  return "```json\n" + Json{{"suggestions", items}}.dump() + "\n```";
}

// Shared setup for the tests against a running service. A test calls start() first, since it
// creates the environment and the server, then queues provider answers with script() and sends
// with post(); the fake's recorded requests show what the service sent. server_ is declared last
// and therefore destroyed first, while the fake provider and the data directory still exist.
class SuggestEndpoint : public ::testing::Test {
 protected:
  // May be called again within a test: the old shape environment is dropped and the server
  // replaced, while fake_ and dir_ stay the same.
  void start(ProviderShape shape, std::map<std::string, std::string> env = {}) {
    shape_env_.reset();
    shape_env_.emplace(shape, fake_, (dir_.path() / "data").string());
    // Written after the caller's entries, so a test cannot change these two by passing env.
    env["QUAVIX_API_TOKEN"] = "tk";
    env["QUAVIX_DISABLE_HOTKEY_RUNTIME"] = "1";
    server_ = testing_support::start_server(BACKEND_BINARY, env);
    // Requests recorded up to this point are discarded, so the counts in the tests start at zero
    // for each server.
    fake_.clear_requests();
  }

  // Answers queue up on one path, so their order must be the order of the service's calls:
  // suggestions first, announcement second.
  void script(const std::vector<ScriptedAnswer>& answers, const std::string& path) {
    for (const ScriptedAnswer& answer : answers)
      fake_.enqueue("POST", path, answer);
  }

  testing_support::HttpResponse post(const std::string& body,
                                     const std::map<std::string, std::string>& headers = AUTH) {
    return testing_support::http_request(server_.port, "POST", "/api/v1/ai/suggest", headers, body);
  }

  // Waits until `count` lines of the service's log contain `needle`.
  bool logged(const std::string& needle, std::size_t count = 1) {
    // The log comes from another process and a line may be read after the HTTP response has
    // arrived, so the check polls every 20 ms for up to 10 seconds. The loop body runs once before
    // the deadline is looked at, and a line already present returns at once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
      std::size_t seen = 0;
      for (const std::string& line : server_.process->lines())
        seen += line.find(needle) != std::string::npos;
      if (seen >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }

  llm_testing::TempDir dir_;
  llm_testing::FakeProvider fake_;
  std::optional<pipeline_testing::ShapeEnvironment> shape_env_;
  testing_support::ServerUnderTest server_;
};

// One request with include_message set must cause exactly two provider calls, on the same path, in
// each provider setting. What differs is how the bodies and the credentials look.
TEST_F(SuggestEndpoint, CallsOnTheWireInEachProviderShape) {
  const Json digest = {{"hash", "d41d8"},
                       {"setSummary", {{"sections", Json::array({"Intro", "Drop"})}}},
                       {"clips", Json::array({{{"id", "c1"}, {"name", "Hats \u2014 loop"}}})}};
  // The expected user text, character for character: key order kept, a space after the separating
  // commas and colons, and the dash as a six-character escape, which the raw string leaves
  // unexpanded.
  const std::string digest_text = R"({"hash": "d41d8", "setSummary": {"sections": ["Intro", "Drop"]}, )"
                                  R"("clips": [{"id": "c1", "name": "Hats \u2014 loop"}]})";
  // The announcement call sees title and location of the first three kept suggestions, not of all
  // five.
  const std::string summary = R"([{"title": "Vary the hats", "location": "Bars 9-12"}, )"
                              R"({"title": "Open the voicing", "location": "Bars 9-12"}, )"
                              R"({"title": "Ghost notes", "location": "Bars 9-12"}])";
  const std::vector<std::string> kept = {"Vary the hats", "Open the voicing", "Ghost notes",
                                         "Answer the riff", "Thin the bass"};
  auto messages = [](const std::string& system, const std::string& user) {
    return Json::array({{{"role", "system"}, {"content", system}}, {{"role", "user"}, {"content", user}}});
  };
  // Bedrock is the case without a model: there the model is named in the URL, and the body carries
  // anthropic_version instead.
  auto anthropic_body = [](const std::string& system, const std::string& user, long max_tokens,
                           std::optional<std::string> model) {
    Json body = Json::object();
    if (model) body["model"] = *model;
    body["max_tokens"] = max_tokens;
    body["system"] = system;
    body["messages"] = Json::array({{{"role", "user"}, {"content", user}}});
    body["thinking"] = {{"type", "disabled"}};
    if (!model) body["anthropic_version"] = "bedrock-2023-05-31";
    return body;
  };

  for (ProviderShape shape : pipeline_testing::all_shapes()) {
    SCOPED_TRACE(pipeline_testing::shape_name(shape));
    // Bedrock runs without any Anthropic key: its calls carry the Bedrock token.
    start(shape);
    const std::string path = shape_env_->path(llm::ModelRole::semantic);
    // The second answer has spaces before and a line feed after its text; the message compared
    // below has neither.
    script({ScriptedAnswer::json(200, pipeline_testing::answer_body(shape, mixed_answer())),
            ScriptedAnswer::json(
                200, pipeline_testing::answer_body(
                         shape, "  Bars 9-12 loop the same hat. Click Suggestions to see them.\n"))},
           path);
    // The service trims and lowercases the level: " HIGH " arrives in the provider bodies below as
    // "high".
    const auto response =
        post(Json{{"digest", digest}, {"reasoning_level", " HIGH "}, {"include_message", true}}.dump());
    ASSERT_EQ(response.status, 200) << response.body;
    const Json answer = response.json();
    EXPECT_EQ(titles(answer["suggestions"]), kept);
    EXPECT_EQ(answer["suggestions"][0], suggestion("Vary the hats"));  // passed through unchanged
    EXPECT_EQ(answer["message"], "Bars 9-12 loop the same hat. Click Suggestions to see them.");

    const auto requests = fake_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, path);
    EXPECT_EQ(requests[1].path, path);
    const Json first = requests[0].json();
    const Json second = requests[1].json();
    // Where a whole body is compared, a member that should not be there fails the test too. A
    // reasoning level is expected in the first call at most; the announcement is sent without one.
    switch (shape) {
      case ProviderShape::openai_direct:
        EXPECT_EQ(first, Json({{"model", "gpt-5.4"},
                               {"input", messages(collab::SUGGEST_SYSTEM_PROMPT, digest_text)},
                               {"max_output_tokens", 4000},
                               {"reasoning", {{"effort", "high"}}}}));
        EXPECT_EQ(second, Json({{"model", "gpt-5.4"},
                                {"input", messages(collab::SUGGEST_MESSAGE_PROMPT, summary)},
                                {"max_output_tokens", 100}}));
        EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-response");
        break;
      case ProviderShape::proxy: {
        // The id is random, so it is read from the first body, checked for its form and then put
        // into both expected bodies. That proves the two calls of one request share it.
        const Json id = first["capture"]["interaction_id"];
        ASSERT_TRUE(id.is_string());
        EXPECT_TRUE(regex_match(id.get<std::string>(), UUID4)) << id;
        EXPECT_EQ(first, Json({{"input", messages(collab::SUGGEST_SYSTEM_PROMPT, digest_text)},
                               {"max_output_tokens", 4000},
                               {"call_kind", "suggest"},
                               {"requested_reasoning_level", "high"},
                               {"capture", {{"interaction_id", id}}}}));
        EXPECT_EQ(second, Json({{"input", messages(collab::SUGGEST_MESSAGE_PROMPT, summary)},
                                {"max_output_tokens", 100},
                                {"call_kind", "suggest_message"},
                                {"capture", {{"interaction_id", id}}}}));
        break;
      }
      case ProviderShape::anthropic_direct:
        // "high" was requested, yet thinking stays disabled in both calls under Anthropic.
        EXPECT_EQ(first, anthropic_body(collab::SUGGEST_SYSTEM_PROMPT, digest_text, 4000, "claude-sonnet-5"));
        EXPECT_EQ(second, anthropic_body(collab::SUGGEST_MESSAGE_PROMPT, summary, 100, "claude-sonnet-5"));
        EXPECT_EQ(requests[0].header("x-api-key"), "sk-ant");
        break;
      case ProviderShape::bedrock:
        EXPECT_EQ(first, anthropic_body(collab::SUGGEST_SYSTEM_PROMPT, digest_text, 4000, std::nullopt));
        EXPECT_EQ(second, anthropic_body(collab::SUGGEST_MESSAGE_PROMPT, summary, 100, std::nullopt));
        EXPECT_EQ(requests[0].header("Authorization"), "Bearer bedrock-token");
        break;
      case ProviderShape::openai_compatible:
        EXPECT_EQ(first["messages"], messages(collab::SUGGEST_SYSTEM_PROMPT, digest_text));
        EXPECT_EQ(first["max_tokens"], 4000);
        EXPECT_EQ(first["reasoning_effort"], "high");
        EXPECT_EQ(second["messages"], messages(collab::SUGGEST_MESSAGE_PROMPT, summary));
        EXPECT_EQ(second["max_tokens"], 100);
        EXPECT_FALSE(second.contains("reasoning_effort"));
        break;
    }
    EXPECT_TRUE(logged("[backend] INFO: [suggest] request digest_hash=d41d8"));
  }
}

// The rows run against one server, so its log grows from row to row. In each of them the client
// gets status 200 with both members, however the provider behaved.
TEST_F(SuggestEndpoint, DegradesQuietly) {
  start(ProviderShape::openai_direct);
  const std::string path = "/v1/responses";
  auto ok = [](const std::string& text) {
    return ScriptedAnswer::json(200, pipeline_testing::answer_body(ProviderShape::openai_direct, text));
  };
  const std::string two = Json{{"suggestions", Json::array({suggestion("a"), suggestion("b")})}}.dump();
  struct Case {
    const char* name;
    // The number of answers is also the number of provider calls expected, so a retry or an
    // unwanted announcement fails the row.
    std::vector<ScriptedAnswer> answers;
    Json body;
    std::vector<std::string> titles;
    std::string message;
    std::string log_line;  // appears once more after the request
  };
  // With include_message set, an announcement follows only if something was kept: the row with
  // rate-limited suggestions and the "mix" row script one answer and expect one call. The two rows
  // whose announcement fails keep "a" and "b" and get the fallback text instead of an error.
  const Case cases[] = {
      {"announcement not asked for",
       {ok(two)},
       {{"digest", {{"hash", "h1"}}}},
       {"a", "b"},
       "",
       "digest_hash=h1"},
      {"rate-limited suggestions",
       {ScriptedAnswer::json(429, R"({"error": {"message": "Rate limit exceeded"}})",
                             {{"Retry-After", "20"}})},
       {{"digest", {{"hash", "h2"}}}, {"include_message", true}},
       {},
       "",
       "[backend] INFO: [suggest] rate limited; returning no suggestions"},
      {"failed announcement",
       {ok(two), ScriptedAnswer::json(500, R"({"error": "upstream"})")},
       {{"digest", {{"hash", "h3"}}}, {"include_message", true}},
       {"a", "b"},
       FALLBACK,
       "[backend] WARNING: [suggest] Message generation failed, using fallback"},
      {"rate-limited announcement",
       {ok(two), ScriptedAnswer::json(429, "{}")},
       {{"digest", {{"hash", "h4"}}}, {"include_message", true}},
       {"a", "b"},
       FALLBACK,
       "[backend] WARNING: [suggest] Message generation failed, using fallback"},
      {"nothing kept, nothing announced",
       {ok(Json{{"suggestions", Json::array({suggestion("m", "mix")})}}.dump())},
       {{"digest", {{"hash", "h5"}}}, {"include_message", true}},
       {},
       "",
       "digest_hash=h5"},
      {"an answer without JSON",
       {ok("Sorry, nothing comes to mind.")},
       {{"digest", {{"hash", "h6"}}}},
       {},
       "",
       "[backend] WARNING: [suggest] LLM returned no parseable JSON; raw: Sorry, nothing comes to mind."},
      {"a digest without hash", {ok(two)}, {{"digest", Json::object()}}, {"a", "b"}, "", "digest_hash=?"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // Counting beforehand is needed because two rows wait for the same fallback warning. The
    // second of them finds one such line already and must see two, or the old line would satisfy
    // it.
    std::size_t before = 0;
    for (const std::string& line : server_.process->lines())
      before += line.find(row.log_line) != std::string::npos;
    fake_.clear_requests();
    script(row.answers, path);
    const auto response = post(row.body.dump());
    ASSERT_EQ(response.status, 200) << response.body;
    EXPECT_EQ(titles(response.json()["suggestions"]), row.titles);
    EXPECT_EQ(response.json()["message"], row.message);
    EXPECT_EQ(response.json().size(), 2u);
    EXPECT_EQ(fake_.request_count(), row.answers.size());
    EXPECT_TRUE(logged(row.log_line, before + 1)) << row.log_line;
  }
}

TEST_F(SuggestEndpoint, OtherFailuresAnswerServerError) {
  start(ProviderShape::openai_direct);
  // A 429 on this first call gives an empty list, but a 500 from the provider fails the request;
  // the single recorded call shows neither a retry nor an announcement.
  fake_.enqueue("POST", "/v1/responses", ScriptedAnswer::json(500, R"({"error": "upstream"})"));
  auto response = post(R"({"digest": {"hash": "h"}, "include_message": true})");
  EXPECT_EQ(response.status, 500) << response.body;
  EXPECT_EQ(fake_.request_count(), 1u);
  EXPECT_TRUE(logged("[backend] ERROR: request failed: POST /api/v1/ai/suggest"));

  // A second server with the key overridden. The request fails over the key before anything
  // reaches the provider.
  start(ProviderShape::openai_direct, {{"OPENAI_RESPONSE_KEY", ""}});
  response = post(R"({"digest": {}})");
  EXPECT_EQ(response.status, 500) << response.body;
  EXPECT_EQ(fake_.request_count(), 0u);
  EXPECT_TRUE(logged("OPENAI_RESPONSE_KEY not set"));
}

TEST_F(SuggestEndpoint, RefusesBadBodiesAndMissingTokens) {
  start(ProviderShape::openai_direct);
  struct Case {
    const char* name;
    std::string body;
    std::string problem;  // type of the first problem
  };
  // "missing" is for an absent digest alone: a null one is present but of the wrong type, so it
  // reports dict_type like the text and the list.
  const Case cases[] = {
      {"no digest", R"({"include_message": true})", "missing"},
      {"digest as text", R"({"digest": "abc"})", "dict_type"},
      {"digest as list", R"({"digest": [{"hash": "h"}]})", "dict_type"},
      {"digest null", R"({"digest": null})", "dict_type"},
      {"reasoning level as number", R"({"digest": {}, "reasoning_level": 5})", "string_type"},
      {"not JSON", R"({"digest": )", "json_invalid"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const auto response = post(row.body);
    ASSERT_EQ(response.status, 422) << response.body;
    EXPECT_EQ(response.json()["detail"][0]["type"], row.problem) << response.body;
  }
  // Both bodies are valid, so the status comes from the header. "Basic tk" has the right token
  // under the wrong scheme and is refused all the same.
  EXPECT_EQ(post(R"({"digest": {}})", {}).status, 401);
  EXPECT_EQ(post(R"({"digest": {}})", {{"Authorization", "Basic tk"}}).status, 401);
  // Covers the whole test: none of the eight refused requests may have cost a provider call.
  EXPECT_EQ(fake_.request_count(), 0u);
}

}  // namespace
