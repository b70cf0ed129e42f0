#include "ask_client.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "llm/fake_provider.hpp"
#include "llm/provider_answers.hpp"
#include "llm/temp_dir.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"

namespace ask {
namespace {

using llm_testing::openai_text_answer_body;

using core::Json;

struct ParseRun {
  ParsedOptions parsed;
  std::string out;
  std::string err;
};

ParseRun parse_run(const std::vector<std::string>& arguments) {
  std::ostringstream out, err;
  ParsedOptions parsed = parse_arguments(arguments, out, err);
  return {std::move(parsed), out.str(), err.str()};
}

std::optional<AskOptions> parse(const std::vector<std::string>& arguments) {
  return parse_run(arguments).parsed.options;
}

TEST(AskArguments, ReadsTheRequestAndTheServiceAddress) {
  testing_support::ScopedEnv env{
      {"QUAVIX_API_HOST", "127.0.0.2"}, {"QUAVIX_API_PORT", "9000"}, {"QUAVIX_API_TOKEN", "tk"}};
  const auto options = parse({"clip.mid", "add swing", "--intent", "edit", "--context", "/abs/other.mid",
                              "--json", "--humanize", "--reasoning", "low", "--output-stem", "take"});
  ASSERT_TRUE(options);
  EXPECT_EQ(options->host, "127.0.0.2");
  EXPECT_EQ(options->port, "9000");
  EXPECT_EQ(options->token, "tk");
  EXPECT_TRUE(options->json);
  EXPECT_EQ(options->clip, (std::filesystem::current_path() / "clip.mid").string());
  EXPECT_EQ(request_body(*options).dump(), Json({{"file_path", options->clip},
                                                 {"instructions", "add swing"},
                                                 {"context_midi_paths", {"/abs/other.mid"}},
                                                 {"reasoning_level", "low"},
                                                 {"quantize_policy", "humanize"},
                                                 {"pitch_naming", "ableton"},
                                                 {"forced_intent", "edit"},
                                                 {"output_stem", "take"}})
                                               .dump());
  EXPECT_EQ(parse({"a.mid", "x", "--port", "1", "--token", "other"})->token, "other");
}

TEST(AskArguments, RefusesWhatItCannotSendWithStatusTwo) {
  testing_support::ScopedEnv env{{"QUAVIX_API_PORT", ""}};
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{"only-a-clip.mid"}, "quavix-ask: INSTRUCTION is missing\n"},
      {{"a.mid", "x", "--intent", "operation"},
       "quavix-ask: invalid value 'operation' for --intent (choose question, edit or both)\n"},
      {{"a.mid", "x", "--reasoning"}, "quavix-ask: option '--reasoning' needs a value (LEVEL)\n"},
      {{"a.mid", "x", "--port", "70000"}, "quavix-ask: invalid port '70000' (a number from 1 to 65535)\n"},
      {{"a.mid", "x", "--swing"}, "quavix-ask: unknown option '--swing'\n"},
      {{"a.mid", "x", "more"}, "quavix-ask: unexpected argument 'more'\n"},
  };
  for (const auto& [arguments, message] : cases) {
    SCOPED_TRACE(message);
    const ParseRun run = parse_run(arguments);
    EXPECT_FALSE(run.parsed.options);
    EXPECT_EQ(run.parsed.exit_status, EXIT_USAGE);
    EXPECT_EQ(run.err, std::string(message) + "Try 'quavix-ask --help' for more information.\n");
    EXPECT_EQ(run.out, "");
  }
  // A port from the environment that is no port is named as such.
  testing_support::ScopedEnv bad_port{{"QUAVIX_API_PORT", "eighty"}};
  EXPECT_EQ(
      parse_run({"a.mid", "x"})
          .err.rfind("quavix-ask: invalid port 'eighty' (a number from 1 to 65535, from QUAVIX_API_PORT)\n",
                     0),
      0u);
}

