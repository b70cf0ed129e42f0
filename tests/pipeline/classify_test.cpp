/*
 * Checks how an instruction is classified and how skills are picked for it: first the plain text
 * rules, then calls through a scripted client, then the same calls over HTTP against a fake
 * provider. An answer or an exception is queued, the call consumes it, and the recorded request is
 * read back, so queuing has to come first. Classification throws on a malformed answer or a failed
 * transport, while picking turns such failures into an empty list. The fixture's client and budget
 * are new for each test, but requests recorded within one test accumulate.
 */
#include "pipeline/classify.hpp"

#include <gtest/gtest.h>

#include "golden.hpp"
#include "llm/errors.hpp"
#include "llm/scripted_llm_client.hpp"
#include "pipeline/skills.hpp"
#include "provider_shapes.hpp"
#include "support/log_capture.hpp"

namespace pipeline {
namespace {

using core::Json;
using llm_testing::ScriptedLlmClient;
using pipeline_testing::ProviderShape;
using testing_support::captured_log;
using testing_support::TempDir;

// The inner braces make one key and value pair, so the scripted reply is an object with a single
// field, which is all that reading the model's text needs here.
Json openai_text(const std::string& text) {
  return {{"output_text", text}};
}

// The leading blank line and the closing newline are part of the expected text: the tests compare
// the instruction's tail with this constant character for character, so the prompt has to pass
// through untrimmed.
constexpr const char* ABLETON_PROMPT =
    "\n\nUser context: the user's selected target application for save/export workflows is Ableton Live (id: "
    "ableton). Prefer terminology and assumptions appropriate to this app when relevant.\n";

TEST(MultiLayerRule, CountsFamiliesNamedAloneInTheItemsAfterTheVerb) {
  // The first row cuts into "piano", "kick" and "a sub", three families, and two are enough. An
  // item naming two families counts for neither, which is why "beneath the chords" fails. The
  // match ignores case and runs of whitespace, yet takes whole words: "a hi-hat" counts and "some
  // hi-hats" does not.
  const std::pair<const char*, bool> cases[] = {
      {"write piano, kick, and a sub", true},
      {"add a bass line beneath the chords", false},  // one item naming two families
      {"flesh it out with drums and a bassline", true},
      {"Flesh   THIS\tout with pads or an 808", true},
      {"build out the hook plus a hi-hat", false},  // "plus" does not cut an item
      {"build out the hook and a hi-hat", true},
      {"add a hook and some hi-hats", false},  // whole words only
      {"add a bassline", false},
      {"drums and bass", false},  // no additive verb
      {"added drums and bass", false},
      {"can you layer rhodes, a topline", true},
      {"add some hihat and percussion", false},            // one family twice
      {"add drums\u00a0and\u00a0a bassline\u2026", true},  // no-break spaces, an ellipsis
      {"", false},
  };
  // EXPECT does not stop the loop, so the streamed text is what tells which rows failed.
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(mentions_multiple_new_layers(text), expected) << text;
}

TEST(AnalysisOnlyRule, NeedsAQuestionWordAndNoEditVerb) {
  // Both halves of the rule work on whole words: "transpose" is an edit verb that turns a question
  // down, while "transposed" is not. The last row guards the word splitting: é is a letter, so
  // "whaté" is one word. Cutting at non-ASCII bytes would leave a bare "what" and wrongly accept
  // it.
  const std::pair<const char*, bool> cases[] = {
      {"what key is this?", true},
      {"  Why does the bass clash with the chords  ", true},
      {"what if you transpose it up", false},
      {"make it darker", false},
      {"how would you harmonice this", false},
      {"whatever", false},  // whole words only
      {"what did the transposed part do", true},
      {"   ", false},
      // Typographic punctuation separates words; letters of any script join them.
      {"what\u2019s the key?", true},
      {"\u201cwhy\u201d does it clash\u2014the bass?", true},
      {"what\u2019s missing\u2014transpose\u2026", false},
      {"what\u00e9 key", false},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(looks_like_analysis_only_question(text), expected) << text;
}

class Classifier : public ::testing::Test {
 protected:
  // Queues one answer and consumes it in the same call. The request is taken by value, so pointing
  // it at the fixture's freshly reset budget replaces whatever budget the caller set and leaves
  // the caller's object alone. After it returns, the budget counts this call alone, whereas the
  // client still holds the requests of earlier calls.
  ClassifierResult classify(const std::string& answer, ClassifierRequest request = {}) {
    client_.then_answer(openai_text(answer));
    budget_ = {};
    request.budget = &budget_;
    return run_classifier(client_, request);
  }

  // Gives the message of the refusal as a string, so a table can compare it. An answer that is
  // accepted yields a marker that matches no expected message and therefore shows up as a failure.
  // An exception not derived from std::runtime_error escapes and fails the test.
  std::string failure(const std::string& answer, ClassifierRequest request = {}) {
    try {
      classify(answer, std::move(request));
    } catch (const std::runtime_error& error) {
      return error.what();
    }
    return "(accepted)";
  }

  testing_support::ScopedEnv env_;
  ScriptedLlmClient client_;
  llm::OpenAICallBudget budget_;
  // Settings left in the machine's environment could change the outcome: the missing-key case
  // below, for one, expects no call, which holds outside proxy mode.
  void SetUp() override { llm_testing::clear_llm_environment(env_); }
};

TEST_F(Classifier, SendsTheHeaderDefinitionsAndPromptOnce) {
  classify(R"({"in_scope": true, "intent": "question", "wants_multiple_new_layers": false})",
           {.api_key = "sk",
            .classifier_prompt = "  what key?  ",
            .selected_app_prompt = ABLETON_PROMPT,
            .offer_operation = true,
            .offer_reply = true,
            .capture = Json{{"interaction_id", "i-1"}},
            .selected_app = Program::ableton});
  // ASSERT, because the next line indexes the first request and must not run on an empty list.
  ASSERT_EQ(client_.openai_requests().size(), 1u);
  const llm::WireRequest request = client_.openai_requests()[0];
  EXPECT_EQ(budget_.used, 1);
  EXPECT_EQ(request.call_kind, llm::LlmCallKind::classifier);
  EXPECT_EQ(request.key_role, llm::ApiKeyRole::classifier);
  EXPECT_EQ(request.capture, (Json{{"interaction_id", "i-1"}}));
  // The first part carries the instruction and the second the user's prompt, so the two are
  // checked separately.
  const Json& parts = request.body["input"][0]["content"];
  EXPECT_EQ(parts[1]["text"], "User prompt:\nwhat key?");
  const std::string instruction = parts[0]["text"];
  // Searching backwards from position 0 can match at the very start or nowhere, which makes this a
  // prefix test. The header lists five intents because both optional ones are offered.
  EXPECT_EQ(
      instruction.rfind("You are classifying user instructions about MIDI music editing.\nReturn ONLY valid "
                        "JSON with exactly:\n{ \"in_scope\": <true|false>, \"intent\": "
                        "\"<question|edit|both|operation|reply>\", \"wants_multiple_new_layers\": "
                        "<true|false> }\n\n",
                        0),
      0u);
  EXPECT_NE(
      instruction.find("\"both\" \u2014 the user wants BOTH an explanation AND a MIDI edit (e.g. 'what key "
                       "is this in and transpose to G major').\n"),
      std::string::npos);
  // Joining the reply definition and the application prompt in one search string pins their order:
  // the definition comes last and the prompt follows it directly.
  EXPECT_NE(instruction.find(
                "\n\"reply\" \u2014 the user is directly answering the assistant's pending question "
                "shown in the user prompt (an index, a track name, a yes/no, a value). No new analysis "
                "or edit is requested.\n" +
                std::string(ABLETON_PROMPT)),
            std::string::npos);
  // A suffix test: nothing may be added after the application prompt, not even another newline.
  EXPECT_EQ(instruction.substr(instruction.size() - std::string(ABLETON_PROMPT).size()), ABLETON_PROMPT);
}

TEST_F(Classifier, WordsTheOperationPerApplicationAndOffersOnlyWhatItMay) {
  const std::string basic = classifier_instruction_text(false, false, Program::ableton, "");
  EXPECT_NE(basic.find("\"intent\": \"<question|edit|both>\""), std::string::npos);
  // The dash after the quoted name picks out the definition line, so another mention of the word
  // in the text would not count.
  EXPECT_EQ(basic.find("\"operation\" \u2014"), std::string::npos);
  EXPECT_EQ(basic.find("\"reply\" \u2014"), std::string::npos);
  const std::string ableton = classifier_instruction_text(true, false, Program::ableton, "");
  const std::string logic = classifier_instruction_text(true, false, Program::logic_pro, "");
  EXPECT_NE(ableton.find("'make the reverb sound smaller'"), std::string::npos);
  EXPECT_NE(ableton.find("'list my tracks'"), std::string::npos);
  EXPECT_NE(logic.find("'create a software-instrument track'"), std::string::npos);
  EXPECT_NE(logic.find("markers, tempo and meter, tracks and regions"), std::string::npos);
  EXPECT_NE(ableton.find("other Live set settings"), std::string::npos);
  // The application changes the examples of an operation, but these passages have to be present
  // for both.
  for (const std::string* text : {&ableton, &logic}) {
    EXPECT_NE(text->find("\"add a marker at bar 9\""), std::string::npos);
    EXPECT_NE(text->find("linked list"), std::string::npos);
  }
  // The enum holds just the intents passed in. The schema requires all three fields, although the
  // reader of the answer is more lenient and accepts one that has nothing but an intent.
  EXPECT_EQ(classifier_response_schema({Intent::question, Intent::edit}),
            Json::parse(R"({"type":"object","properties":{"in_scope":{"type":"boolean"},
              "intent":{"type":"string","enum":["question","edit"]},"wants_multiple_new_layers":{"type":"boolean"}},
              "required":["in_scope","intent","wants_multiple_new_layers"],"additionalProperties":false})"));
}

TEST_F(Classifier, RefusesAnswersOutsideTheContract) {
  // These requests offer neither operation nor reply, so "reply" is refused here though it is a
  // valid intent when offered. Intents are case-sensitive, and in_scope has to be a real boolean:
  // the number 1 is refused too. Messages show the value in Python style, with quoted strings and
  // None for null.
  const std::pair<const char*, const char*> cases[] = {
      {"I think it is an edit.", "Classifier did not return required JSON shape with 'intent' key."},
      {R"({"in_scope": true})", "Classifier did not return required JSON shape with 'intent' key."},
      {R"({"in_scope": "yes", "intent": "edit"})", "Classifier returned invalid in_scope: 'yes'"},
      {R"({"in_scope": 1, "intent": "edit"})", "Classifier returned invalid in_scope: 1"},
      {R"({"intent": "reply"})", "Classifier returned invalid intent: 'reply'"},
      {R"({"intent": "Edit"})", "Classifier returned invalid intent: 'Edit'"},
      // The name of an intent the classifier never answers is no answer either.
      {R"({"intent": "out_of_scope"})", "Classifier returned invalid intent: 'out_of_scope'"},
      {R"({"intent": null})", "Classifier returned invalid intent: None"},
  };
  for (const auto& [answer, message] : cases)
    EXPECT_EQ(failure(answer), message) << answer;
}

TEST_F(Classifier, SettlesScopeAndTheMultiLayerFlag) {
  // Scope defaults to true; a fenced answer is fine.
  EXPECT_EQ(classify("```json\n{\"intent\": \"edit\"}\n```"), (ClassifierResult{Intent::edit, true, false}));
  // For a question the model's verdict stands, so the scope stays false, unlike for an operation.
  EXPECT_EQ(classify(R"({"in_scope": false, "intent": "question"})"),
            (ClassifierResult{Intent::question, false, false}));
  // Operations and replies are never out of scope.
  std::string log = captured_log([&] {
    // The operation has to be offered in the request; otherwise the intent itself would be refused
    // before its scope mattered.
    EXPECT_EQ(classify(R"({"in_scope": false, "intent": "operation"})", {.offer_operation = true}),
              (ClassifierResult{Intent::operation, true, false}));
  });
  EXPECT_NE(log.find("classifier returned intent=operation with in_scope=false; treating as in scope"),
            std::string::npos);
  // The model's flag counts only for edits; the text rule backs it up, on
  // this turn's instruction alone.
  EXPECT_FALSE(
      classify(R"({"intent": "question", "wants_multiple_new_layers": true})").wants_multiple_new_layers);
  // "both" includes an edit, so the flag counts for it.
  EXPECT_TRUE(classify(R"({"intent": "both", "wants_multiple_new_layers": true})").wants_multiple_new_layers);
  // A flag of the wrong type is read as false instead of being refused, which differs from
  // in_scope, where a string throws.
  EXPECT_FALSE(
      classify(R"({"intent": "edit", "wants_multiple_new_layers": "true"})").wants_multiple_new_layers);
  // The earlier turn names drums and a bassline, which would satisfy the text rule, but the
  // current instruction names one family, so the result is false.
  const std::string history =
      "[Prior user]: add drums and a bassline\n[Prior assistant]: done\n\n[Current user]: add a bassline";
  EXPECT_FALSE(
      classify(R"({"intent": "edit"})", {.classifier_prompt = history, .raw_instruction = "add a bassline"})
          .wants_multiple_new_layers);
  // With no raw instruction given, the rule reads the classifier prompt itself: drums and a
  // bassline make two families.
  EXPECT_TRUE(classify(R"({"intent": "edit"})", {.classifier_prompt = "add drums and a bassline"})
                  .wants_multiple_new_layers);
}

TEST_F(Classifier, PassesTransportFailuresOn) {
  // Calls the classifier directly, since the helper would queue an answer as well. The exception's
  // type has to survive, so that a caller can tell a rate limit from a malformed answer.
  client_.then_throw(llm::RateLimitError("Rate limit reached: slow down."));
  EXPECT_THROW(run_classifier(client_, {.budget = &budget_}), llm::RateLimitError);
}

// A catalog of two skills for the picker tests.
struct PickerCatalog {
  // Has to stay above the catalog: members are initialised in declaration order, and the catalog's
  // initialiser uses this directory's path.
  TempDir dir;
  SkillCatalog catalog{SkillKind::editor, dir.path(), nullptr};
  // The files are written after the catalog is constructed, so these tests rely on the catalog
  // reading them later, when it is used.
  PickerCatalog() {
    dir.write("catalog.json", R"([{"id":"drums","description":"Drum parts","file":"d.md"},
                                  {"id":"bassline","description":"Bass parts","file":"b.md"}])");
    dir.write("d.md", "Kick on 36.");
    dir.write("b.md", "Lock to the kick.");
  }
};

TEST_F(Classifier, PickersSendTheExactInstructionAndKeepKnownIds) {
  PickerCatalog skills;
  // "lasers" is not in the catalog and is dropped, and the repeated "bassline" is kept once, so
  // three raw ids come down to one.
  client_.then_answer(openai_text(R"({"skill_ids": ["lasers", "bassline", "bassline"]})"));
  std::vector<std::string> ids;
  const std::string log = captured_log([&] {
    ids = pick_editor_skills(client_, skills.catalog,
                             {.api_key = "sk",
                              .instruction = " add a bassline ",
                              .budget = &budget_,
                              .selected_app_prompt = ABLETON_PROMPT,
                              .conversation = {{"user", "hi"}, {"assistant", "hello"}}});
  });
  EXPECT_EQ(ids, std::vector<std::string>{"bassline"});
  EXPECT_NE(log.find("editor skill picker classifier choice raw_ids=['lasers', 'bassline', 'bassline'] "
                     "selected_ids=['bassline']"),
            std::string::npos);
  const Json body = client_.openai_requests().at(0).body;
  EXPECT_EQ(body["model"], "gpt-5.4-mini");
  // The size is asserted because the lines below index the entries. The turns keep their order, so
  // entry 1 is the assistant's, whose text is typed as output rather than input.
  ASSERT_EQ(body["input"].size(), 3u);  // two history turns, then the request
  EXPECT_EQ(body["input"][1]["content"][0]["type"], "output_text");
  const Json& parts = body["input"][2]["content"];
  EXPECT_EQ(
      parts[0]["text"],
      "You choose Orvane-owned MIDI editor skill modules for a MIDI editing request.\nReturn ONLY valid JSON "
      "with exactly this shape:\n{ \"skill_ids\": [\"<skill_id>\", \"...\"] }\nChoose zero or more skill IDs "
      "from the available list. Use [] if none clearly apply. Do not invent skill IDs.\n\nAvailable "
      "skills:\n- \"drums\": Drum parts\n- \"bassline\": Bass parts\n" +
          std::string(ABLETON_PROMPT));
  EXPECT_EQ(parts[1]["text"], "User prompt:\nadd a bassline");
  EXPECT_EQ(skill_picker_response_schema({"drums"}),
            Json::parse(R"({"type":"object","properties":{"skill_ids":{"type":"array",
              "items":{"type":"string","enum":["drums"]}}},"required":["skill_ids"],"additionalProperties":false})"));
}

