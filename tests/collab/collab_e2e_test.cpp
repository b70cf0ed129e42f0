// Collab turns posted to the running service, with the providers played by a
// loopback fake scripted call by call: the turn's events and result, the new
// draft (read back by python3-mido) and the continuation bodies as sent.
#include <gtest/gtest.h>

#include "llm/fake_provider.hpp"
#include "llm/scoped_env.hpp"
#include "llm/stream_answers.hpp"
#include "llm/temp_dir.hpp"
#include "support/http_client.hpp"
#include "support/mido.hpp"
#include "support/process.hpp"
#include "support/text_match.hpp"

namespace {

using testing_support::mido_note_count;
using testing_support::regex_match;

namespace fs = std::filesystem;
using core::Json;
using llm_testing::FakeProvider;
using llm_testing::ScriptedAnswer;
using testing_support::http_request;
using testing_support::JobRun;

// Passed explicitly by the test that posts through http_request directly; the turns that go
// through turn() leave the request to post_job.
const std::map<std::string, std::string> AUTH = {{"Authorization", "Bearer tk"}};
// The file a turn works on unless its body names another. Its stem comes back in the name of the
// new draft, which is expected to begin with collab_webern-logic_pro_.
const fs::path DRAFT = fs::path(TESTDATA_DIR) / "webern-logic_pro.mid";

// The provider wire forms the suite runs against. openai and proxy share one answer layout but
// differ in path and in where the system text travels; anthropic has its own layout for answers,
// tools and results.
enum class Shape { openai, proxy, anthropic };

// Supplies the last part of each parameterised test's name, so every value has to give a distinct
// string made of letters, digits or underscores, as GoogleTest requires.
const char* name_of(Shape shape) {
  return shape == Shape::openai ? "openai" : shape == Shape::proxy ? "proxy" : "anthropic";
}

// A model answer: optional text, then tool calls {name, arguments}.
std::string answer(Shape shape, const std::string& text,
                   const std::vector<std::pair<std::string, Json>>& calls = {},
                   const std::string& id = "resp_1") {
  // Text and tool calls share one content array here, and a call's arguments stay a JSON object
  // under "input".
  if (shape == Shape::anthropic) {
    Json content = Json::array();
    if (!text.empty()) content.push_back({{"type", "text"}, {"text", text}});
    // Call ids are built from the answer's id and a counter starting at 1, so the second call of
    // "resp_1" is "resp_1_tu2". The tests look for these ids in the continuation to see that each
    // result is tied to its call.
    int n = 0;
    for (const auto& [name, arguments] : calls)
      content.push_back({{"type", "tool_use"},
                         {"id", id + "_tu" + std::to_string(++n)},
                         {"name", name},
                         {"input", arguments}});
    // The stop reason follows from whether there are calls, so a scripted answer cannot claim tool
    // use without containing one.
    return Json{{"id", id},
                {"type", "message"},
                {"content", content},
                {"stop_reason", calls.empty() ? "end_turn" : "tool_use"}}
        .dump();
  }
  // Shared by openai and proxy. Message and calls are sibling items of "output", and the arguments
  // are dumped to a string, so the service has to parse them a second time, unlike the object form
  // above.
  Json output = Json::array();
  // Empty text leaves the message item out altogether instead of sending an empty one. The tests
  // of the fallback reply depend on this to script an answer with no text at all.
  if (!text.empty())
    output.push_back({{"type", "message"},
                      {"role", "assistant"},
                      {"content", Json::array({{{"type", "output_text"}, {"text", text}}})}});
  int n = 0;
  for (const auto& [name, arguments] : calls)
    output.push_back({{"type", "function_call"},
                      {"name", name},
                      {"call_id", id + "_call" + std::to_string(++n)},
                      {"arguments", arguments.dump()}});
  return Json{{"id", id}, {"status", "completed"}, {"output", output}}.dump();
}

// The editor's answer to a sketch: four rising notes as named tuples,
// optionally asking for a new track.
std::string editor_answer(Shape shape, const Json& track_creation = nullptr) {
  // The tests read these values back: four notes give the mido count of 4, and the lowest and
  // highest pitches, 48 and 55, give "pitch span MIDI 48-55" in the sketch's outcome.
  Json notes = Json::array({Json::array({48, "C3", 0, 1, 90}), Json::array({50, "D3", 1, 1, 90}),
                            Json::array({51, "D#3", 2, 1, 90}), Json::array({55, "G3", 3, 1, 90})});
  // The edit travels as JSON text inside an ordinary model answer, not as a tool call, hence the
  // inner dump(). A null track_creation_request lets the sketch become the new draft; one with
  // "requested" set to true leaves the draft as it was.
  return answer(
      shape, Json{{"midi_json",
                   {{"type", 1},
                    {"ticks_per_beat", 480},
                    {"bpm", nullptr},
                    {"tracks", Json::array({{{"name", "Draft"}, {"notes", notes}, {"segments", nullptr}}})}}},
                  {"edit_summary", "Darker, lower line."},
                  {"track_creation_request", track_creation}}
                 .dump());
}

// The summary is what the progress line shows ("Collab: sketching — Darker line"). The notes
// themselves come from the scripted editor answer, so the instruction's wording does not affect
// the result.
const Json SKETCH = {
    {"instruction", "Rewrite the line an octave lower in C minor: C3 D3 Eb3 G3, one per beat."},
    {"summary", "Darker line"}};

// One device, at index 0, whose parameter 1 runs from 0.2 to 60. A change to 4.5 is therefore in
// range, while any call naming deviceIndex 3 falls outside the inventory.
const Json DEVICES = Json::parse(R"({"devices": [{"index": 0, "name": "Reverb", "parameters": [
  {"index": 1, "name": "Decay", "min": 0.2, "max": 60, "isQuantized": false}]}]})");

