// Process and edit requests posted to the running service, with the model
// providers played by a loopback fake scripted call by call: the job stream's
// events, the result, and every MIDI file written (read back by python3-mido).
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "llm/fake_provider.hpp"
#include "llm/provider_answers.hpp"
#include "llm/scoped_env.hpp"
#include "llm/temp_dir.hpp"
#include "provider_shapes.hpp"
#include "support/http_client.hpp"
#include "support/mido.hpp"
#include "support/process.hpp"
#include "support/text_match.hpp"

namespace {

using llm_testing::openai_text_answer_body;
using testing_support::mido_note_count;

namespace fs = std::filesystem;
using core::Json;
using llm_testing::FakeProvider;
using llm_testing::ScriptedAnswer;
using testing_support::http_request;
using testing_support::JobRun;

const std::map<std::string, std::string> AUTH = {{"Authorization", "Bearer tk"}};
const fs::path CLIP = fs::path(TESTDATA_DIR) / "clips" / "webern-logic_pro.mid";
constexpr const char* RESPONSES = "/v1/responses";

// Unlike the text made by editor_answer_text, this is a whole provider body that can go straight
// into script.
std::string classifier(const std::string& intent, bool in_scope = true, bool layers = false) {
  return openai_text_answer_body(
      Json{{"in_scope", in_scope}, {"intent", intent}, {"wants_multiple_new_layers", layers}}.dump());
}

// A named-tuple editor answer's text: a rising C major line, one note per beat.
std::string editor_answer_text(const std::string& summary = "Raised the line.") {
  // Each note is a tuple of pitch, name, start, length and velocity, counted in beats. The third
  // one is [64, "E4", 2, 1, 90], which starts at tick 960 with 480 ticks per beat. The tests
  // expect four notes in the file written from it.
  Json notes = Json::array();
  const std::pair<int, const char*> pitches[] = {{60, "C4"}, {62, "D4"}, {64, "E4"}, {65, "F4"}};
  for (int i = 0; i < 4; ++i)
    notes.push_back(Json::array({pitches[i].first, pitches[i].second, i, 1, 90}));
  return Json{{"midi_json",
               {{"type", 1},
                {"ticks_per_beat", 480},
                {"bpm", nullptr},
                {"tracks", Json::array({{{"name", "Lead"}, {"notes", notes}, {"segments", nullptr}}})}}},
              {"edit_summary", summary},
              {"track_creation_request", nullptr}}
      .dump();
}

std::string editor_answer(const std::string& summary = "Raised the line.") {
  return openai_text_answer_body(editor_answer_text(summary));
}

// A writer's layer of the multi-track chain, in ticks.
std::string layer_answer(int pitch, const std::string& summary) {
  // Starts fall at 0, 480, 960 and 1440, inside the 1920 ticks that plan_answer promises, so a
  // layer passes the length check.
  Json notes = Json::array();
  for (int beat = 0; beat < 4; ++beat)
    notes.push_back({{"pitch", pitch}, {"start", beat * 480}, {"duration", 240}, {"velocity", 100}});
  return openai_text_answer_body(Json{
      {"midi_json",
       {{"type", 1}, {"ticks_per_beat", 480}, {"tracks", Json::array({{{"name", "L"}, {"notes", notes}}})}}},
      {"edit_summary", summary}}.dump());
}

// The third layer is optional, so a test can choose how many writer calls the chain needs.
std::string plan_answer(bool with_keys = false) {
  Json tracks = Json::array({{{"track_name", "Drums"}, {"role", "drums"}, {"brief", "A steady kick."}},
                             {{"track_name", "Bass"}, {"role", "bass"}, {"brief", "Roots with the kick."}}});
  if (with_keys)
    tracks.push_back({{"track_name", "Keys"}, {"role", "keys"}, {"brief", "Stabs on the offbeats."}});
  return openai_text_answer_body(
      Json{{"tracks", tracks},
           {"shared",
            {{"key", "C major"}, {"length_ticks", 1920}, {"harmonic_rhythm", "C"}, {"anchor_grid", "beats"}}}}
          .dump());
}

// The result with its usage's seconds (the time the calls took, whatever it
// was) checked and left out.
Json without_seconds(Json result) {
  // Works on a copy, so the run held by the caller keeps its seconds.
  EXPECT_TRUE(result["usage"]["seconds"].is_number()) << result.dump();
  result["usage"].erase("seconds");
  return result;
}

// The usage of calls whose answers report no counts.
Json uncounted_calls(int calls) {
  return {{"calls", calls}, {"input_tokens", 0}, {"cached_input_tokens", 0}, {"output_tokens", 0}};
}

// Every test follows the same path: start the service with an environment that points it at the
// fake provider, queue the provider's answers in the order the stages will ask for them, post a
// job and follow its event stream to the last event. The fake keeps the requests it received, so a
// test can check both what came out and what was sent.
class ProcessEndpoint : public ::testing::Test {
 protected:
  void start(std::map<std::string, std::string> env = {}) {
    env.insert({"ANTHROPIC_API_KEY", "sk-ant"});  // a caller's own value stays
    // The new service is up before the old handle is replaced, because the right side is evaluated
    // first. A test may therefore call this again in a loop.
    server_ = testing_support::start_server(BACKEND_BINARY,
                                            llm_testing::service_env(dir_.path(), fake_.base_url(), env));
  }

  // Queues answers with status 200, first in, first out, for one path. An answer that stays unused
  // would be taken by the next request on that path, so each test has to queue exactly what its
  // calls will use.
  void script(const std::vector<std::string>& bodies, const std::string& path = RESPONSES) {
    for (const std::string& body : bodies)
      fake_.enqueue("POST", path, ScriptedAnswer::json(200, body));
  }

  // Fills in the standard clip unless the body names a file, and returns the job id without
  // waiting. The cancel and parallel tests need that gap between posting and following.
  std::string post(Json body, const std::string& route = "/api/v1/ai/openai/process") {
    if (!body.contains("file_path")) body["file_path"] = CLIP.string();
    return testing_support::post_job(server_.port, route, body);
  }

  JobRun follow(const std::string& job_id) { return testing_support::follow_job(server_.port, job_id); }

  JobRun ask(const Json& body) { return follow(post(body)); }

  // Where the service puts its clips inside the temporary directory.
  fs::path output(const std::string& name) const { return dir_.path() / "data" / "outputs" / "midi" / name; }

  // The text parts of the last user message of the n-th call to the fake.
  std::string call_text(std::size_t n) const { return call_text(fake_.requests().at(n).json()); }
  // Takes the last message, since earlier ones can be conversation turns. Each part gets a line
  // break at its end, which is why the expected fragments below end with one.
  static std::string call_text(const Json& body) {
    std::string text;
    for (const Json& part : body["input"].back()["content"])
      text += part["text"].get<std::string>() + "\n";
    return text;
  }