TEST_F(Classifier, PickersNeverRaise) {
  PickerCatalog skills;
  // One request serves every row, so its budget is used up across the rows rather than reset for
  // each.
  const SkillPickerRequest request{.api_key = "sk", .instruction = "x", .budget = &budget_};
  struct Case {
    const char* name;
    std::function<void()> script;
    const char* log;  // null: the picker logs nothing
  };
  const Case cases[] = {
      {"rate limit", [&] { client_.then_throw(llm::RateLimitError("Rate limit reached: wait.")); },
       "WARNING: editor skill picker failed; continuing without skills: Rate limit reached: wait."},
      {"prose", [&] { client_.then_answer(openai_text("I would pick drums.")); }, nullptr},
      {"not a list", [&] { client_.then_answer(openai_text(R"({"skill_ids": "drums"})")); },
       "editor skill picker classifier choice invalid shape='drums'"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // Queues this row's outcome just before the call that consumes it.
    row.script();
    // Starts non-empty, so an empty list afterwards can come from nothing but the picker's result.
    std::vector<std::string> ids{"unset"};
    const std::string log = captured_log([&] { ids = pick_editor_skills(client_, skills.catalog, request); });
    EXPECT_TRUE(ids.empty());
    if (row.log == nullptr)
      EXPECT_EQ(log.find("skill picker"), std::string::npos) << log;
    else
      EXPECT_NE(log.find(row.log), std::string::npos) << log;
  }

  // An exhausted budget is a failure like any other.
  llm::OpenAICallBudget spent{.used = 7, .max = 7};
  // All 7 of 7 calls are spent. The queued answer is a valid pick, so an empty result shows that
  // the budget stopped it. A separate client keeps an unused answer out of the fixture's queue and
  // its requests out of the count below.
  llm_testing::ScriptedLlmClient counting;
  counting.then_answer(openai_text(R"({"skill_ids": ["drums"]})"));
  EXPECT_TRUE(pick_semantic_skills(counting, skills.catalog, {.api_key = "sk", .budget = &spent}).empty());

  // No key outside proxy mode: no call at all.
  const std::size_t before = client_.requests().size();
  EXPECT_TRUE(pick_editor_skills(client_, skills.catalog, {.instruction = "x"}).empty());
  EXPECT_EQ(client_.requests().size(), before);

  // A broken catalog: a warning, no call.
  skills.dir.write("catalog.json", "{}");
  // "{}" is valid JSON, so it is the check for a list that fails, not the parsing.
  SkillCatalog broken(SkillKind::semantic, skills.dir.path(), nullptr);
  // A key is given here, so the empty result cannot be put down to the missing-key case above.
  const std::string log =
      captured_log([&] { EXPECT_TRUE(pick_semantic_skills(client_, broken, {.api_key = "sk"}).empty()); });
  EXPECT_NE(
      log.find("semantic skill catalog failed to load; continuing without skills: Semantic skill catalog "
               "must be a JSON list."),
      std::string::npos);
  EXPECT_EQ(client_.requests().size(), before);
}

// The cheap call as each provider shape puts it on the wire.
TEST(CheapCallWire, ClassifierBodiesPerProviderShape) {
  for (const ProviderShape shape : pipeline_testing::all_shapes()) {
    SCOPED_TRACE(pipeline_testing::shape_name(shape));
    llm_testing::FakeProvider fake;
    TempDir data;
    // Declared after the provider and the directory it is built from; locals are destroyed in
    // reverse order, so both outlive it.
    pipeline_testing::ShapeEnvironment env(shape, fake, data.path().string());
    const std::string path = env.path(llm::ModelRole::classifier);
    // The same model text is wrapped in each provider's own reply format, which is why one
    // expected result below fits every shape.
    fake.enqueue("POST", path,
                 llm_testing::ScriptedAnswer::json(
                     200, pipeline_testing::answer_body(shape, R"({"in_scope":true,"intent":"question",
                                                                   "wants_multiple_new_layers":false})")));
    llm::HttpLlmClient client;
    llm::OpenAICallBudget budget;
    const ClassifierResult result = run_classifier(
        client, {.api_key = env.key(true),
                 .classifier_prompt = "[Prior user]: hi\n[Prior assistant]: hello\n\n[Current user]: "
                                      "what key is this?",
                 .budget = &budget,
                 .selected_app_prompt = ABLETON_PROMPT,
                 .offer_operation = true,
                 .capture = Json{{"interaction_id", "interaction-1"}, {"user_text", "what key?"}},
                 .selected_app = Program::ableton,
                 .raw_instruction = "what key is this?"});
    EXPECT_EQ(result, (ClassifierResult{Intent::question, true, false}));
    ASSERT_EQ(fake.requests().size(), 1u);
    EXPECT_EQ(fake.requests()[0].path, path);
    // Compares the whole request body with one stored file per shape, so a change to the wording,
    // the schema or the order of the parts shows up here. The request offers operation but not
    // reply, and the stored bodies reflect that.
    pipeline_testing::expect_golden(
        std::string("classifier_") + pipeline_testing::shape_name(shape) + ".json",
        fake.requests()[0].json().dump(2) + "\n");
  }
}

// Pickers ask under every shape; proxy and Bedrock calls have no provider
// key of ours to send, and still must not be skipped for the lack of one.
TEST(CheapCallWire, PickersAskUnderEveryProviderShape) {
  PickerCatalog skills;
  for (const ProviderShape shape : pipeline_testing::all_shapes()) {
    SCOPED_TRACE(pipeline_testing::shape_name(shape));
    llm_testing::FakeProvider fake;
    TempDir data;
    pipeline_testing::ShapeEnvironment env(shape, fake, data.path().string());
    fake.enqueue("POST", env.path(llm::ModelRole::classifier),
                 llm_testing::ScriptedAnswer::json(
                     200, pipeline_testing::answer_body(shape, R"({"skill_ids": ["bassline"]})")));
    llm::HttpLlmClient client;
    llm::OpenAICallBudget budget;
    // A picker hides its failures behind an empty list, so getting "bassline" back proves that the
    // call was made and its answer understood.
    EXPECT_EQ(
        pick_editor_skills(client, skills.catalog,
                           {.api_key = env.key(true), .instruction = "add a bassline", .budget = &budget}),
        std::vector<std::string>{"bassline"});
    // Exactly one request: the call was neither skipped nor repeated.
    EXPECT_EQ(fake.requests().size(), 1u);
  }
}

}  // namespace
}  // namespace pipeline