// The tool outputs a continuation sends back, in call order.
std::vector<std::string> tool_outputs(Shape shape, const Json& continuation) {
  // In the anthropic form the results are the blocks of the last message, and each block is taken
  // to have "content". In the other form they are input items, and those without an "output" are
  // passed over.
  std::vector<std::string> outputs;
  if (shape == Shape::anthropic) {
    for (const Json& block : continuation["messages"].back()["content"])
      outputs.push_back(block["content"]);
  } else {
    for (const Json& item : continuation["input"])
      if (item.contains("output")) outputs.push_back(item["output"]);
  }
  return outputs;
}

// Gives each test its own temporary directory, fake provider and running service, set up for the
// shape in the test parameter. A test queues its answers with script(), runs turn(), then checks
// the job's events and the bodies returned by calls().
class CollabTurn : public ::testing::TestWithParam<Shape> {
 protected:
  // Chooses the path the service will call for this shape and starts the service. path_ is used
  // both to queue answers and to filter requests, so it has to match where the service really
  // posts.
  void SetUp() override {
    std::map<std::string, std::string> env;
    switch (GetParam()) {
      case Shape::openai:
        path_ = "/v1/responses";
        break;
      case Shape::proxy:
        // The proxy address points at the same fake, so proxy calls land there too, under
        // /api/proxy.
        env["ORVANE_PROXY_URL"] = fake_.base_url();
        env["ORVANE_BETA_TOKEN"] = "beta";
        env["ORVANE_LLM_PROVIDER"] = "anthropic";  // the proxy decides, whatever this says
        path_ = "/api/proxy";
        break;
      case Shape::anthropic:
        env["ORVANE_LLM_PROVIDER"] = "anthropic";
        env["ANTHROPIC_API_KEY"] = "sk-ant";
        path_ = "/v1/messages";
        break;
    }
    // std::map::insert keeps entries that already exist, so a key set by the switch above wins
    // over the same key in extra_env_.
    env.insert(extra_env_.begin(), extra_env_.end());
    // The environment is handed over when the process starts, so a setting added after this point
    // would not reach the service.
    server_ = testing_support::start_server(BACKEND_BINARY,
                                            llm_testing::service_env(dir_.path(), fake_.base_url(), env));
  }

  Shape shape() const { return GetParam(); }

  // Every model call of a turn goes to the same path and draws on one queue, so the bodies must
  // stand in the order the service calls: agent, then skill picker and editor if a sketch runs,
  // then the continuations.
  void script(const std::vector<std::string>& bodies) {
    for (const std::string& body : bodies)
      fake_.enqueue("POST", path_, ScriptedAnswer::json(200, body));
  }

  // Posts one turn and follows its job, giving back the log lines and the last event. A file_path
  // in the body is kept, which lets a test name a missing file; clip_name is always overwritten.
  JobRun turn(Json body) {
    if (!body.contains("file_path")) body["file_path"] = DRAFT.string();
    body["clip_name"] = "Lead";
    return testing_support::follow_job(
        server_.port, testing_support::post_job(server_.port, "/api/v1/ai/collab/turn", body));
  }

  // The model calls the fake received, in order (configuration fetches left out).
  std::vector<Json> calls() const {
    // The result covers everything the fake has recorded so far, not just the latest turn, so a
    // test that runs two turns sees the calls of both.
    std::vector<Json> out;
    for (const auto& request : fake_.requests())
      if (request.path == path_) out.push_back(request.json());
    return out;
  }

  static std::vector<std::string> tool_names(const Json& body) {
    // A body without "tools" and one with an empty list both give an empty result. A test that
    // must tell them apart has to check for the key itself.
    std::vector<std::string> names;
    for (const Json& tool : body.value("tools", Json::array()))
      names.push_back(tool["name"]);
    return names;
  }

  // Members are destroyed in reverse order, so the server goes before the fake it calls and the
  // directory it writes to. Keep server_ declared after both.
  llm_testing::TempDir dir_;
  FakeProvider fake_;
  testing_support::ServerUnderTest server_;
  std::string path_;
  std::map<std::string, std::string> extra_env_;  // set before SetUp runs
};