  llm_testing::TempDir dir_;
  FakeProvider fake_;
  // Declared last and so destroyed first: the service is gone before the fake it calls and the
  // directory it writes to.
  testing_support::ServerUnderTest server_;
};

// The whole path of a question: the classifier, the picker, then the semantic stage.
TEST_F(ProcessEndpoint, AnswersAPureQuestionWithThreeCalls) {
  start();
  script({classifier("question"), openai_text_answer_body(R"({"skill_ids": ["harmony_key"]})"),
          openai_text_answer_body(R"({"assistant_text": "It centres on G# over a chromatic bass."})")});
  const JobRun run = ask({{"instructions", "what key is this in?"}, {"selected_app_override", "ableton"}});
  // The whole list is compared, so an extra or missing line fails too. The 39 characters are those
  // of the answer's assistant_text, without the JSON around it.
  EXPECT_EQ(run.logs,
            (std::vector<std::string>{"Classifying intent and scope with gpt-5.4-mini...",
                                      "Intent: question (analysis-only local guard)", "Intent: question",
                                      "Running semantic analysis with gpt-5.4 via openai...",
                                      "Semantic response received (39 chars)."}));
  ASSERT_EQ(run.last["type"], "done");
  // The exact comparison also proves that a question gives no output path, model or edit summary.
  EXPECT_EQ(without_seconds(run.last["result"]).dump(),
            Json({{"input_path", CLIP.string()},
                  {"intent", "question"},
                  {"selected_app", "ableton"},
                  {"provider", "openai"},
                  {"reasoning_level", "none"},
                  {"feedback_outcome_type", "analysis"},
                  {"assistant_text", "It centres on G# over a chromatic bass."},
                  {"usage", uncounted_calls(3)}})
                .dump());
  // Must hold before the requests below are indexed.
  ASSERT_EQ(fake_.request_count(), 3u);
  EXPECT_EQ(fake_.requests()[0].json()["model"], "gpt-5.4-mini");
  // The classifier call and the semantic call each have to use their own key.
  EXPECT_EQ(fake_.requests()[0].header("Authorization"), "Bearer sk-classifier");
  EXPECT_EQ(fake_.requests()[2].header("Authorization"), "Bearer sk-response");
  // The skill named in the picker's answer must turn up in the instructions of the stage it was
  // picked for.
  EXPECT_NE(fake_.requests()[2].json()["instructions"].get<std::string>().find("### harmony_key"),
            std::string::npos);
}

TEST_F(ProcessEndpoint, ProxyModeSendsEveryCallToTheProxyWithItsCapture) {
  // Both direct keys are blank, so the request can only succeed through the proxy.
  start({{"ORVANE_PROXY_URL", fake_.base_url()},
         {"ORVANE_BETA_TOKEN", "beta"},
         {"OPENAI_CLASSIFIER_KEY", ""},
         {"OPENAI_RESPONSE_KEY", ""}});
  // One path serves all the calls, so the order is the call order: classifier, semantic picker,
  // semantic stage, editor picker, editor.
  script({classifier("both"), openai_text_answer_body(R"({"skill_ids": []})"),
          openai_text_answer_body("It is in C."), openai_text_answer_body(R"({"skill_ids": []})"),
          editor_answer()},
         "/api/proxy");
  const JobRun run =
      ask({{"instructions", "what key is it, and raise it"}, {"selected_app_override", "ableton"}});
  // These lines name no model, in contrast to the lines of a direct provider.
  EXPECT_EQ(run.logs, (std::vector<std::string>{"Classifying intent...", "Intent: both",
                                                "Running semantic analysis via openai...",
                                                "Semantic response received (11 chars).",
                                                "Running MIDI edit via openai...", "MIDI edit complete."}));
  ASSERT_EQ(run.last["type"], "done") << run.last.dump();
  const Json& result = run.last["result"];
  EXPECT_EQ(result["model"], "server-policy:editor");
  EXPECT_EQ(result["feedback_outcome_type"], "both");
  const std::string interaction = result["feedback_interaction_id"];
  std::vector<Json> calls;
  // Keeps the model calls and leaves out whatever else the service may send to the same fake.
  for (const auto& request : fake_.requests())
    if (request.path == "/api/proxy") calls.push_back(request.json());
  ASSERT_EQ(calls.size(), 5u);
  // Both pickers go out under the classifier's kind, so the kinds alone do not tell a picker from
  // the classifier; the position does.
  const char* kinds[] = {"classifier", "classifier", "semantic", "classifier", "editor"};
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(calls[i]["call_kind"], kinds[i]);
    // All five calls carry the id that the result reports, which ties them to one interaction.
    EXPECT_EQ(calls[i]["capture"]["interaction_id"], interaction);
  }
  // The first call carries the instruction; the editor's carry the clip.
  EXPECT_EQ(calls[0]["capture"]["user_text"], "what key is it, and raise it");
  EXPECT_TRUE(calls[4]["capture"]["targeted_clip"].is_object());
  // The editor's picker, one call earlier, must not carry the clip.
  EXPECT_FALSE(calls[3]["capture"].contains("targeted_clip"));
  // The semantic answer reaches the editor as analytical context.
  EXPECT_NE(call_text(calls[4]).find("Analytical context (from music analysis step):\nIt is in C.\n"),
            std::string::npos);
}

// Both stages with their pickers under the Anthropic shapes. Bedrock needs no
// Anthropic key: its calls carry the Bedrock token.
TEST_F(ProcessEndpoint, AQuestionAndAnEditUnderAnthropicDirectAndBedrock) {
  using pipeline_testing::ProviderShape;
  for (const ProviderShape shape : {ProviderShape::anthropic_direct, ProviderShape::bedrock}) {
    SCOPED_TRACE(pipeline_testing::shape_name(shape));
    // The fake lives through both rounds, so its record is emptied to keep the count of five per
    // provider shape.
    fake_.clear_requests();
    const pipeline_testing::ShapeEnvironment paths(shape, fake_, dir_.path().string());
    std::map<std::string, std::string> env = {
        {"ORVANE_LLM_PROVIDER", "anthropic"}, {"OPENAI_CLASSIFIER_KEY", ""}, {"OPENAI_RESPONSE_KEY", ""}};
    if (shape == ProviderShape::bedrock)
      env = {{"ORVANE_LLM_PROVIDER", "anthropic-opus-4-6"},
             {"ORVANE_ANTHROPIC_BEDROCK", "1"},
             {"AWS_BEARER_TOKEN_BEDROCK", "bedrock-token"},
             {"ANTHROPIC_API_KEY", ""},
             {"OPENAI_CLASSIFIER_KEY", ""},
             {"OPENAI_RESPONSE_KEY", ""}};
    start(env);
    const auto answer = [&](const std::string& text) { return pipeline_testing::answer_body(shape, text); };
    const std::string classifier_path = paths.path(llm::ModelRole::classifier);
    // The scripts are queued in call order: classifier and semantic picker, semantic stage, editor
    // picker, editor. That keeps them right even where two roles share a path and therefore a
    // queue.
    script({answer(R"({"in_scope": true, "intent": "both", "wants_multiple_new_layers": false})"),
            answer(R"({"skill_ids": ["harmony_key"]})")},
           classifier_path);
    script({answer("It is in C.")}, paths.path(llm::ModelRole::semantic));
    script({answer(R"({"skill_ids": ["melodies"]})")}, classifier_path);
    script({answer(editor_answer_text())}, paths.path(llm::ModelRole::editor));

    const JobRun run = ask({{"instructions", "what key is it, and raise it"}});
    ASSERT_EQ(run.last["type"], "done") << run.last.dump();
    EXPECT_EQ(run.last["result"]["assistant_text"], "It is in C.");
    // Four notes are what editor_answer_text holds, so the file was written from that answer.
    EXPECT_EQ(mido_note_count(run.last["result"]["output_path"].get<std::string>()), 4);
    ASSERT_EQ(fake_.requests().size(), 5u);
    for (const auto& request : fake_.requests()) {
      // The two shapes differ in the header as well as in the key, so each one is checked under
      // its own name.
      if (shape == ProviderShape::bedrock) {
        EXPECT_EQ(request.header("Authorization"), "Bearer bedrock-token");
      } else {
        EXPECT_EQ(request.header("x-api-key"), "sk-ant");
      }
    }
    // What each picker chose reached its stage.
    EXPECT_TRUE(server_.process->wait_for_line("semantic skill picker selected ids=['harmony_key']"));
    EXPECT_TRUE(server_.process->wait_for_line("editor skill picker selected ids=['melodies']"));
  }
}

// A local server speaking Chat Completions: every call on one route, the
// models by role, no key, and an edit answered in a code fence.
TEST_F(ProcessEndpoint, AQuestionAndAnEditOverChatCompletions) {
  // The base address ends with a slash, yet the requests below must arrive at a path without a
  // doubled one. One role has a model of its own and the others share the general model.
  start({{"ORVANE_LLM_PROVIDER", "openai_compatible"},
         {"ORVANE_COMPAT_BASE_URL", fake_.base_url() + "/v1/"},
         {"ORVANE_COMPAT_MODEL", "qwen3-8b"},
         {"ORVANE_COMPAT_MODEL_EDITOR", "qwen3-coder-30b"},
         {"ANTHROPIC_API_KEY", ""},
         {"OPENAI_CLASSIFIER_KEY", ""},
         {"OPENAI_RESPONSE_KEY", ""}});
  const auto chat = [](const std::string& text) { return llm_testing::chat_text_answer_body(text); };
  // The last answer puts prose and a code fence around its JSON, so the editor has to find the
  // object inside the text.
  script(
      {chat(R"({"in_scope": true, "intent": "both", "wants_multiple_new_layers": false})"),
       chat(R"({"skill_ids": ["harmony_key"]})"), chat("It is in C."), chat(R"({"skill_ids": ["melodies"]})"),
       chat("Here you go:\n```json\n" + editor_answer_text() + "\n```")},
      "/v1/chat/completions");

  const JobRun run = ask({{"instructions", "what key is it, and raise it"}});
  ASSERT_EQ(run.last["type"], "done") << run.last.dump();
  EXPECT_EQ(run.last["result"]["provider"], "openai_compatible");
  EXPECT_EQ(run.last["result"]["assistant_text"], "It is in C.");
  EXPECT_EQ(mido_note_count(run.last["result"]["output_path"].get<std::string>()), 4);
  // The progress line must name the general model, since the semantic role has none of its own
  // here.
  EXPECT_NE(std::find(run.logs.begin(), run.logs.end(),
                      "Running semantic analysis with qwen3-8b via openai_compatible..."),
            run.logs.end());
  const auto sent = fake_.requests();
  ASSERT_EQ(sent.size(), 5u);
  for (const auto& request : sent) {
    EXPECT_EQ(request.path, "/v1/chat/completions");
    // No key is configured, so the header must be absent and not sent empty.
    EXPECT_EQ(request.header("Authorization"), std::nullopt);
  }
  EXPECT_EQ(sent[0].json()["model"], "qwen3-8b");
  EXPECT_EQ(sent[4].json()["model"], "qwen3-coder-30b");
  // In Chat Completions the system text travels as the first message of the list.
  EXPECT_EQ(sent[4].json()["messages"][0]["role"], "system");
}

TEST_F(ProcessEndpoint, TheLocalGuardKeepsAnalysisQuestionsOutOfTheEditor) {
  // The body names no app, so the program in the result has to come from this setting.
  start({{"ORVANE_BETA_TARGET_DAW", "logic_pro"}});
  // The classifier calls it an edit; the wording has no edit verb, so it is answered.
  script({classifier("edit"), openai_text_answer_body(R"({"skill_ids": []})"),
          openai_text_answer_body("It is in 4/4.")});
  const JobRun run = ask({{"instructions", "what meter is this?"}});
  ASSERT_EQ(run.last["type"], "done");
  EXPECT_EQ(run.last["result"]["intent"], "question");
  EXPECT_EQ(run.last["result"]["selected_app"], "logic_pro");
  EXPECT_EQ(run.last["result"]["assistant_text"], "It is in 4/4.");
  // A Logic session traces the decision in the job's own progress lines.
  ASSERT_GE(run.logs.size(), 6u);
  // The guard's line comes before the logged decision, so the trace already shows the corrected
  // intent and the semantic agent, not the editor that the classifier asked for.
  EXPECT_EQ(
      std::vector<std::string>(run.logs.begin(), run.logs.begin() + 6),
      (std::vector<std::string>{
          "[logic] " + std::string(72, '='), "[logic] classifier invoked: \"what meter is this?\"",
          "Classifying intent and scope with gpt-5.4-mini...", "Intent: question (analysis-only local guard)",
          "[logic] classifier decision: intent=question -> spawn semantic agent", "Intent: question"}));
}

TEST_F(ProcessEndpoint, AForcedEditMakesNoClassifierCallAndWritesTheClip) {
  start();
  // With the intent forced, the first answer belongs to the editor's picker and the second to the
  // editor.
  script({openai_text_answer_body(R"({"skill_ids": ["melodies"]})"), editor_answer()});
  const JobRun run = ask({{"instructions", "make it rise"}, {"forced_intent", "edit"}});
  EXPECT_EQ(run.logs, (std::vector<std::string>{"Intent: edit (forced)", "Intent: edit",
                                                "Running MIDI edit with gpt-5.4 via openai...",
                                                "MIDI edit complete. provider=openai model=gpt-5.4"}));
  ASSERT_EQ(run.last["type"], "done");
  // Without an output stem, the name is the clip's own with _edit and a number added.
  const fs::path written = output("webern-logic_pro_edit1.mid");
  // Neither an app nor a level was sent, so "ableton" and "none" are the defaults this environment
  // gives.
  EXPECT_EQ(
      without_seconds(run.last["result"]).dump(),
      Json(
          {{"input_path", CLIP.string()},
           {"intent", "edit"},
           {"selected_app", "ableton"},
           {"provider", "openai"},
           {"reasoning_level", "none"},
           {"feedback_outcome_type", "edit"},
           {"output_path", written.string()},
           {"model", "gpt-5.4"},
           {"edit_summary", "Raised the line."},
           // The answer's notes share no place with the clip's.
           {"changes",
            {{"moved", 0}, {"resized", 0}, {"transposed", 0}, {"velocity", 0}, {"added", 4}, {"removed", 4}}},
           {"usage", uncounted_calls(2)}})
          .dump());
  EXPECT_EQ(mido_note_count(written), 4);
  EXPECT_EQ(fake_.request_count(), 2u);
  // Call 1 is the editor; call 0 was the picker.
  EXPECT_NE(call_text(1).find("User prompt:\nmake it rise\n"), std::string::npos);
}

// An editor answer of `notes` named tuples, one a beat from the clip's start.
std::string long_editor_answer_text(int notes) {
  Json list = Json::array();
  const char* names[] = {"C4", "C#4", "D4", "D#4", "E4", "F4", "F#4", "G4", "G#4", "A4", "A#4", "B4"};
  // Pitch and name go round the octave together while the beat keeps rising: note 13 is pitch 61,
  // "C#4", on beat 13. No two notes share a start, so none of them can merge.
  for (int i = 0; i < notes; ++i)
    list.push_back(Json::array({60 + i % 12, names[i % 12], i, 1, 90}));
  return Json{{"midi_json",
               {{"type", 1},
                {"ticks_per_beat", 480},
                {"bpm", nullptr},
                {"tracks", Json::array({{{"name", "Lead"}, {"notes", list}, {"segments", nullptr}}})}}},
              {"edit_summary", "A longer line."},
              {"track_creation_request", nullptr}}
      .dump();
}

// The counts of the "Writing ..." lines among `logs`, each line checked
// against `pattern` (its first group the count).
std::vector<long> progress_counts(const std::vector<std::string>& logs, const std::string& opening,
                                  const testing_support::Pattern& pattern) {
  std::vector<long> counts;
  for (const std::string& line : logs) {
    // Other progress lines are passed over without being checked.
    if (line.find(opening) == std::string::npos) continue;
    const auto match = testing_support::regex_match(line, pattern);
    EXPECT_TRUE(match) << line;
    // A line that does not match has already failed the test above; this keeps the empty match
    // from being read.
    if (match) counts.push_back(std::stol((*match)[1]));
  }
  return counts;
}

// A streamed editor answer that takes a few seconds to arrive: between the
// stage's first and last line the job's events tell how many notes the answer
// holds so far and the bar it has reached, at most once a second; the result
// is the one the answer gives whole. Logic Pro lines carry their prefix.
TEST_F(ProcessEndpoint, AStreamedEditShowsHowFarTheAnswerHasCome) {
  using pipeline_testing::ProviderShape;
  // One provider shape with the stream format it speaks. The prefix goes into a regular
  // expression, so its brackets are escaped.
  struct Row {
    ProviderShape shape;
    llm_testing::StreamShape stream;
    const char* path;
    const char* daw;
    const char* prefix;
  };
  const Row rows[] = {
      {ProviderShape::openai_direct, llm_testing::StreamShape::responses, RESPONSES, "ableton", ""},
      {ProviderShape::anthropic_direct, llm_testing::StreamShape::messages, "/v1/messages", "logic_pro",
       "\\[logic\\] "},
  };
  // Sets the length of the answer and also serves as the upper bound of the counts and the note
  // total of the file.
  constexpr int NOTES = 48;
  for (const Row& row : rows) {
    SCOPED_TRACE(pipeline_testing::shape_name(row.shape));
    fake_.clear_requests();
    std::map<std::string, std::string> env = {{"QUAVIX_LLM_STREAMING", "1"},
                                              {"ORVANE_BETA_TARGET_DAW", row.daw}};
    if (row.shape == ProviderShape::anthropic_direct) env["ORVANE_LLM_PROVIDER"] = "anthropic";
    start(env);
    // The picker's answer comes whole even though streaming is switched on, so both kinds of reply
    // occur in one request.
    fake_.enqueue(
        "POST", row.path,
        ScriptedAnswer::json(200, pipeline_testing::answer_body(row.shape, R"({"skill_ids": []})")));
    // About 250 tokens at 100 a second after a tenth of a second.
    fake_.enqueue(
        "POST", row.path,
        llm_testing::streamed_answer(
            row.stream, Json::parse(pipeline_testing::answer_body(row.shape, long_editor_answer_text(NOTES))),
            {.first_token = std::chrono::milliseconds(100), .tokens_per_second = 100}));
    const JobRun run = ask({{"instructions", "write a longer line"}, {"forced_intent", "edit"}});
    ASSERT_EQ(run.last["type"], "done") << run.last.dump();
    EXPECT_EQ(mido_note_count(run.last["result"]["output_path"].get<std::string>()), NOTES);
    EXPECT_EQ(run.last["result"]["edit_summary"], "A longer line.");

    const testing_support::Pattern line(std::string(row.prefix) +
                                        "Writing notes: (\\d+) so far, bar (\\d+) of (\\d+)");
    const std::vector<long> counts = progress_counts(run.logs, "Writing notes:", line);
    ASSERT_FALSE(counts.empty()) << ::testing::PrintToString(run.logs);
    // Repeated counts are allowed but a falling one is not, as an answer can only grow.
    EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end()));
    // A line that reports zero notes would tell the user nothing, so the first one must already
    // count some.
    EXPECT_GT(counts.front(), 0);
    EXPECT_LE(counts.back(), NOTES);
    // Between the stage's opening and closing lines.
    const auto opening = std::find_if(run.logs.begin(), run.logs.end(), [](const std::string& l) {
      return l.starts_with("Running MIDI edit");
    });
    const auto first_count = std::find_if(run.logs.begin(), run.logs.end(), [](const std::string& l) {
      return l.find("Writing notes:") != std::string::npos;
    });
    const auto closing = std::find_if(run.logs.begin(), run.logs.end(), [](const std::string& l) {
      return l.starts_with("MIDI edit complete");
    });
    // These are iterators into the same list of lines, so comparing them compares the order in
    // which the lines arrived.
    EXPECT_LT(opening, first_count);
    EXPECT_LT(first_count, closing);
    // Lets go of this row's service before the next row starts one with another provider.
    server_ = {};
  }
}

// A streamed question over Chat Completions: the words of the answer so far.
TEST_F(ProcessEndpoint, AStreamedAnswerCountsItsWords) {
  start({{"QUAVIX_LLM_STREAMING", "1"},
         {"ORVANE_LLM_PROVIDER", "openai_compatible"},
         {"ORVANE_COMPAT_BASE_URL", fake_.base_url() + "/v1"},
         {"ORVANE_COMPAT_MODEL", "qwen3-8b"}});
  // Each answer reports its usage under the names Chat Completions servers use.
  const auto body = [](const std::string& text, int prompt, int completion) {
    // Builds the answer as JSON instead of text, because streamed_answer takes the object and the
    // plain answers can dump it.
    Json answer = Json::parse(llm_testing::chat_text_answer_body(text));
    answer["usage"] = {{"prompt_tokens", prompt}, {"completion_tokens", completion}};
    return answer;
  };
  std::string prose;
  // Sixty words with single spaces between them, so the result's text can be compared exactly and
  // the count may not pass 60.
  for (int i = 0; i < 60; ++i)
    prose += (i > 0 ? " " : "") + std::string("chord");
  const std::string question =
      Json{{"in_scope", true}, {"intent", "question"}, {"wants_multiple_new_layers", false}}.dump();
  // The classifier and the picker answer at once; the semantic answer alone is streamed, and it is
  // the one that produces the counting lines.
  fake_.enqueue("POST", "/v1/chat/completions", ScriptedAnswer::json(200, body(question, 1200, 30).dump()));
  fake_.enqueue("POST", "/v1/chat/completions",
                ScriptedAnswer::json(200, body(R"({"skill_ids": []})", 1400, 20).dump()));
  fake_.enqueue(
      "POST", "/v1/chat/completions",
      llm_testing::streamed_answer(llm_testing::StreamShape::chat, body(prose, 6520, 1330),
                                   {.first_token = std::chrono::milliseconds(100), .tokens_per_second = 40}));
  const JobRun run = ask({{"instructions", "what are these chords?"}, {"selected_app_override", "ableton"}});
  ASSERT_EQ(run.last["type"], "done") << run.last.dump();
  EXPECT_EQ(run.last["result"]["assistant_text"], prose);
  const std::vector<long> counts = progress_counts(
      run.logs, "Writing the answer:", testing_support::Pattern("Writing the answer: (\\d+) words? so far"));
  ASSERT_FALSE(counts.empty()) << ::testing::PrintToString(run.logs);
  EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end()));
  EXPECT_LE(counts.back(), 60);
  // The provider's own names have to map onto the common ones: 1200 + 1400 + 6520 = 9120 prompt
  // tokens become input and 30 + 20 + 1330 = 1380 completion tokens become output. No cached count
  // was reported, so it is 0.
  EXPECT_EQ(
      without_seconds(run.last["result"])["usage"],
      Json({{"calls", 3}, {"input_tokens", 9120}, {"cached_input_tokens", 0}, {"output_tokens", 1380}}));
}

