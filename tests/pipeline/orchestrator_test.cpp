// process_midi_request in process against the scripted client: the intent
// branches (out of scope, operation, reply, question, the multi-layer nudge),
// the input errors and a cancelled scope, without the service binary.
#include "pipeline/orchestrator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>

#include "core/cancel.hpp"
#include "editor_test_support.hpp"
#include "llm/errors.hpp"
#include "llm/scripted_llm_client.hpp"
#include "pipeline/request_frame.hpp"
#include "pipeline/usage_tally.hpp"
#include "support/log_capture.hpp"
#include "support/skill_catalogs.hpp"

namespace pipeline {
namespace {

using core::Json;
using editor_testing::CleanLlmEnvironment;
using editor_testing::openai_answer;
using llm_testing::ScriptedLlmClient;

// Has to exist on disk, because a missing file ends a request before any model call.
const std::filesystem::path CLIP = std::filesystem::path(TESTDATA_DIR) / "clips" / "webern-logic_pro.mid";

// Gives the classifier's JSON as plain text; the caller still has to wrap it in a provider answer.
std::string classifier_answer(std::string_view intent, bool in_scope, bool multiple_layers = false) {
  return Json{{"in_scope", in_scope}, {"intent", intent}, {"wants_multiple_new_layers", multiple_layers}}
      .dump();
}

// The program as the route hands it over, with the label the settings show.
SelectedApp app(Program program) {
  return {program, program == Program::logic_pro ? "Logic Pro (ALPHA)" : "Ableton Live"};
}

// Runs requests in the test's own process. The request callback writes to lines_, so a test can
// compare progress lines as soon as the call returns.
class ProcessRequestInProcess : public testing::Test {
 protected:
  ProcessRequestInProcess() {
    // The environment starts clean, so both keys have to be set here: one for the classifier and
    // one for the later stages.
    clean_.env().set("OPENAI_CLASSIFIER_KEY", "sk-classifier");
    clean_.env().set("OPENAI_RESPONSE_KEY", "sk-response");
  }

  // The callback captures the fixture, so a request must not outlive the test that made it. Lines
  // add up over several requests, which is why the table tests clear them for each row.
  ProcessRequest request(std::string instructions) {
    return {.file_path = CLIP.string(),
            .instructions = std::move(instructions),
            .on_progress = [this](const std::string& line) { lines_.push_back(line); },
            .selected_app = app(Program::ableton)};
  }