TEST_P(CollabTurn, ATalkTurnIsOneCallWithTheDraftAndTheTools) {
  // One answer without tool calls ends the turn, so nothing else needs queuing. The text is 63
  // characters long, the number the last log line must report.
  script({answer(shape(), "That little answer phrase at the end is lovely. Want it darker?")});
  const JobRun run =
      turn({{"instructions", " what do you think? "},
            {"conversation_context",
             {{{"role", "user"}, {"text", "hi"}}, {{"role", "assistant"}, {"text", "Hey!"}}}}});
  ASSERT_EQ(run.last["type"], "done") << run.last.dump();
  const Json& result = run.last["result"];
  // Through the proxy the turn reports the model as "server-policy:cowork" while the provider
  // stays "openai", and the progress line names no model.
  const std::string model = shape() == Shape::proxy       ? "server-policy:cowork"
                            : shape() == Shape::anthropic ? "claude-sonnet-5"
                                                          : "gpt-5.4";
  // Comparing the whole dump also rules out extra keys: a talk turn must not report an
  // output_path, an edit_summary or apply_draft.
  EXPECT_EQ(result.dump(),
            Json({{"intent", "collab"},
                  {"provider", shape() == Shape::anthropic ? "anthropic" : "openai"},
                  {"model", model},
                  {"assistant_text", "That little answer phrase at the end is lovely. Want it darker?"}})
                .dump());
  EXPECT_EQ(run.logs,
            (std::vector<std::string>{shape() == Shape::proxy ? std::string("Collab: thinking...")
                                                              : "Collab: thinking with " + model + "...",
                                      "Collab: reply ready (63 chars)."}));
  const std::vector<Json> sent = calls();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(tool_names(sent[0]), (std::vector<std::string>{"sketch_edit", "apply_draft"}));
  if (shape() == Shape::anthropic) {
    EXPECT_EQ(sent[0]["system"][0]["cache_control"]["type"], "ephemeral");
    EXPECT_EQ(sent[0]["max_tokens"], 1000);
    // Two turns of history plus the new message make three. The system text has a field of its own
    // here and does not count as a message.
    ASSERT_EQ(sent[0]["messages"].size(), 3u);
    EXPECT_EQ(sent[0]["messages"][0], Json({{"role", "user"}, {"content", "hi"}}));
    // The instructions were posted with a space at each end, so this also checks that they are
    // trimmed before reaching the model.
    EXPECT_EQ(sent[0]["messages"][2]["content"][0]["text"], "User message:\nwhat do you think?");
    EXPECT_EQ(sent[0]["tools"][0]["strict"], true);
    EXPECT_TRUE(sent[0]["tools"][0].contains("input_schema"));
  } else {
    const Json& input = sent[0]["input"];
    // The proxy form carries the system text as the first input item, which moves the conversation
    // along by one: the new user message is input[3] for proxy and input[2] for openai.
    const std::size_t first = shape() == Shape::proxy ? 1 : 0;
    // Comparing two booleans tests both directions: proxy must have the system item and no
    // "instructions", and openai must have the opposite.
    EXPECT_EQ(shape() == Shape::proxy, input[0]["role"] == "system");
    EXPECT_EQ(shape() == Shape::proxy, !sent[0].contains("instructions"));
    // The earlier assistant turn has to be replayed as output_text, the type this API uses for the
    // model's own words.
    EXPECT_EQ(input[first + 1]["content"][0]["type"], "output_text");
    EXPECT_EQ(input[first + 2]["content"][0]["text"], "User message:\nwhat do you think?");
    // rfind with position 0 can match only at the start, so a result of 0 means "begins with". The
    // draft follows the user's words as a second part of the same message.
    EXPECT_EQ(
        input[first + 2]["content"][1]["text"].get<std::string>().rfind("Working draft MIDI JSON:\n{", 0),
        0u);
    EXPECT_EQ(sent[0]["max_output_tokens"], 1000);
  }
}

TEST_P(CollabTurn, ASketchWritesANewDraftAndFeedsTheOutcomeBack) {
  // In order: the agent's answer with the tool call, the skill picker choosing nothing, the
  // editor's notes, and the reply after the agent has been told the outcome.
  script({answer(shape(), "Let me try a darker take.", {{"sketch_edit", SKETCH}}),
          answer(shape(), R"({"skill_ids": []})", {}, "picker"), editor_answer(shape()),
          answer(shape(), "Pulled it down an octave so it broods. Want to hear it with the bass?", {},
                 "resp_2")});
  const JobRun run = turn({{"instructions", "yeah, make it darker"}});
  ASSERT_EQ(run.last["type"], "done") << run.last.dump();
  const Json& result = run.last["result"];
  const std::string output = result["output_path"];
  // The new draft must land in the service's own output folder inside the temporary directory, and
  // the file posted with the turn is not the one reported.
  EXPECT_EQ(fs::path(output).parent_path(), dir_.path() / "data" / "outputs" / "midi");
  EXPECT_EQ(fs::path(output).filename().string().rfind("collab_webern-logic_pro_", 0), 0u);
  EXPECT_EQ(mido_note_count(output), 4);
  EXPECT_EQ(result["edit_summary"], "Darker, lower line.");
  EXPECT_EQ(result["assistant_text"],
            "Pulled it down an octave so it broods. Want to hear it with the bass?");
  EXPECT_NE(std::find(run.logs.begin(), run.logs.end(), "Collab: sketching \u2014 Darker line"),
            run.logs.end());

  const std::vector<Json> sent = calls();
  // A count of four shows that one sketch costs exactly two calls, picker and editor, between the
  // agent's first answer and its continuation. It also makes sent[3] valid to read below.
  ASSERT_EQ(sent.size(), 4u);
  const Json& continuation = sent[3];
  if (shape() == Shape::anthropic) {
    const Json& messages = continuation["messages"];
    // This form resends the conversation: the user's message, the assistant's answer with its
    // tool_use block, and a message holding the results.
    ASSERT_EQ(messages.size(), 3u);
    // The assistant's content goes back exactly as received, then the results.
    EXPECT_EQ(messages[1], Json({{"role", "assistant"},
                                 {"content", Json::parse(answer(shape(), "Let me try a darker take.",
                                                                {{"sketch_edit", SKETCH}}))["content"]}}));
    EXPECT_EQ(messages[2]["content"][0]["type"], "tool_result");
    EXPECT_EQ(messages[2]["content"][0]["tool_use_id"], "resp_1_tu1");
    // Once a sketch has run, sketch_edit is no longer offered, so the model can apply the draft
    // but not revise it again in this turn.
    EXPECT_EQ(tool_names(continuation), std::vector<std::string>{"apply_draft"});
  } else {
    // Here the earlier exchange is referred to by id, so the input holds nothing but the one tool
    // output.
    EXPECT_EQ(continuation["previous_response_id"], "resp_1");
    ASSERT_EQ(continuation["input"].size(), 1u);
    EXPECT_EQ(continuation["input"][0]["type"], "function_call_output");
    EXPECT_EQ(continuation["input"][0]["call_id"], "resp_1_call1");
    // The outcome is checked in two pieces around the old note count, which depends on the test
    // file; the new count and pitch span come from the scripted notes.
    const std::string text = continuation["input"][0]["output"];
    EXPECT_EQ(text.rfind("Done. Darker, lower line. The draft went from ", 0), 0u) << text;
    EXPECT_NE(
        text.find(" to 4 notes, pitch span MIDI 48-55. The user sees the new version next to your message."),
        std::string::npos);
    EXPECT_EQ(tool_names(continuation), std::vector<std::string>{"apply_draft"});
    EXPECT_EQ(shape() == Shape::proxy, !continuation.contains("instructions"));
  }
}