TEST_F(ProcessEndpoint, AnUnparseableClassifierFallsBackToAnEdit) {
  start();
  // Plain prose from the classifier must not end the request. The picker and editor answers follow
  // because the intent then defaults to an edit.
  script({openai_text_answer_body("I think they want an edit."),
          openai_text_answer_body(R"({"skill_ids": []})"), editor_answer()});
  // The stem has a folder in front and a space in it. The folder is dropped, the space stays, and
  // no edit number is added: "my take.mid".
  const JobRun run = ask({{"instructions", "make it rise"}, {"output_stem", "dir/my take"}});
  ASSERT_GE(run.logs.size(), 2u);
  EXPECT_EQ(
      run.logs[1],
      "Classifier failed (Classifier did not return required JSON shape with 'intent' key.); defaulting to "
      "'edit'.");
  ASSERT_EQ(run.last["type"], "done");
  EXPECT_EQ(run.last["result"]["output_path"], output("my take.mid").string());
  EXPECT_EQ(mido_note_count(output("my take.mid")), 4);
}

// Each row ends after the classifier, so one service can run them all. The rows check the closing
// progress lines, the members the result must have and the ones it must not.
TEST_F(ProcessEndpoint, ShortPathsRefusalReplyAndTheLogicNudge) {
  start({{"ORVANE_BETA_TARGET_DAW", "logic_pro"}});
  struct Case {
    const char* name;
    std::string classifier_answer;
    Json body;
    // The last lines of the job, compared from the end of its log.
    std::vector<std::string> logs_tail;
    Json expected_members;  // members the result must have
    std::vector<const char*> absent;
  };
  // In the first row the decision line still names the semantic agent: it is logged from the
  // classifier's intent, and the refusal for the false scope follows.
  const Case cases[] = {
      {"out of scope",
       classifier("question", false),
       {{"instructions", "reverse a linked list"}},
       {"[logic] classifier decision: intent=question -> spawn semantic agent", "Intent: question",
        "Request out of scope; returning refusal."},
       {{"intent", "out_of_scope"},
        {"assistant_text",
         "Orvane only helps with MIDI and music in your project. Ask about your clip, harmony, "
         "rhythm, or a DAW edit instead."}},
       {"feedback_outcome_type"}},
      {"reply",
       classifier("reply"),
       {{"instructions", "the second one"},
        {"pending_question", {{"question", "Which track?"}, {"option_labels", {"Bass", "Keys"}}}}},
       {"[logic] classifier decision: intent=reply -> spawn operator agent (resume)", "Intent: reply",
        "[logic] reply handoff: awaiting Electron main process"},
       {{"intent", "reply"}},
       {"assistant_text", "feedback_outcome_type"}},
      {"multi-layer in Logic",
       classifier("edit", true, true),
       {{"instructions", "add drums, chords and bass"}},
       {"[logic] classifier decision: intent=edit -> spawn midi editor", "Intent: edit",
        "Multi-layer request is not supported for this DAW; returning a nudge."},
       {{"intent", "edit"},
        {"assistant_text",
         "Logic support is still alpha \u2014 I can add one part at a time. Try \"add a bassline\" "
         "first, then ask for drums."}},
       {"feedback_outcome_type", "output_path"}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // Resets the count, so that each row can claim exactly one call.
    fake_.clear_requests();
    script({row.classifier_answer});
    const JobRun run = ask(row.body);
    ASSERT_EQ(run.last["type"], "done") << run.last.dump();
    // Guards the subtraction from the end of the log just below.
    ASSERT_GE(run.logs.size(), row.logs_tail.size());
    EXPECT_EQ(
        std::vector<std::string>(run.logs.end() - static_cast<long>(row.logs_tail.size()), run.logs.end()),
        row.logs_tail);
    for (const auto& [key, value] : row.expected_members.items())
      EXPECT_EQ(run.last["result"][key], value) << key;
    for (const char* key : row.absent)
      EXPECT_FALSE(run.last["result"].contains(key)) << key;
    EXPECT_EQ(fake_.request_count(), 1u);
  }
}

TEST_F(ProcessEndpoint, SeveralLayersInAbletonGoThroughTheChainWithTheLargerBudget) {
  start({{"ORVANE_BETA_TARGET_DAW", "ableton"}});
  // The planner is cut off once and two writers need their retry: 1 + 2 + 5
  // calls, one more than a single-clip request may make.
  script({classifier("edit", true, false), openai_text_answer_body("{\"tracks\": [", "incomplete"),
          plan_answer(true), openai_text_answer_body("no json"), layer_answer(36, "Kick on every beat."),
          openai_text_answer_body("{}"), layer_answer(40, "Roots on the kick."),
          layer_answer(64, "Offbeat stabs.")});
  // The classifier's flag for several layers is false here, yet the request still has to reach the
  // planner, so that flag cannot be the only way into the chain.
  const JobRun run = ask({{"instructions", "flesh it out with drums and a bassline"}});
  ASSERT_EQ(run.last["type"], "done") << run.last.dump();
  EXPECT_EQ(run.logs.back(), "Multi-track composition complete: 3 new tracks planned.");
  const Json& result = run.last["result"];
  ASSERT_EQ(result["track_creation_requests"].size(), 3u);
  // A layer's file takes the clip's edit name and adds its place in the write order and its part.
  const fs::path drums = output("webern-logic_pro_edit1_new1_drums.mid");
  const fs::path bass = output("webern-logic_pro_edit1_new2_bass.mid");
  EXPECT_EQ(result["track_creation_requests"][0]["output_path"], drums.string());
  EXPECT_EQ(result["track_creation_requests"][1]["output_path"], bass.string());
  EXPECT_EQ(result["track_creation_requests"][2]["output_path"],
            output("webern-logic_pro_edit1_new3_keys.mid").string());
  EXPECT_EQ(
      result["edit_summary"],
      "Composed 3 new track layers: \"Drums\", \"Bass\", \"Keys\". Kick on every beat. Roots on the kick. "
      "Offbeat stabs.");
  EXPECT_EQ(result["model"], "gpt-5.4");
  // The paths belong to the single tracks, so a common one would be misleading.
  EXPECT_FALSE(result.contains("output_path"));
  EXPECT_EQ(mido_note_count(drums), 4);
  EXPECT_EQ(mido_note_count(bass), 4);
  EXPECT_EQ(mido_note_count(output("webern-logic_pro_edit1_new3_keys.mid")), 4);
  // The classifier, two planner calls, two each for Drums and Bass, and one for Keys.
  EXPECT_EQ(fake_.request_count(), 8u);
  // Request 2 is the planner's retry, which must keep the same output cap as the first try.
  EXPECT_EQ(fake_.requests()[2].json()["max_output_tokens"], 4000);
}

// The chain against a local server: the planner's cut-off answer (finish
// reason "length") is retried as under every provider, and each layer is
// written by the editor role's model.
TEST_F(ProcessEndpoint, SeveralLayersOverChatCompletions) {
  start({{"ORVANE_BETA_TARGET_DAW", "ableton"},
         {"ORVANE_LLM_PROVIDER", "openai_compatible"},
         {"ORVANE_COMPAT_BASE_URL", fake_.base_url() + "/v1"},
         {"ORVANE_COMPAT_MODEL", "qwen3-8b"},
         {"ORVANE_COMPAT_MODEL_EDITOR", "qwen3-coder-30b"}});
  // The text of a Responses answer body, as a local server would send it.
  const auto chat = [](const std::string& responses_body, const std::string& finish = "stop") {
    // Digs the text out of a Responses body and wraps it again, so the helpers above can be used
    // for this provider too.
    return llm_testing::chat_text_answer_body(
        Json::parse(responses_body)["output"][0]["content"][0]["text"].get<std::string>(), finish);
  };
  // The order is classifier, cut-off plan, full plan, Drums, Bass. The second answer is built
  // directly because its text is broken JSON and its finish reason is not the default.
  script({chat(classifier("edit", true, false)),
          llm_testing::chat_text_answer_body("{\"tracks\": [", "length"), chat(plan_answer()),
          chat(layer_answer(36, "Kick on every beat.")), chat(layer_answer(40, "Roots on the kick."))},
         "/v1/chat/completions");
  const JobRun run = ask({{"instructions", "flesh it out with drums and a bassline"}});
  ASSERT_EQ(run.last["type"], "done") << run.last.dump();
  const Json& result = run.last["result"];
  EXPECT_EQ(result["provider"], "openai_compatible");
  ASSERT_EQ(result["track_creation_requests"].size(), 2u);
  EXPECT_EQ(mido_note_count(output("webern-logic_pro_edit1_new1_drums.mid")), 4);
  EXPECT_EQ(mido_note_count(output("webern-logic_pro_edit1_new2_bass.mid")), 4);
  const auto sent = fake_.requests();
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[0].json()["model"], "qwen3-8b");
  // The last request is the Bass writer, so the editor's model must be used although no
  // single-clip editor ran.
  EXPECT_EQ(sent[4].json()["model"], "qwen3-coder-30b");
}