TEST(AskArguments, HelpAndVersionGoToStandardOutput) {
  for (const char* option : {"--help", "-h", "--version"}) {
    SCOPED_TRACE(option);
    const ParseRun run = parse_run({"a.mid", option});
    EXPECT_FALSE(run.parsed.options);
    EXPECT_EQ(run.parsed.exit_status, EXIT_OK);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out.rfind(std::string(option) == "--version" ? "quavix-ask 1." : "usage: quavix-ask", 0),
              0u)
        << run.out;
  }
}

TEST(AskResult, NamesTheAnswerAndEveryWrittenFile) {
  EXPECT_EQ(describe_result(
                Json::parse(R"({"intent":"both","assistant_text":"It is in C.","edit_summary":"Up a tone.",
                                            "output_path":"/out/a_edit1.mid"})")),
            "It is in C.\nEdit: Up a tone.\nWrote /out/a_edit1.mid\n");
  EXPECT_EQ(describe_result(Json::parse(R"({"intent":"edit","track_creation_requests":[
              {"track_name":"Drums","role":"drums","output_path":"/out/a_new1_drums.mid"}]})")),
            "Wrote /out/a_new1_drums.mid (new drums track \"Drums\")\n");
  EXPECT_EQ(describe_result(Json::parse(R"({"intent":"operation"})")),
            "Intent: operation (nothing to show)\n");
}

TEST(AskResult, AServiceThatIsNotThereIsSaidSo) {
  AskOptions options{.clip = "/a.mid", .instruction = "x", .host = "127.0.0.1", .port = "1"};
  std::ostringstream out, progress, errors;
  std::atomic<bool> interrupted{false};
  EXPECT_EQ(run_ask(options, out, progress, errors, interrupted), EXIT_UNREACHABLE);
  EXPECT_NE(errors.str().find("cannot reach the service at 127.0.0.1:1"), std::string::npos);
}

#ifdef ASK_BINARY
TEST(AskCommand, FollowsAJobOfTheRunningService) {
  llm_testing::TempDir dir;
  llm_testing::FakeProvider fake;
  auto server = testing_support::start_server(BACKEND_BINARY, {{"QUAVIX_API_TOKEN", "tk"},
                                                               {"QUAVIX_APP_DIR", dir.path().string()},
                                                               {"QUAVIX_DISABLE_HOTKEY_RUNTIME", "1"},
                                                               {"ORVANE_PROXY_URL", ""},
                                                               {"ORVANE_LLM_PROVIDER", ""},
                                                               {"QUAVIX_OPENAI_BASE_URL", fake.base_url()},
                                                               {"OPENAI_CLASSIFIER_KEY", "k"},
                                                               {"OPENAI_RESPONSE_KEY", "k"}});
  fake.enqueue("POST", "/v1/responses",
               llm_testing::ScriptedAnswer::json(200, openai_text_answer_body(R"({"skill_ids":[]})")));
  fake.enqueue("POST", "/v1/responses",
               llm_testing::ScriptedAnswer::json(200, openai_text_answer_body("It is in C.")));
  const std::map<std::string, std::string> env = {{"QUAVIX_API_PORT", std::to_string(server.port)},
                                                  {"QUAVIX_API_HOST", "127.0.0.1"},
                                                  {"QUAVIX_API_TOKEN", "tk"}};
  testing_support::ChildProcess ask({ASK_BINARY, CLIP, "what key?", "--intent", "question"}, env);
  EXPECT_EQ(ask.wait_exit(std::chrono::seconds(30)), 0) << ask.output();
  const std::vector<std::string> lines = ask.lines();
  EXPECT_EQ(lines, (std::vector<std::string>{"Intent: question (forced)", "Intent: question",
                                             "Running semantic analysis with gpt-5.4 via openai...",
                                             "Semantic response received (11 chars).", "It is in C."}));

  // A wrong token is refused with the service's own words.
  testing_support::ChildProcess refused({ASK_BINARY, CLIP, "what key?", "--token", "wrong"}, env);
  EXPECT_EQ(refused.wait_exit(std::chrono::seconds(30)), 1);
  EXPECT_NE(refused.output().find("the service refused the request (401)"), std::string::npos)
      << refused.output();
}
#endif

}  // namespace
}  // namespace ask