TEST_P(CollabTurn, ApplyAndADeviceChangeGoBackInOneContinuation) {
  // Three calls in one answer: apply the draft, a valid device change, and a change to a device
  // that does not exist. All three must be answered together, in call order, in a single
  // continuation.
  script({answer(shape(), "Putting it in with a longer tail.",
                 {{"apply_draft", Json::object()},
                  {"adjust_device_parameters",
                   {{"deviceIndex", 0}, {"changes", {{{"parameterIndex", 1}, {"value", 4.5}}}}}},
                  {"adjust_device_parameters",
                   {{"deviceIndex", 3}, {"changes", {{{"parameterIndex", 1}, {"value", 1}}}}}}}),
          answer(shape(), "", {}, "resp_2")});
  const JobRun run = turn({{"instructions", "yes put it in, and more reverb"}, {"device_context", DEVICES}});
  ASSERT_EQ(run.last["type"], "done") << run.last.dump();
  const Json& result = run.last["result"];
  EXPECT_EQ(result["apply_draft"], true);
  // Just the valid change reaches the result, with the device's name filled in from the posted
  // inventory. The call for device 3 leaves no trace here.
  EXPECT_EQ(result["device_changes"], Json::parse(R"([{"device_index":0,"device_name":"Reverb",
                                                      "changes":[{"parameter_index":1,"value":4.5}]}])"));
  // The continuation came back without text, so the reply is the text that accompanied the tool
  // calls.
  EXPECT_EQ(result["assistant_text"], "Putting it in with a longer tail.");
  const std::vector<Json> sent = calls();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(tool_names(sent[0]),
            (std::vector<std::string>{"sketch_edit", "apply_draft", "adjust_device_parameters"}));
  // sketch_edit is gone from the continuation although no sketch ran in this turn, so a sketch can
  // be asked for only in the first answer.
  EXPECT_EQ(tool_names(sent[1]), (std::vector<std::string>{"apply_draft", "adjust_device_parameters"}));
  const std::vector<std::string> outputs = tool_outputs(shape(), sent[1]);
  ASSERT_EQ(outputs.size(), 3u);
  EXPECT_EQ(outputs[0].rfind("Orvane is applying the current draft", 0), 0u);
  EXPECT_EQ(outputs[1].rfind("Orvane is changing 1 parameter on \"Reverb\"", 0), 0u);
  // A bad device index does not fail the turn. The model gets an explanation that lists the valid
  // indexes, so it can correct the call or tell the user.
  EXPECT_EQ(outputs[2],
            "That device change couldn't be made: deviceIndex 3 is not in the inventory (0: \"Reverb\"). "
            "Tell the user briefly in your own voice, or call the tool again with corrected values.");
}

TEST_P(CollabTurn, OnlyOneSketchRunsAndTheChainStopsOfferingTools) {
  // Two sketches in one answer, then a model that keeps applying.
  script({answer(shape(), "", {{"sketch_edit", SKETCH}, {"sketch_edit", SKETCH}}),
          answer(shape(), R"({"skill_ids": []})", {}, "picker"), editor_answer(shape()),
          answer(shape(), "", {{"apply_draft", Json::object()}}, "resp_2"),
          answer(shape(), "", {{"apply_draft", Json::object()}}, "resp_3"),
          answer(shape(), "All set.", {}, "resp_4")});
  const JobRun run = turn({{"instructions", "darker, and put it in"}});
  ASSERT_EQ(run.last["type"], "done") << run.last.dump();
  EXPECT_EQ(run.last["result"]["assistant_text"], "All set.");
  const std::vector<Json> sent = calls();
  ASSERT_EQ(sent.size(), 6u);  // agent, picker, editor, three continuations
  // Both sketch calls need an output even though one was not run. Index 1 is the refused second
  // call, as outputs follow call order.
  std::string second_output = shape() == Shape::anthropic
                                  ? sent[3]["messages"].back()["content"][1]["content"]
                                  : sent[3]["input"][1]["output"];
  EXPECT_EQ(second_output,
            "Only one sketch per turn \u2014 this one was not run. React to the sketch that already "
            "happened and save the rest for the next turn.");
  EXPECT_FALSE(tool_names(sent[3]).empty());  // continuation 1
  EXPECT_FALSE(tool_names(sent[4]).empty());  // continuation 2
  EXPECT_TRUE(tool_names(sent[5]).empty());   // continuation 3
}