TEST_F(ProcessEndpoint, ADeclinedOrFailedChainFallsBackToOneClip) {
  start({{"ORVANE_BETA_TARGET_DAW", "ableton"}});
  // Declined: the planner wants no layers.
  script({classifier("edit", true, true), openai_text_answer_body(R"({"tracks": []})"),
          openai_text_answer_body(R"({"skill_ids": []})"),
          editor_answer("Added drums and bass in one clip.")});
  // Three calls follow the classifier: the planner that declines, then the picker and the editor
  // of the ordinary single-clip path.
  JobRun run = ask({{"instructions", "add drums and a bassline"}});
  ASSERT_EQ(run.last["type"], "done") << run.last.dump();
  // The reason in brackets is the chain's own message for a plan without usable layers.
  EXPECT_NE(
      std::find(run.logs.begin(), run.logs.end(),
                "Multi-track plan not applicable (planner did not produce a usable multi-track contract); "
                "using the single-clip editor."),
      run.logs.end());
  // The user asked for separate tracks, so the summary has to open by saying that there is one
  // clip, and the editor's own words come after.
  EXPECT_EQ(
      run.last["result"]["edit_summary"],
      "Couldn't split this into separate tracks, so all the parts were written into one clip. Added drums "
      "and bass in one clip.");
  EXPECT_EQ(mido_note_count(run.last["result"]["output_path"].get<std::string>()), 4);

  // Failed: the first writer never returns a clip.
  fake_.clear_requests();
  // The plan is good but both Drums tries give prose. The chain stops there without asking for
  // Bass, so the next answers go to the picker and the editor.
  script({classifier("edit", true, true), plan_answer(), openai_text_answer_body("nope"),
          openai_text_answer_body("still nope"), openai_text_answer_body(R"({"skill_ids": []})"),
          editor_answer("One clip.")});
  run = ask({{"instructions", "add drums and a bassline"}});
  ASSERT_EQ(run.last["type"], "done") << run.last.dump();
  EXPECT_NE(std::find(run.logs.begin(), run.logs.end(),
                      "Multi-track composition failed; falling back to the single-clip editor."),
            run.logs.end());
  EXPECT_EQ(
      run.last["result"]["edit_summary"],
      "Couldn't split this into separate tracks, so all the parts were written into one clip. One clip.");
  // The exact reason appears in the service's log, while the user's progress line above stays
  // general.
  EXPECT_TRUE(
      server_.process->wait_for_line("multi-track chain failed; falling back to single-clip editor: writer "
                                     "for \"Drums\" (drums) failed after "
                                     "retry: writer response did not include valid top-level 'midi_json'"));
}