  CleanLlmEnvironment clean_;
  ScriptedLlmClient client_;
  std::vector<std::string> lines_;
};

// Each row gives one classifier answer and checks that the request ends there, with the right
// intent and text and no output file.
TEST_F(ProcessRequestInProcess, IntentBranchesThatEndAfterTheClassifier) {
  struct Case {
    const char* name;
    std::string classifier;
    Program program;
    // Whether the request carries an open question that the user may be replying to.
    bool pending;
    Intent intent;
    // An empty value here, or in the next member, means that the result must not have the field.
    std::optional<std::string> assistant_text;
    std::optional<Intent> feedback_outcome;
    std::vector<std::string> logic_lines;  // in a Logic Pro session, after the decision
  };
  // The first row pairs the intent "question" with a scope of false: the scope wins and the result
  // is out_of_scope. The Logic Pro rows also fix the last progress lines, and the nudge row shows
  // a multi-layer edit ending with a text instead of a clip.
  const Case cases[] = {
      {"out of scope",
       classifier_answer("question", false),
       Program::ableton,
       false,
       Intent::out_of_scope,
       std::string(SCOPE_REFUSAL_MESSAGE),
       std::nullopt,
       {}},
      {"operation",
       classifier_answer("operation", true),
       Program::ableton,
       false,
       Intent::operation,
       std::nullopt,
       std::nullopt,
       {}},
      {"reply",
       classifier_answer("reply", true),
       Program::ableton,
       true,
       Intent::reply,
       std::nullopt,
       std::nullopt,
       {}},
      {"operation in Logic Pro",
       classifier_answer("operation", true),
       Program::logic_pro,
       false,
       Intent::operation,
       std::nullopt,
       std::nullopt,
       {"[logic] classifier decision: intent=operation -> spawn operator agent", "Intent: operation",
        "[logic] operator handoff: awaiting Electron main process"}},
      {"reply in Logic Pro",
       classifier_answer("reply", true),
       Program::logic_pro,
       true,
       Intent::reply,
       std::nullopt,
       std::nullopt,
       {"[logic] classifier decision: intent=reply -> spawn operator agent (resume)", "Intent: reply",
        "[logic] reply handoff: awaiting Electron main process"}},
      {"multi-layer nudge",
       classifier_answer("edit", true, true),
       Program::logic_pro,
       false,
       Intent::edit,
       std::string(MULTI_LAYER_UNSUPPORTED_MESSAGE),
       std::nullopt,
       {"[logic] classifier decision: intent=edit -> spawn midi editor", "Intent: edit",
        "Multi-layer request is not supported for this DAW; returning a nudge."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh client for each row, with a single answer queued, so a call after the classifier
    // would have no answer to use.
    ScriptedLlmClient client;
    client.then_answer(openai_answer(c.classifier));
    ProcessRequest input = request("add drums and a bassline");
    input.selected_app = app(c.program);
    if (c.pending) input.pending_question = PendingQuestion{"Which bar?", {"1", "2"}};
    lines_.clear();
    const ProcessResult result =
        process_midi_request(client, testing_support::shipped_skill_catalogs(), input);
    EXPECT_EQ(client.calls().size(), 1u);
    EXPECT_EQ(result.intent, c.intent);
    EXPECT_EQ(result.selected_app, c.program);
    EXPECT_EQ(result.provider, "openai");
    EXPECT_EQ(result.assistant_text, c.assistant_text);
    EXPECT_EQ(result.feedback_outcome, c.feedback_outcome);
    EXPECT_FALSE(result.output_path);
    if (!c.logic_lines.empty()) {
      // Must be an ASSERT: with fewer lines the subtraction below would step in front of the
      // vector's start.
      ASSERT_GE(lines_.size(), c.logic_lines.size());
      // Compares the tail alone, as lines from before the decision may come first.
      EXPECT_EQ(std::vector<std::string>(lines_.end() - c.logic_lines.size(), lines_.end()), c.logic_lines);
    }
  }
}

// An answer reporting what it used, as the Responses API counts it.
Json with_usage(Json answer, long input, long cached, long output) {
  // Cached tokens are a part of the input count and not an addition to it, so a test's cached
  // number must not exceed its input number.
  answer["usage"] = {{"input_tokens", input},
                     {"input_tokens_details", {{"cached_tokens", cached}}},
                     {"output_tokens", output}};
  return answer;
}

// A question takes three calls: the classifier, the skill picker and the semantic stage. Their
// usage is summed, 1200 + 1400 + 6520 = 9120 input, 0 + 1024 + 5376 = 6400 cached and 30 + 20 +
// 1330 = 1380 output tokens.
TEST_F(ProcessRequestInProcess, QuestionRunsThePickerAndTheSemanticStage) {
  client_.then_answer(with_usage(openai_answer(classifier_answer("question", true)), 1200, 0, 30))
      .then_answer(with_usage(openai_answer(R"({"skill_ids": []})"), 1400, 1024, 20))
      .then_answer(with_usage(openai_answer("It sits in D minor."), 6520, 5376, 1330));
  testing_support::LogCapture log;
  const ProcessResult result = process_midi_request(client_, testing_support::shipped_skill_catalogs(),
                                                    request("make the harmony richer"));
  // All three answers were used, so no stage was skipped.
  EXPECT_EQ(client_.steps_left(), 0u);
  // The usage of every call, summed, after the other members; its seconds
  // are the calls' time, whatever it was.
  Json written = result.to_json();
  ASSERT_TRUE(written["usage"]["seconds"].is_number());
  // The elapsed time differs between runs and has to go before the exact comparison.
  written["usage"].erase("seconds");
  EXPECT_EQ(
      written.dump(),
      Json({{"input_path", CLIP.string()},
            {"intent", "question"},
            {"selected_app", "ableton"},
            {"provider", "openai"},
            {"reasoning_level", "none"},
            {"feedback_outcome_type", "analysis"},
            {"assistant_text", "It sits in D minor."},
            {"usage",
             {{"calls", 3}, {"input_tokens", 9120}, {"cached_input_tokens", 6400}, {"output_tokens", 1380}}}})
          .dump());
  // The log groups digits with commas, unlike the JSON. The text stops before the seconds, which
  // cannot be predicted.
  EXPECT_NE(log.text().find("INFO: Model usage: 3 calls, 9,120 input tokens (6,400 cached), 1,380 output "
                            "tokens, "),
            std::string::npos)
      << log.text();
  EXPECT_NE(std::find(lines_.begin(), lines_.end(), "Intent: question"), lines_.end());
  // The length is that of the answer "It sits in D minor.", 19 characters.
  EXPECT_NE(std::find(lines_.begin(), lines_.end(), "Semantic response received (19 chars)."), lines_.end());
}

// A request that fails still logs what it used: the failed call counts, a
// call the spent budget refused before sending does not.
TEST_F(ProcessRequestInProcess, AFailedRequestLogsItsUsageToo) {
  // The third call throws and reports no tokens, so the sums stay at 1200 + 1400 = 2600 input and
  // 30 + 20 = 50 output, while the call count is 3.
  client_.then_answer(with_usage(openai_answer(classifier_answer("question", true)), 1200, 0, 30))
      .then_answer(with_usage(openai_answer(R"({"skill_ids": []})"), 1400, 1024, 20))
      .then_throw(llm::RateLimitError());
  testing_support::LogCapture log;
  EXPECT_THROW(process_midi_request(client_, testing_support::shipped_skill_catalogs(),
                                    request("make the harmony richer")),
               llm::RateLimitError);
  EXPECT_NE(log.text().find("Model usage: 3 calls, 2,600 input tokens (1,024 cached), 50 output tokens, "),
            std::string::npos)
      << log.text();

  pipeline::UsageTally tally(client_);
  // With used equal to max the tally's call is turned away before it reaches the client, and the
  // total stays 0.
  llm::OpenAICallBudget spent{.used = 1, .max = 1};
  EXPECT_THROW(tally.call(llm::ModelCall{.budget = &spent}), llm::CallLimitError);
  EXPECT_EQ(tally.totals().calls, 0);
}

TEST_F(ProcessRequestInProcess, ForcedIntentSkipsTheClassifier) {
  // The first answer is meant for the picker. If the classifier ran after all, it would take this
  // answer and the semantic stage would find none left.
  client_.then_answer(openai_answer(R"({"skill_ids": []})")).then_answer(openai_answer("D minor."));
  ProcessRequest input = request("what key is this?");
  input.forced_intent = Intent::question;
  const ProcessResult result =
      process_midi_request(client_, testing_support::shipped_skill_catalogs(), input);
  EXPECT_EQ(client_.steps_left(), 0u);
  EXPECT_EQ(client_.calls().size(), 2u);  // the picker and the semantic stage
  EXPECT_EQ(result.intent, Intent::question);
  EXPECT_EQ(result.assistant_text, "D minor.");
  EXPECT_NE(std::find(lines_.begin(), lines_.end(), "Intent: question (forced)"), lines_.end());
}

// The prompts name the program by the label handed over with it; without
// a program they carry no user context at all.
TEST_F(ProcessRequestInProcess, TheHandedOverProgramAndLabelReachTheResultAndThePrompt) {
  struct Case {
    const char* name;
    SelectedApp app;
    // Without a value the test asserts that no user context appears at all.
    std::optional<std::string> context;  // the classifier's user-context line
  };
  // The second row keeps the program and changes the label, which shows that the prompt takes the
  // label as given and does not derive it from the id.
  const Case cases[] = {
      {"ableton", app(Program::ableton),
       "selected target application for save/export workflows is Ableton Live (id: ableton)."},
      {"label as handed over",
       {Program::ableton, "Live 12 Suite"},
       "selected target application for save/export workflows is Live 12 Suite (id: ableton)."},
      {"no program", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedLlmClient client;
    // Out of scope, so there is exactly one call whose prompt needs checking.
    client.then_answer(openai_answer(classifier_answer("question", false)));  // ends after the classifier
    ProcessRequest input = request("add a reverb");
    input.selected_app = c.app;
    lines_.clear();
    const ProcessResult result =
        process_midi_request(client, testing_support::shipped_skill_catalogs(), input);
    EXPECT_EQ(result.selected_app, c.app.program);
    EXPECT_EQ(result.to_json()["selected_app"], std::string(program_id(c.app.program)));
    const std::vector<llm::ModelCall> calls = client.calls();
    ASSERT_EQ(calls.size(), 1u);
    // Joins the system text and the user parts, because the test fixes what is said and not which
    // part says it.
    std::string sent = calls[0].system_text;
    for (const std::string& part : calls[0].user_parts)
      sent += part;
    if (c.context) {
      EXPECT_NE(sent.find(*c.context), std::string::npos) << sent;
    } else {
      EXPECT_EQ(sent.find("User context:"), std::string::npos) << sent;
    }
    // Only a Logic Pro session logs Logic Pro lines.
    EXPECT_TRUE(std::none_of(lines_.begin(), lines_.end(),
                             [](const std::string& line) { return line.starts_with("[logic]"); }));
  }
}

TEST_F(ProcessRequestInProcess, BadInputIsARequestInputErrorBeforeAnyCall) {
  // The first request is changed inside a lambda called on the spot, so that the table entry can
  // be built in one expression. The second shows that instructions made of white space count as
  // missing.
  const std::pair<ProcessRequest, std::string> cases[] = {
      {[&] {
         ProcessRequest input = request("x");
         input.file_path = (clean_.dir() / "missing.mid").string();
         return input;
       }(),
       "File not found: " + (clean_.dir() / "missing.mid").string()},
      {request(" \t\n"), "instructions is required"},
  };
  for (const auto& [input, message] : cases) {
    SCOPED_TRACE(message);
    try {
      process_midi_request(client_, testing_support::shipped_skill_catalogs(), input);
      // Records the failure without leaving the test, so the other row still runs.
      ADD_FAILURE() << "no failure";
    } catch (const RequestInputError& error) {
      EXPECT_EQ(error.what(), message);
      EXPECT_EQ(error.kind(), core::ErrorKind::invalid_input);
    }
  }
  // No answer was queued and no call was made: both checks come before the classifier.
  EXPECT_TRUE(client_.calls().empty());
}

TEST_F(ProcessRequestInProcess, CancelledScopeStopsBeforeTheClassifier) {
  auto flag = std::make_shared<std::atomic<bool>>(true);
  // The flag is already set when the scope opens, and the scope stays open to the end of the test,
  // so the request is cancelled from its first step.
  core::CancelScope scope(flag);
  // An answer is queued even though none should be used: a missing cancel check would then show up
  // as a recorded call and not as an empty script.
  client_.then_answer(openai_answer(classifier_answer("question", true)));
  EXPECT_THROW(
      process_midi_request(client_, testing_support::shipped_skill_catalogs(), request("what key is this?")),
      core::CancelledError);
  EXPECT_TRUE(client_.calls().empty());
}

}  // namespace
}  // namespace pipeline