TEST_P(CollabTurn, AnEmptySketchDoesNotUseUpTheTurnsSketch) {
  // The first sketch has a blank instruction and the second is valid. The blank one fails without
  // any model call, so the next answers queued are still the picker and editor for the valid one.
  script({answer(shape(), "", {{"sketch_edit", {{"instruction", "  "}}}, {"sketch_edit", SKETCH}}),
          answer(shape(), R"({"skill_ids": []})", {}, "picker"), editor_answer(shape()),
          answer(shape(), "There it is, darker.", {}, "resp_2")});
  const JobRun run = turn({{"instructions", "darker"}});
  ASSERT_EQ(run.last["type"], "done") << run.last.dump();
  EXPECT_EQ(mido_note_count(run.last["result"]["output_path"].get<std::string>()), 4);
  const std::vector<Json> sent = calls();
  ASSERT_EQ(sent.size(), 4u);  // agent, picker, editor, continuation
  const std::vector<std::string> outputs = tool_outputs(shape(), sent[3]);
  // The failed and the successful sketch are each answered, in call order. If the blank call had
  // counted as the turn's one sketch, the second output would be the refusal instead of "Done."
  ASSERT_EQ(outputs.size(), 2u);
  EXPECT_EQ(
      outputs[0],
      "The sketch failed: the sketch instruction was empty. Tell the user briefly, in your own voice, and "
      "offer a way forward.");
  EXPECT_EQ(outputs[1].rfind("Done. Darker, lower line. The draft went from ", 0), 0u) << outputs[1];
}

TEST_P(CollabTurn, ASketchThatAsksForANewTrackLeavesTheDraftAlone) {
  // "requested" set to true marks the editor's answer as wanting another track. The answer still
  // contains four valid notes, so the test shows that they are dropped because of the request and
  // not for lack of content.
  const Json new_track = {{"requested", true},
                          {"track_name", "Drums"},
                          {"reason", "A beat under the line."},
                          {"role", "drums"},
                          {"sound", nullptr}};
  script({answer(shape(), "", {{"sketch_edit", SKETCH}}),
          answer(shape(), R"({"skill_ids": []})", {}, "picker"), editor_answer(shape(), new_track),
          answer(shape(), "That needs its own track.", {}, "resp_2")});
  const JobRun run = turn({{"instructions", "add drums"}});
  ASSERT_EQ(run.last["type"], "done") << run.last.dump();
  const Json& result = run.last["result"];
  // With no draft written, neither key may appear, so a client cannot mistake the turn for one
  // that produced a new version.
  EXPECT_FALSE(result.contains("output_path"));
  EXPECT_FALSE(result.contains("edit_summary"));
  EXPECT_EQ(result["assistant_text"], "That needs its own track.");
  EXPECT_NE(std::find(run.logs.begin(), run.logs.end(),
                      "Collab: sketch tried to leave the clip; keeping the draft unchanged."),
            run.logs.end());
  const std::vector<Json> sent = calls();
  ASSERT_EQ(sent.size(), 4u);
  const std::vector<std::string> outputs = tool_outputs(shape(), sent[3]);
  ASSERT_EQ(outputs.size(), 1u);
  // The model is told why nothing changed, which lets its reply explain the outcome instead of
  // describing a sketch the user will not see.
  EXPECT_EQ(
      outputs[0].rfind("The specialist tried to put the idea on a new track, but Collab can only revise", 0),
      0u);
  // The folder may not have been created at all, so both a missing and an empty one count as
  // "nothing written".
  const fs::path midi_dir = dir_.path() / "data" / "outputs" / "midi";
  EXPECT_TRUE(!fs::exists(midi_dir) || fs::is_empty(midi_dir));
}

TEST_P(CollabTurn, TheReplyFallsBackToTheToolCallsTextThenToAFixedLine) {
  // Apply with no text anywhere.
  script({answer(shape(), "", {{"apply_draft", Json::object()}}), answer(shape(), "", {}, "resp_2")});
  JobRun run = turn({{"instructions", "put it in"}});
  ASSERT_EQ(run.last["type"], "done") << run.last.dump();
  EXPECT_EQ(run.last["result"]["apply_draft"], true);
  // With no text in either answer and no sketch to describe, a fixed line stands in, so the user
  // never gets an empty reply.
  EXPECT_EQ(run.last["result"]["assistant_text"], "Putting it in now.");

  // A sketch whose continuation is rate-limited keeps the text that came with the call.
  fake_.clear_requests();
  script({answer(shape(), "Let me try a darker take.", {{"sketch_edit", SKETCH}}),
          answer(shape(), R"({"skill_ids": []})", {}, "picker"), editor_answer(shape())});
  // Queued fourth, so the 429 meets the continuation, after the sketch has already been written.
  fake_.enqueue("POST", path_, ScriptedAnswer::json(429, R"({"error": {"message": "Slow down."}})"));
  run = turn({{"instructions", "darker please"}});
  ASSERT_EQ(run.last["type"], "done") << run.last.dump();
  EXPECT_EQ(run.last["result"]["assistant_text"], "Let me try a darker take.");
  // The failed continuation costs the turn nothing but its closing words: the edit summary and the
  // new file are still reported.
  EXPECT_EQ(run.last["result"]["edit_summary"], "Darker, lower line.");
  EXPECT_EQ(mido_note_count(run.last["result"]["output_path"].get<std::string>()), 4);
}