// A stage that the answer depends on must report a rate limit to the user, with the provider's
// message kept. A picker only chooses extra skill texts, so its failure must not stop the edit.
TEST_F(ProcessEndpoint, RateLimitsReachTheUserFromEveryStageButThePickers) {
  start();
  const std::string limited = R"({"error": {"message": "Slow down.", "type": "rate_limit_exceeded"}})";
  struct Case {
    const char* name;
    // These bring the request up to the stage under test, so the 429 queued after them reaches
    // exactly that stage. The classifier row needs none, and a forced edit starts at its picker.
    std::vector<std::string> before;  // answers before the 429
    Json body;
  };
  const Case cases[] = {
      {"classifier", {}, {{"instructions", "make it rise"}}},
      {"semantic",
       {classifier("question"), openai_text_answer_body(R"({"skill_ids": []})")},
       {{"instructions", "what key?"}}},
      {"editor",
       {openai_text_answer_body(R"({"skill_ids": []})")},
       {{"instructions", "make it rise"}, {"forced_intent", "edit"}}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    script(row.before);
    fake_.enqueue("POST", RESPONSES, ScriptedAnswer::json(429, limited));
    const JobRun run = ask(row.body);
    ASSERT_EQ(run.last["type"], "error");
    EXPECT_NE(run.last["error"].get<std::string>().find("Slow down."), std::string::npos) << run.last.dump();
  }
  // A picker's rate limit only costs the skills.
  fake_.enqueue("POST", RESPONSES, ScriptedAnswer::json(429, limited));
  // The 429 queued before this goes to the picker, so this answer is the editor's and the job can
  // still finish.
  script({editor_answer()});
  const JobRun run = ask({{"instructions", "make it rise"}, {"forced_intent", "edit"}});
  EXPECT_EQ(run.last["type"], "done") << run.last.dump();
}

TEST_F(ProcessEndpoint, ProviderErrorsAreNamedAndEditOnlyNeedsAFile) {
  start();
  script({openai_text_answer_body(R"({"skill_ids": []})")});
  // The error member is a plain text here and not an object with a message, and the expected
  // report shows the body as it came.
  fake_.enqueue("POST", RESPONSES, ScriptedAnswer::json(500, R"({"error": "upstream broke"})"));
  JobRun run = ask({{"instructions", "make it rise"}, {"forced_intent", "edit"}});
  ASSERT_EQ(run.last["type"], "error");
  EXPECT_EQ(run.last["error"], "OpenAI API request failed (500): {\"error\": \"upstream broke\"}");

  script({classifier("question"), openai_text_answer_body(R"({"skill_ids": []})"),
          openai_text_answer_body("It is in C.")});
  // This route promises a clip. The classifier calls the text a question, so the request succeeds
  // as an analysis and the route must still end in an error.
  run = follow(post({{"instructions", "explain the harmony"}}, "/api/v1/ai/openai/edit-midi"));
  ASSERT_EQ(run.logs.front(), "Submitting OpenAI edit request");
  ASSERT_EQ(run.last["type"], "error");
  EXPECT_EQ(run.last["error"], "Edit request did not produce MIDI output");

  // Nothing is queued for this job or the next, since both have to fail on their input before any
  // call.
  run = ask({{"instructions", "   "}});
  EXPECT_EQ(run.last["error"], "instructions is required");
  run = ask({{"instructions", "x"}, {"file_path", (dir_.path() / "gone.mid").string()}});
  EXPECT_EQ(run.last["error"], "File not found: " + (dir_.path() / "gone.mid").string());
}

TEST_F(ProcessEndpoint, CancellingEndsTheStreamWithoutAResult) {
  start();
  // Cancelled during the semantic call of a "both" request: the editor never runs.
  script({classifier("both"), openai_text_answer_body(R"({"skill_ids": []})")});
  // A lambda called on the spot sets the delay inside the argument. The 1.5 seconds leave time for
  // the cancel to arrive while the call is still open.
  fake_.enqueue("POST", RESPONSES, [] {
    ScriptedAnswer slow = ScriptedAnswer::json(200, openai_text_answer_body("It is in C."));
    slow.delay = std::chrono::milliseconds(1500);
    return slow;
  }());
  // Posted without following, because the cancel has to be sent while the job runs.
  std::string job_id = post({{"instructions", "what key is it and transpose it up"}});
  ASSERT_TRUE(server_.process->wait_for_line("Running semantic analysis"));
  // The progress line can appear before the call has left the service, so the test also waits, for
  // up to 500 x 10 ms = 5 seconds, until the fake has the third request.
  for (int i = 0; i < 500 && fake_.request_count() < 3; ++i)  // the semantic call is at the fake
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto cancel = http_request(server_.port, "POST", "/api/v1/jobs/" + job_id + "/cancel", AUTH);
  EXPECT_EQ(cancel.json()["canceled"], true);
  JobRun run = follow(job_id);
  EXPECT_EQ(run.last["type"], "error");
  EXPECT_EQ(run.last["error"], "canceled");
  // The semantic call was cut short and the work let go: no editor call.
  ASSERT_TRUE(server_.process->wait_for_line("job " + job_id + " work ended after cancel"));
  // Classifier, picker and semantic call. A fourth request would mean that the editing half had
  // begun after the cancel.
  EXPECT_EQ(fake_.request_count(), 3u);

  // Cancelled during the editor: the call is cut short, nothing is written
  // and no "done" follows.
  fake_.clear_requests();
  // The intent is forced, so one picker answer comes before the slow editor.
  script({openai_text_answer_body(R"({"skill_ids": []})")});
  fake_.enqueue("POST", RESPONSES, [] {
    ScriptedAnswer slow = ScriptedAnswer::json(200, editor_answer());
    slow.delay = std::chrono::milliseconds(1500);
    return slow;
  }());
  job_id = post({{"instructions", "make it rise"}, {"forced_intent", "edit"}, {"output_stem", "late"}});
  ASSERT_TRUE(server_.process->wait_for_line("Running MIDI edit with"));
  http_request(server_.port, "POST", "/api/v1/jobs/" + job_id + "/cancel", AUTH);
  run = follow(job_id);
  EXPECT_EQ(run.last["error"], "canceled");
  // The stream ends as soon as the job is cancelled, so the test waits for the work itself to end
  // before it looks for a file.
  ASSERT_TRUE(server_.process->wait_for_line("job " + job_id + " work ended after cancel"));
  EXPECT_FALSE(fs::exists(output("late.mid")));
  // The stored job has to agree with the stream: cancelled, and with no result that came in late.
  const Json snapshot = http_request(server_.port, "GET", "/api/v1/jobs/" + job_id, AUTH).json();
  EXPECT_EQ(snapshot["status"], "canceled");
  EXPECT_TRUE(snapshot["result"].is_null());
}

TEST_F(ProcessEndpoint, RunsSeveralJobsAtOnceEachWithItsOwnLines) {
  start();
  ScriptedAnswer slow = ScriptedAnswer::json(200, openai_text_answer_body("Same answer."));
  slow.delay = std::chrono::milliseconds(300);
  // A default answer serves every call, because the order in which three jobs reach the fake is
  // not fixed. The picker gets the same prose, which names no skills, and its job still has to
  // finish.
  fake_.set_default("POST", RESPONSES, slow);
  std::vector<std::string> jobs;
  for (int i = 0; i < 3; ++i)
    jobs.push_back(post({{"instructions", "what key " + std::to_string(i)}, {"forced_intent", "question"}}));
  for (const std::string& job : jobs) {
    const JobRun run = follow(job);
    ASSERT_EQ(run.last["type"], "done");
    // Each stream has to begin with its own job's first line, so lines from the jobs beside it
    // would show up here.
    EXPECT_EQ(run.logs.front(), "Intent: question (forced)");
    EXPECT_EQ(run.last["result"]["assistant_text"], "Same answer.");
  }
  EXPECT_EQ(fake_.request_count(), 6u);  // a picker and a semantic call each
}

// An editor answer of `count` notes on middle C, one a beat.
std::string editor_answer_of(int count, const std::string& summary) {
  // The tests choose a different count for each edit, so the number of notes in a file tells which
  // answer it was written from.
  Json notes = Json::array();
  for (int i = 0; i < count; ++i)
    notes.push_back(Json::array({60, "C4", i, 1, 90}));
  return openai_text_answer_body(Json{
      {"midi_json",
       {{"type", 1},
        {"ticks_per_beat", 480},
        {"bpm", nullptr},
        {"tracks", Json::array({{{"name", "Lead"}, {"notes", notes}, {"segments", nullptr}}})}}},
      {"edit_summary", summary},
      {"track_creation_request",
       nullptr}}.dump());
}

TEST_F(ProcessEndpoint, TwoEditsOfOneClipAtOnceKeepBothOutputs) {
  start();
  const std::string picker = openai_text_answer_body(R"({"skill_ids": []})");
  // The first edit's editor answers only after the second edit has started.
  ScriptedAnswer slow = ScriptedAnswer::json(200, editor_answer_of(4, "First."));
  // Holds the first edit open for 1.5 seconds, so that the second can choose its file name in the
  // meantime.
  slow.delay = std::chrono::milliseconds(1500);
  fake_.enqueue("POST", RESPONSES, ScriptedAnswer::json(200, picker));
  fake_.enqueue("POST", RESPONSES, slow);
  const std::string first = post({{"instructions", "make it rise"}, {"forced_intent", "edit"}});
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The slow answer must already be taken by the first job before more are queued, or the two jobs
  // could swap answers. The time limit keeps a service that never calls from blocking the test.
  while (fake_.request_count() < 2 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(fake_.request_count(), 2u) << "the first edit never reached its editor call";
  script({picker, editor_answer_of(3, "Second.")});
  const std::string second = post({{"instructions", "make it fall"}, {"forced_intent", "edit"}});

  const JobRun first_run = follow(first);
  const JobRun second_run = follow(second);
  ASSERT_EQ(first_run.last["type"], "done") << first_run.last.dump();
  ASSERT_EQ(second_run.last["type"], "done") << second_run.last.dump();
  const fs::path first_path = first_run.last["result"]["output_path"].get<std::string>();
  const fs::path second_path = second_run.last["result"]["output_path"].get<std::string>();
  EXPECT_EQ(first_path, output("webern-logic_pro_edit1.mid"));
  // The first job had claimed _edit1 without having written it yet, so the second must move on to
  // _edit2 even though that file did not exist either.
  EXPECT_EQ(second_path, output("webern-logic_pro_edit2.mid"));
  EXPECT_EQ(mido_note_count(first_path), 4);
  EXPECT_EQ(mido_note_count(second_path), 3);

  // With nothing else running, an edit takes the first name again and
  // replaces what is there, as a repeated request always did.
  script({picker, editor_answer_of(2, "Third.")});
  // Two notes instead of four show that the first file was replaced, and the check at the end
  // shows that the second was left alone.
  const JobRun third = ask({{"instructions", "make it shorter"}, {"forced_intent", "edit"}});
  ASSERT_EQ(third.last["type"], "done") << third.last.dump();
  EXPECT_EQ(third.last["result"]["output_path"], output("webern-logic_pro_edit1.mid").string());
  EXPECT_EQ(mido_note_count(output("webern-logic_pro_edit1.mid")), 2);
  EXPECT_EQ(mido_note_count(second_path), 3);
}

// Notes are placed in beats, so a file that does not state its ticks per beat must be refused,
// with a message that names the file and the cause.
TEST_F(ProcessEndpoint, AClipWithoutTicksPerBeatIsRefusedBeforeAnyCall) {
  start();
  struct Row {
    const char* name;
    std::string division;
    std::string message;
  };
  // The lengths are given because a text built from a plain literal would end at its first zero
  // byte, which would leave the second division empty.
  const std::vector<Row> rows = {
      {"SMPTE", std::string("\xE7\x28", 2),
       "SMPTE.mid has an unsupported MIDI time division: the file counts time in SMPTE frames (25 frames "
       "per second, 40 ticks per frame) instead of ticks per beat. Export the clip with beat-based timing."},
      {"zero", std::string("\x00\x00", 2),
       "zero.mid has an unsupported MIDI time division: the file's header gives 0 ticks per beat, so its "
       "notes have no position in beats. Export the clip again from the DAW."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The row's name becomes the file name, which the expected message begins with.
    const fs::path clip = dir_.path() / (std::string(row.name) + ".mid");
    // The 12 is the length of the track data and has to match the length field written in front of
    // it below.
    const std::string track("\x00\x90\x3C\x40\x60\x80\x3C\x00\x00\xFF\x2F\x00", 12);
    // The stream is a temporary, so the file is written out and closed at the end of this
    // statement, before the job opens it.
    std::ofstream(clip, std::ios::binary)
        << std::string("MThd\x00\x00\x00\x06\x00\x00\x00\x01", 12) << row.division << "MTrk"
        << std::string("\x00\x00\x00\x0C", 4) << track;
    const JobRun run =
        ask({{"file_path", clip.string()}, {"instructions", "make it rise"}, {"forced_intent", "edit"}});
    ASSERT_EQ(run.last["type"], "error") << run.last.dump();
    EXPECT_EQ(run.last["error"], row.message);
  }
  // A forced edit would call its picker first, so a count of 0 shows that the clip was checked
  // before that.
  EXPECT_EQ(fake_.request_count(), 0u);
}

TEST_F(ProcessEndpoint, RefusesBodiesOutsideTheModel) {
  start();
  Json turns = Json::array();
  // Even turns are the user's and odd ones the assistant's, thirteen in all, one more than is
  // accepted.
  for (int i = 0; i < 13; ++i)
    turns.push_back({{"role", i % 2 ? "assistant" : "user"}, {"text", "t"}});
  // Each body breaks a single rule, so a 422 points to that rule. The intent "operation" is one
  // the classifier may return but a caller may not force.
  const std::pair<const char*, Json> cases[] = {
      {"13 turns", {{"file_path", "/x.mid"}, {"instructions", "x"}, {"conversation_context", turns}}},
      {"missing instructions", {{"file_path", "/x.mid"}}},
      {"unknown intent", {{"file_path", "/x.mid"}, {"instructions", "x"}, {"forced_intent", "operation"}}},
      {"bad role",
       {{"file_path", "/x.mid"},
        {"instructions", "x"},
        {"conversation_context", Json::array({Json{{"role", "system"}, {"text", "t"}}})}}},
      {"11 edits",
       {{"file_path", "/x.mid"},
        {"instructions", "x"},
        {"edit_log", Json(std::vector<std::string>(11, "e"))}}},
  };
  for (const auto& [name, body] : cases) {
    // Sent as a direct request, because the test needs the status code and there is no job to
    // follow.
    auto response = http_request(server_.port, "POST", "/api/v1/ai/openai/process", AUTH, body.dump());
    EXPECT_EQ(response.status, 422) << name << ": " << response.body;
  }
  // Twelve turns are accepted; the job's input has every default filled in.
  turns.erase(turns.begin());
  script({openai_text_answer_body(R"({"skill_ids": []})"), openai_text_answer_body("Fine.")});
  // Posted and followed separately, as the id is needed again to read back the job's stored input.
  const std::string job = post({{"instructions", "what key?"},
                                {"conversation_context", turns},
                                {"forced_intent", "question"},
                                {"requested_reasoning_level", "high"}});
  const JobRun run = follow(job);
  // The requested level must reach the result, and further down also the effort sent to the model.
  EXPECT_EQ(run.last["result"]["reasoning_level"], "high");
  // The defaults are read from the stored job, which shows that they were filled in when the body
  // was accepted.
  const Json input = http_request(server_.port, "GET", "/api/v1/jobs/" + job, AUTH).json()["input"];
  EXPECT_EQ(input["quantize_policy"], "snap_to_grid");
  EXPECT_EQ(input["pitch_naming"], "ableton");
  EXPECT_TRUE(input["pending_question"].is_null());
  // The semantic call saw only the last six turns.
  const Json sent = fake_.requests().back().json();
  // Six turns and the new question make seven messages.
  EXPECT_EQ(sent["input"].size(), 7u);
  EXPECT_EQ(sent["reasoning"]["effort"], "high");

  // A null request for a level leaves the body's own level in force.
  script({openai_text_answer_body(R"({"skill_ids": []})"), openai_text_answer_body("Fine.")});
  // Here the requested level is present but null, which has to act like a missing one, so "medium"
  // from the other member applies.
  const JobRun medium = ask({{"instructions", "what key?"},
                             {"forced_intent", "question"},
                             {"reasoning_level", "medium"},
                             {"requested_reasoning_level", nullptr}});
  EXPECT_EQ(medium.last["result"]["reasoning_level"], "medium");
  EXPECT_EQ(fake_.requests().back().json()["reasoning"]["effort"], "medium");
}

}  // namespace