TEST_P(CollabTurn, ARateLimitedContinuationKeepsTheSketch) {
  // With no summary, the progress line names the sketch by the first 80
  // characters of its instruction (byte 80 falls inside the "ö").
  const Json unsummarised = {
      {"instruction",
       "Mach die Linie d\u00fcster: eine Oktave tiefer, mit langsamem Anstieg ab Takt 3, gr\u00f6\u00dfer "
       "\u00fcber acht."}};
  // Unlike the rate-limited sketch in the test above, this call comes without text. That leaves
  // the edit summary as the reply, which places it after the call's own text in the order of
  // fallbacks.
  script({answer(shape(), "", {{"sketch_edit", unsummarised}}),
          answer(shape(), R"({"skill_ids": []})", {}, "picker"), editor_answer(shape())});
  fake_.enqueue("POST", path_, ScriptedAnswer::json(429, R"({"error": {"message": "Slow down."}})"));
  const JobRun run = turn({{"instructions", "darker please"}});
  ASSERT_EQ(run.last["type"], "done") << run.last.dump();
  EXPECT_EQ(run.last["result"]["assistant_text"], "Darker, lower line.");
  EXPECT_EQ(mido_note_count(run.last["result"]["output_path"].get<std::string>()), 4);
  // The turn ends as done, so this last log line is where the failed call shows.
  EXPECT_EQ(run.logs.back(), "Collab: continuation call rate-limited \u2014 keeping the finished turn.");
  // The instruction is 76 characters long up to and including "Takt 3, ", so four more give
  // "größ". The "ü" before it takes two bytes, which puts the first byte of "ö" at byte 80;
  // cutting by bytes would split that letter and leave invalid UTF-8.
  EXPECT_NE(
      std::find(run.logs.begin(), run.logs.end(),
                "Collab: sketching \u2014 Mach die Linie d\u00fcster: eine Oktave tiefer, mit langsamem "
                "Anstieg ab Takt 3, gr\u00f6\u00df"),
      run.logs.end());
}

TEST_P(CollabTurn, AManualEditTurnOnlyTalks) {
  script({answer(shape(), "Nice, that push into bar 2 really lifts it.")});
  // Devices are posted on purpose: this kind of turn has to ignore them, as the last check shows.
  const JobRun run = turn({{"turn_kind", "manual_edit"},
                           {"manual_edit_note", " Moved the last note up a step. "},
                           {"device_context", DEVICES}});
  ASSERT_EQ(run.last["type"], "done") << run.last.dump();
  EXPECT_EQ(run.last["result"]["assistant_text"], "Nice, that push into bar 2 really lifts it.");
  const std::vector<Json> sent = calls();
  ASSERT_EQ(sent.size(), 1u);
  // The key itself must be absent, which is stricter than an empty tool_names() result.
  EXPECT_FALSE(sent[0].contains("tools"));
  // The last message carries the edit note as its first part, trimmed and placed under a line
  // telling the model that the user typed nothing.
  const std::string first_part = shape() == Shape::anthropic
                                     ? sent[0]["messages"].back()["content"][0]["text"]
                                     : sent[0]["input"].back()["content"][0]["text"];
  EXPECT_EQ(first_part,
            "(The user dragged notes in the draft without typing anything.)\nMoved the last note up a step.");
  // No device block on a manual-edit turn.
  const std::string dumped = sent[0].dump();
  EXPECT_EQ(dumped.find("Devices on this track"), std::string::npos);
}

TEST_P(CollabTurn, AnEmptyDeviceListOffersNoDeviceToolOrBlock) {
  script({answer(shape(), "Sounds good as it is.")});
  const JobRun run =
      turn({{"instructions", "how does it sound?"}, {"device_context", {{"devices", Json::array()}}}});
  ASSERT_EQ(run.last["type"], "done") << run.last.dump();
  const std::vector<Json> sent = calls();
  ASSERT_EQ(sent.size(), 1u);
  // An empty inventory has to behave like none at all: two tools, and neither the device block nor
  // the guidance on shaping the sound in the prompt.
  EXPECT_EQ(tool_names(sent[0]), (std::vector<std::string>{"sketch_edit", "apply_draft"}));
  const std::string dumped = sent[0].dump();
  EXPECT_EQ(dumped.find("Devices on this track"), std::string::npos);
  EXPECT_EQ(dumped.find("Shaping the sound:"), std::string::npos);
}

// A model that calls a tool it was not offered (device changes with no device
// list sent), or a call without an id to answer under, changes nothing: the
// call is not run and the turn ends on the model's text.
TEST_P(CollabTurn, ToolsThatWereNotOfferedOrCannotBeAnsweredAreNeverRun) {
  // Eight changes to the same parameter, sent in a turn that posts no device list, so the tool
  // they are addressed to was never offered.
  Json changes = Json::array();
  for (int i = 0; i < 8; ++i)
    changes.push_back({{"parameterIndex", 1}, {"value", i}});
  // The text takes index 0 of the array and the tool call index 1, so the erase below hits the
  // call. The text must stay non-empty or the index would be wrong.
  Json unanswerable = Json::parse(answer(shape(), "Applying.", {{"apply_draft", Json::object()}}));
  if (shape() == Shape::anthropic)
    unanswerable["content"][1].erase("id");
  else
    unanswerable["output"][1].erase("call_id");
  // One answer for each of the two turns below. A continuation after the first would use up the
  // second turn's answer, and the count at the end would no longer be 2.
  script({answer(shape(), "Turned it up.",
                 {{"adjust_device_parameters", {{"deviceIndex", 0}, {"changes", changes}}}}),
          unanswerable.dump()});
  const JobRun first = turn({{"instructions", "more reverb"}});
  ASSERT_EQ(first.last["type"], "done") << first.last.dump();
  EXPECT_FALSE(first.last["result"].contains("device_changes"));
  EXPECT_EQ(first.last["result"]["assistant_text"], "Turned it up.");

  const JobRun second = turn({{"instructions", "put it in"}});
  ASSERT_EQ(second.last["type"], "done") << second.last.dump();
  EXPECT_FALSE(second.last["result"].contains("apply_draft"));
  EXPECT_EQ(second.last["result"]["assistant_text"], "Applying.");
  EXPECT_EQ(calls().size(), 2u);  // no continuation after either answer
}

// The suite, test and shape names combine into names such as
// Shapes/CollabTurn.AManualEditTurnOnlyTalks/proxy, which can be used in a filter.
INSTANTIATE_TEST_SUITE_P(Shapes, CollabTurn, ::testing::Values(Shape::openai, Shape::proxy, Shape::anthropic),
                         [](const auto& param_info) { return std::string(name_of(param_info.param)); });

// The same turns with every answer streamed: the sketch's editor answer
// arrives over a second and a half and its notes are counted on the way.
class StreamedCollabTurn : public CollabTurn {
 protected:
  // Has to be set in the constructor: GoogleTest builds the fixture before it calls SetUp, and
  // SetUp is where extra_env_ is merged and the service started.
  StreamedCollabTurn() { extra_env_["QUAVIX_LLM_STREAMING"] = "1"; }

  // Takes the same whole answers as script() and has the fake send them as streams. "paced" is the
  // zero-based position of the one body sent slowly; the others use the default speed.
  void stream(const std::vector<std::string>& bodies, std::size_t paced) {
    // There are just two stream formats to choose from, and this suite is run for openai and
    // anthropic alone.
    const llm_testing::StreamShape format = shape() == Shape::anthropic ? llm_testing::StreamShape::messages
                                                                        : llm_testing::StreamShape::responses;
    for (std::size_t i = 0; i < bodies.size(); ++i)
      fake_.enqueue("POST", path_,
                    llm_testing::streamed_answer(
                        format, Json::parse(bodies[i]),
                        i == paced ? llm_testing::StreamSpeed{std::chrono::milliseconds(100), 50}
                                   : llm_testing::StreamSpeed{}));
  }
};

TEST_P(StreamedCollabTurn, ASketchStreamedEndsAsItDoesWhole) {
  // The 2 passed at the end picks the third body, the editor's notes, as the slow one, leaving
  // time for progress lines while they arrive.
  stream({answer(shape(), "Let me try a darker take.", {{"sketch_edit", SKETCH}}),
          answer(shape(), R"({"skill_ids": []})", {}, "picker"), editor_answer(shape()),
          answer(shape(), "Pulled it down an octave so it broods.", {}, "resp_2")},
         2);
  const JobRun run = turn({{"instructions", "yeah, make it darker"}});
  ASSERT_EQ(run.last["type"], "done") << run.last.dump();
  const Json& result = run.last["result"];
  EXPECT_EQ(mido_note_count(result["output_path"].get<std::string>()), 4);
  EXPECT_EQ(result["edit_summary"], "Darker, lower line.");
  EXPECT_EQ(result["assistant_text"], "Pulled it down an octave so it broods.");
  // The numbers depend on how much has arrived when a line is logged, so the test asks for one
  // line of this form and does not fix its counts.
  const testing_support::Pattern counted("Collab: Writing notes: (\\d+) so far, bar (\\d+) of (\\d+)");
  const auto line = std::find_if(run.logs.begin(), run.logs.end(),
                                 [&](const std::string& l) { return regex_match(l, counted).has_value(); });
  EXPECT_NE(line, run.logs.end()) << ::testing::PrintToString(run.logs);
  const std::vector<Json> sent = calls();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_TRUE(sent[0]["stream"].get<bool>());
  // The sketch's outcome goes back as when the answers came whole.
  const std::vector<std::string> outputs = tool_outputs(shape(), sent[3]);
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(outputs[0].rfind("Done. Darker, lower line. The draft went from ", 0), 0u) << outputs[0];
}

INSTANTIATE_TEST_SUITE_P(Streamed, StreamedCollabTurn, ::testing::Values(Shape::openai, Shape::anthropic),
                         [](const auto& param_info) { return std::string(name_of(param_info.param)); });

// A separate fixture type lets these checks be instantiated for one shape; in CollabTurn they
// would run for all three.
class CollabTurnInput : public CollabTurn {};

TEST_P(CollabTurnInput, RefusesBadTurnsBeforeAnyCall) {
  // Thirteen turns of history are too many for one request and must be refused.
  Json turns = Json::array();
  for (int i = 0; i < 13; ++i)
    turns.push_back({{"role", "user"}, {"text", "t"}});
  for (const Json& body :
       {Json{{"file_path", DRAFT.string()}, {"conversation_context", turns}},
        Json{{"file_path", DRAFT.string()}, {"turn_kind", "jam"}}, Json{{"instructions", "x"}}}) {
    // Posted directly because turn() would add the file_path that the third body leaves out on
    // purpose. These requests are turned down with a status before any job exists to follow.
    auto response = http_request(server_.port, "POST", "/api/v1/ai/collab/turn", AUTH, body.dump());
    EXPECT_EQ(response.status, 422) << body.dump();
  }
  // These bodies are well formed, so they are accepted as jobs and the refusal arrives as the
  // error of the last event instead of a 422.
  EXPECT_EQ(turn({{"instructions", "   "}}).last["error"], "instructions is required for a chat turn");
  EXPECT_EQ(turn({{"turn_kind", "manual_edit"}, {"manual_edit_note", " "}}).last["error"],
            "manual_edit_note is required for a manual_edit turn");
  EXPECT_EQ(turn({{"instructions", "x"}, {"file_path", (dir_.path() / "gone.mid").string()}}).last["error"],
            "File not found: " + (dir_.path() / "gone.mid").string());
  // Covers every request in this test: neither the 422s nor the failed jobs may have reached the
  // model.
  EXPECT_TRUE(calls().empty());
}

INSTANTIATE_TEST_SUITE_P(OpenAi, CollabTurnInput, ::testing::Values(Shape::openai),
                         [](const auto& param_info) { return std::string(name_of(param_info.param)); });

}  // namespace

namespace {

// A Chat Completions answer as a local server sends it: text, then tool calls
// with their arguments as JSON text.
std::string chat_answer(const std::string& text,
                        const std::vector<std::pair<std::string, Json>>& calls = {}) {
  // Content becomes JSON null when there is no text, the way Chat Completions sends an answer made
  // up of tool calls alone.
  Json message = {{"role", "assistant"}, {"content", text.empty() ? Json() : Json(text)}};
  if (!calls.empty()) {
    // The key is added only when there are calls, and ids count from call_1 within each answer.
    message["tool_calls"] = Json::array();
    int n = 0;
    for (const auto& [name, arguments] : calls)
      message["tool_calls"].push_back({{"id", "call_" + std::to_string(++n)},
                                       {"type", "function"},
                                       {"function", {{"name", name}, {"arguments", arguments.dump()}}}});
  }
  // "id" has to stay the first key written: the test below recognises a ready-made answer by its
  // opening characters.
  return Json{
      {"id", "chatcmpl-1"},
      {"object", "chat.completion"},
      {"choices",
       Json::array(
           {{{"index", 0}, {"message", message}, {"finish_reason", calls.empty() ? "stop" : "tool_calls"}}})}}
      .dump();
}

}  // namespace

// The same turn against a local server speaking Chat Completions: the sketch
// runs through the editor, and the continuation resends the whole message
// list with the assistant's tool call and the tool's output.
TEST(CollabTurnOverChatCompletions, ASketchWritesANewDraftAndFeedsTheOutcomeBack) {
  llm_testing::TempDir dir;
  FakeProvider fake;
  const std::string path = "/v1/chat/completions";
  // The compatible base address already ends in /v1, so the service's calls arrive at the path
  // above. No fixture is used, but the order of declaration matters here too: the server must be
  // the first to be destroyed.
  auto server = testing_support::start_server(
      BACKEND_BINARY, llm_testing::service_env(dir.path(), fake.base_url(),
                                               {{"ORVANE_LLM_PROVIDER", "openai_compatible"},
                                                {"ORVANE_COMPAT_BASE_URL", fake.base_url() + "/v1"},
                                                {"ORVANE_COMPAT_MODEL", "qwen3-8b"}}));
  // Same order as in the other sketch tests: agent, picker, editor, continuation. The editor's
  // JSON is lifted out of its Responses answer, because the plain text is what has to be wrapped
  // for this API.
  for (const std::string& body :
       {chat_answer("Let me try a darker take.", {{"sketch_edit", SKETCH}}),
        chat_answer(R"({"skill_ids": []})"),
        Json::parse(editor_answer(Shape::openai))["output"][0]["content"][0]["text"].get<std::string>(),
        chat_answer("Pulled it down an octave. Want the bass too?")}) {
    // The lifted editor text begins with "midi_json", so it is the one body that still needs
    // wrapping; the other three already are complete answers.
    const bool raw_text = !body.starts_with("{\"id\"");
    fake.enqueue("POST", path, ScriptedAnswer::json(200, raw_text ? chat_answer(body) : body));
  }
  const JobRun run = testing_support::follow_job(
      server.port,
      testing_support::post_job(
          server.port, "/api/v1/ai/collab/turn",
          {{"file_path", DRAFT.string()}, {"clip_name", "Lead"}, {"instructions", "yeah, make it darker"}}));
  ASSERT_EQ(run.last["type"], "done") << run.last.dump();
  const Json& result = run.last["result"];
  // The model name from the environment is reported back unchanged.
  EXPECT_EQ(result["model"], "qwen3-8b");
  EXPECT_EQ(mido_note_count(result["output_path"].get<std::string>()), 4);
  EXPECT_EQ(result["assistant_text"], "Pulled it down an octave. Want the bass too?");

  std::vector<Json> sent;
  for (const auto& request : fake.requests())
    if (request.path == path) sent.push_back(request.json());
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0]["tools"].size(), 2u);
  EXPECT_EQ(sent[0]["tools"][0]["function"]["name"], "sketch_edit");
  const Json& messages = sent[3]["messages"];
  // Guards the index arithmetic below as well as the claim that the whole list is resent.
  ASSERT_GE(messages.size(), 4u);
  // The assistant's call must come directly before the tool message, and both carry call_1, since
  // Chat Completions pairs a result with its call by that id.
  const Json& call = messages[messages.size() - 2];
  EXPECT_EQ(call["role"], "assistant");
  EXPECT_EQ(call["tool_calls"][0]["id"], "call_1");
  EXPECT_EQ(call["tool_calls"][0]["function"]["name"], "sketch_edit");
  const Json& output = messages.back();
  EXPECT_EQ(output["role"], "tool");
  EXPECT_EQ(output["tool_call_id"], "call_1");
  EXPECT_EQ(output["content"].get<std::string>().rfind("Done. Darker, lower line.", 0), 0u) << output;
  EXPECT_EQ(sent[3]["tools"].size(), 1u);  // only apply_draft after a sketch
}
