// The editor stage's exact texts: system and user texts for both note
// formats with and without extra clips, the retry suffix, the OpenAI input
// list, the response contract, and the bodies that reach the providers over
// the wire (OpenAI direct, proxy server, Anthropic, Bedrock). The expected
// texts live in testdata/editor/prompts and are the contract.
#include <gtest/gtest.h>

#include "core/env.hpp"
#include "editor_test_support.hpp"
#include "llm/fake_provider.hpp"
#include "llm/providers.hpp"
#include "llm/scripted_llm_client.hpp"
#include "midi/note_format.hpp"
#include "midi/payload_model.hpp"
#include "net/http_client.hpp"
#include "pipeline/editor.hpp"
#include "pipeline/skills.hpp"
#include "provider_shapes.hpp"
#include "support/log_capture.hpp"

namespace pipeline {
namespace {

using editor_testing::anthropic_answer;
using editor_testing::CleanLlmEnvironment;
using editor_testing::EDITOR_DATA;
using editor_testing::openai_answer;
using editor_testing::read_json;
using editor_testing::read_text;
using llm::ReasoningLevel;
using llm_testing::FakeProvider;
using llm_testing::ScriptedAnswer;
using llm_testing::ScriptedLlmClient;
using pipeline_testing::ProviderShape;

// File names here are built from a row's name (`tuples_extra.system.txt`, `.user.txt`,
// `.openai_input.json`) or from the note format's name (`retry_suffix.*.txt`, `schema.*.json`). A
// new row in SCENARIOS therefore needs its own three files, while the suffix and schema files are
// shared by all rows of one format.
const std::filesystem::path PROMPTS = EDITOR_DATA / "prompts";
const std::filesystem::path WIRE = EDITOR_DATA / "wire";

// The spaces at both ends are part of the input, so the expected user texts also pin down what the
// stage does with them.
constexpr const char* INSTRUCTION = "  Make the second bar swing harder.  ";
constexpr const char* APP_PROMPT =
    "\n\nUser context: the user's selected target application for save/export workflows is Ableton Live (id: "
    "ableton). Prefer terminology and assumptions appropriate to this app when relevant.\n";
constexpr const char* ANALYTICAL_CONTEXT = "The clip is in C major; bar 3 holds the fill.";
// Scenarios take a prefix of this list, so the order matters: a row asking for 2 entries gets the
// fifth and the ghost notes.
const std::vector<std::string> EDIT_LOG = {"Transposed up a fifth",   "Added ghost notes",
                                           "Halved velocities",       "Doubled the hats",
                                           "Moved the fill to bar 4", "Swung the eighths"};
// Seven turns, of which the stage is expected to send four. The system turn has to go before the
// cap is applied: without it six remain, and the last four start at "make it punchier". Capping
// first would keep the system turn as one of the four and leave only three after dropping it. The
// padded turn also shows that content is trimmed.
const Conversation CONVERSATION = {
    {"user", "first question"}, {"assistant", "first answer"},         {"user", "  make it punchier  "},
    {"system", "ignored"},      {"assistant", "Done: added accents."}, {"user", "now the fill"},
    {"assistant", "Which bar?"}};

// One combination of the prompt's optional pieces; `name` names its files.
struct PromptScenario {
  // Also the key that scenario() looks up, so a rename has to reach the callers as well as the
  // files.
  const char* name;
  NoteFormat format;
  // Goes into the request as its pitch naming and into the context appendix. The clip's own names
  // follow it too, unless request_for is given a separate naming.
  midi::PitchNaming naming;
  bool extra_clips;
  bool app_prompt;
  std::vector<std::string> skill_ids;
  // How many entries to take from the front of EDIT_LOG. It must not exceed that list's six, since
  // request_for doesn't check it.
  std::size_t edit_log_entries;
  bool analytical_context;
  bool conversation;
};

// For each note format, one row with the extra context clip and one without. tuples_alone is the
// only row with logic naming, and tuples_extra the only one with a conversation.
const PromptScenario SCENARIOS[] = {
    {"tuples_extra",
     NoteFormat::named_tuples,
     midi::PitchNaming::ableton,
     true,
     true,
     {"drums", "melodies"},
     6,
     true,
     true},
    {"tuples_alone", NoteFormat::named_tuples, midi::PitchNaming::logic, false, false, {}, 0, false, false},
    {"objects_extra", NoteFormat::objects, midi::PitchNaming::ableton, true, true, {}, 2, true, false},
    {"objects_alone",
     NoteFormat::objects,
     midi::PitchNaming::ableton,
     false,
     false,
     {"unknown_id"},
     0,
     false,
     false},
};

// Returns a reference into the static table, so the result stays valid for the whole run. There is
// no row to refer to for an unknown name, hence the exception, which makes a misspelled name fail
// the test at once.
const PromptScenario& scenario(std::string_view name) {
  for (const PromptScenario& row : SCENARIOS)
    if (row.name == name) return row;
  throw std::logic_error("no such scenario");
}

// The prompt clip with its note names under `naming`, as the loader gives them.
const midi::MidiPayload& prompt_clip(midi::PitchNaming naming) {
  // Both payloads are parsed on the first call, whichever naming is asked for, and live until the
  // program ends. The returned reference therefore outlasts any request built on it.
  static const midi::MidiPayload ableton =
      midi::payload_from_json(read_json(EDITOR_DATA / "prompt_clip.json"), midi::PitchNaming::ableton);
  static const midi::MidiPayload logic =
      midi::payload_from_json(read_json(EDITOR_DATA / "prompt_clip.json"), midi::PitchNaming::logic);
  // Any naming other than logic gets the ableton clip.
  return naming == midi::PitchNaming::logic ? logic : ableton;
}

// One catalog, built on first use, serves all the stage calls in these tests. It is handed out by
// non-const reference, so a test that changed it would affect those that run later.
SkillCatalog& test_skills() {
  static SkillCatalog catalog(SkillKind::editor, EDITOR_DATA / "skills", nullptr);
  return catalog;
}

// The scenario's request, on the prompt clip named under `clip_naming`.
EditorRequest request_for(const PromptScenario& row, midi::PitchNaming clip_naming) {
  // Only the clip's stored names follow `clip_naming`; the appendix and the request's own pitch
  // naming below follow the row. The two can differ, so a caller passing another naming here may
  // also have to set `pitch_naming`.
  EditorRequest request{.payload = prompt_clip(clip_naming)};
  request.api_key = "sk-test-editor";
  request.instruction = INSTRUCTION;
  if (row.app_prompt) request.selected_app_prompt = APP_PROMPT;
  if (row.extra_clips)
    request.context_appendix =
        // The context clip carries its names as the loader gave them under "ableton".
        format_context_reference_json_appendix(
            {{"bass.mid", midi::payload_from_json(read_json(EDITOR_DATA / "context_clip.json"))}},
            /*strip_bar_field=*/true, row.format, row.naming);
  if (row.analytical_context) request.analytical_context = ANALYTICAL_CONTEXT;
  if (row.conversation) request.conversation = CONVERSATION;
  // Copies the first `edit_log_entries` strings; 0 leaves the log empty. A count above the size of
  // EDIT_LOG would move the iterator past its end, which is undefined behaviour.
  request.edit_log.assign(EDIT_LOG.begin(),
                          EDIT_LOG.begin() + static_cast<std::ptrdiff_t>(row.edit_log_entries));
  request.skill_ids = row.skill_ids;
  request.pitch_naming = row.naming;
  // With the format given explicitly, the ORVANE_EDITOR_NOTE_FORMAT setting has no say. A test of
  // that setting has to reset this field first.
  request.note_format = row.format;
  return request;
}

// The usual case, where the clip's names and the request's pitch naming agree.
EditorRequest request_for(const PromptScenario& row) {
  return request_for(row, row.naming);
}

// An answer the stage accepts for the prompt clip.
std::string valid_answer(NoteFormat format, midi::PitchNaming naming) {
  // Only the tuple form carries note names, so `naming` has no effect on the object form.
  const std::string c = midi::midi_note_name(60, naming), g = midi::midi_note_name(67, naming);
  // A tuple holds pitch, name, start, duration and velocity, with times in beats. The summary is
  // padded with spaces, so a caller that expects "Swung bar 2." also checks that the stage trims
  // it.
  if (format == NoteFormat::named_tuples)
    return R"({"midi_json":{"type":1,"ticks_per_beat":480,"bpm":120.0,"tracks":[{"name":"Keys","notes":[[60,")" +
           c + R"(",0,1,100],[67,")" + g +
           R"(",8.5,2,80]],"segments":null}]},"edit_summary":" Swung bar 2. ","track_creation_request":null})";
  // The same two notes with times in ticks. At 480 ticks per beat the second note's start of 8.5
  // beats becomes 4080 and its length of 2 beats becomes 960.
  return R"({"midi_json":{"type":1,"ticks_per_beat":480,"bpm":120.0,"tracks":[{"name":"Keys","notes":[{"pitch":60,"start":0,"duration":480,"velocity":100},{"pitch":67,"start":4080,"duration":960,"velocity":80}],"segments":null}]},"edit_summary":"Swung bar 2.","track_creation_request":null})";
}

// Plain prose rather than JSON, so the stage can't read an edit from it and makes its second
// attempt.
constexpr const char* UNUSABLE = "I could not do that, sorry.";

class EditorPrompt : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so this is set up before the body and torn down
  // after it. Tests change variables through `clean_.env()` and put files under `clean_.dir()`.
  CleanLlmEnvironment clean_;
};

// Both attempts of every scenario through the Anthropic shape: the system
// text, its retry suffix on the second attempt only, the user text, the last
// four capped turns and the call options.
TEST_F(EditorPrompt, AnthropicTextsForEveryScenario) {
  // Selects the Anthropic shape, so the calls are found in `anthropic_requests()`. The OpenAI
  // tests below leave the variable alone and read `openai_requests()`.
  clean_.env().set("ORVANE_LLM_PROVIDER", "anthropic");
  for (const PromptScenario& row : SCENARIOS) {
    SCOPED_TRACE(row.name);
    ScriptedLlmClient client;
    // One answer per attempt, in order: the first forces the retry and the second ends it.
    client.then_answer(anthropic_answer(UNUSABLE))
        .then_answer(anthropic_answer(valid_answer(row.format, row.naming)));
    EditorRequest request = request_for(row);
    request.reasoning_level = ReasoningLevel::medium;
    // The request keeps only pointers to the budget and the telemetry, so both must outlive the
    // stage call. The checks below compare those addresses, which proves that each attempt gets
    // the caller's own objects and not copies.
    llm::OpenAICallBudget budget;
    request.budget = &budget;
    llm::LLMCallTelemetryContext telemetry;
    telemetry.call_kind = llm::LlmCallKind::editor;
    request.telemetry = &telemetry;
    const EditorResult result = call_openai_midi_editor(client, test_skills(), request);
    // The failed attempt is charged to the budget as well as the retry.
    EXPECT_EQ(budget.used, 2);
    EXPECT_EQ(result.edit_summary, "Swung bar 2.");

    const auto sent = client.anthropic_requests();
    const auto calls = client.calls();
    // The indexing below needs both entries, so a wrong count has to stop here. ASSERT leaves the
    // whole test function, which means the scenarios after a failing one don't run.
    ASSERT_EQ(sent.size(), 2u);
    ASSERT_EQ(calls.size(), 2u);
    const std::string system = read_text(PROMPTS / (std::string(row.name) + ".system.txt"));
    const std::string user = read_text(PROMPTS / (std::string(row.name) + ".user.txt"));
    const std::string suffix =
        read_text(PROMPTS / ("retry_suffix." + std::string(note_format_name(row.format)) + ".txt"));
    // A system text that reaches the model's shortest cacheable prefix (an
    // estimate of 1,024 tokens) goes as one block marked for the prompt
    // cache, its text unchanged; a shorter one as plain text.
    const auto marked = [](const std::string& text) {
      // The estimate is taken on the text actually sent, so the two attempts are judged
      // separately. A system text estimated at 1,000 tokens goes out plain at first, but as a
      // marked block on the retry if the suffix lifts it to 1,024 or more.
      if (llm::estimated_prompt_tokens(text) < 1024) return core::Json(text);
      return core::Json::array(
          {{{"type", "text"}, {"text", text}, {"cache_control", {{"type", "ephemeral"}}}}});
    };
    EXPECT_EQ(sent[0].body["system"], marked(system));
    EXPECT_EQ(sent[1].body["system"], marked(system + suffix));
    for (std::size_t i = 0; i < sent.size(); ++i) {
      const llm::WireRequest& call = sent[i];
      // The user text is the last message on both attempts; the retry changes only the system
      // text.
      EXPECT_EQ(call.body["messages"].back(), (core::Json{{"role", "user"}, {"content", user}}));
      EXPECT_EQ(call.api_key, "sk-test-editor");
      EXPECT_EQ(call.budget, &budget);
      EXPECT_EQ(call.telemetry, &telemetry);
      EXPECT_EQ(call.body["max_tokens"], 16000);
      EXPECT_EQ(calls[i].role, llm::ModelRole::editor);
      EXPECT_EQ(call.model, "claude-sonnet-5");
      EXPECT_EQ(call.call_kind, llm::LlmCallKind::editor);
      EXPECT_EQ(call.key_role, llm::ApiKeyRole::response);
      EXPECT_EQ(call.reasoning_level, ReasoningLevel::medium);
      EXPECT_EQ(calls[i].output_schema,
                read_json(PROMPTS / ("schema." + std::string(note_format_name(row.format)) + ".json")));
      const core::Json expected_turns =
          row.conversation ? core::Json::parse(R"([{"role":"user","content":"make it punchier"},
                                                   {"role":"assistant","content":"Done: added accents."},
                                                   {"role":"user","content":"now the fill"},
                                                   {"role":"assistant","content":"Which bar?"}])")
                           : core::Json::array();
      // Works on a copy and drops the final user message, already checked above, so that only the
      // history is left to compare. A row without a conversation must leave an empty array.
      core::Json turns = call.body["messages"];
      turns.erase(turns.size() - 1);
      EXPECT_EQ(turns, expected_turns);
    }
  }
}

// The same scenarios through the Responses shape: the chat messages, the
// content parts in order, the body's fixed members and the call options.
TEST_F(EditorPrompt, OpenAiInputForEveryScenario) {
  for (const PromptScenario& row : SCENARIOS) {
    SCOPED_TRACE(row.name);
    ScriptedLlmClient client;
    client.then_answer(openai_answer(UNUSABLE))
        .then_answer(openai_answer(valid_answer(row.format, row.naming)));
    // The supplier holds this counter by reference. Attempts numbered 1 and 2 in the captures
    // below show that the stage asks for a new capture each time instead of reusing the first.
    int captures = 0;
    EditorRequest request = request_for(row);
    request.capture_supplier = [&captures]() -> std::optional<core::Json> {
      return core::Json{{"interaction_id", "i-1"}, {"attempt", ++captures}};
    };
    call_openai_midi_editor(client, test_skills(), request);

    const auto sent = client.openai_requests();
    ASSERT_EQ(sent.size(), 2u);
    const core::Json input = read_json(PROMPTS / (std::string(row.name) + ".openai_input.json"));
    const std::string suffix =
        read_text(PROMPTS / ("retry_suffix." + std::string(note_format_name(row.format)) + ".txt"));
    core::Json retry_input = input;
    // Unlike the Anthropic shape, the suffix goes at the end of the first content part of the last
    // input message. Everything else in the input must be the same on both attempts.
    retry_input.back()["content"][0]["text"] = input.back()["content"][0]["text"].get<std::string>() + suffix;
    EXPECT_EQ(sent[0].body["input"], input);
    EXPECT_EQ(sent[1].body["input"], retry_input);
    for (std::size_t i = 0; i < sent.size(); ++i) {
      const auto& call = sent[i];
      EXPECT_EQ(call.body["model"], "gpt-5.4");
      EXPECT_EQ(call.body["max_output_tokens"], 16000);
      EXPECT_EQ(
          call.body["text"]["format"],
          (core::Json{{"type", "json_schema"},
                      {"name", "midi_edit"},
                      {"strict", true},
                      {"schema", read_json(PROMPTS / ("schema." + std::string(note_format_name(row.format)) +
                                                      ".json"))}}));
      EXPECT_FALSE(call.body.contains("previous_response_id"));
      EXPECT_EQ(call.call_kind, llm::LlmCallKind::editor);
      EXPECT_EQ(call.key_role, llm::ApiKeyRole::response);
      // request_for sets no reasoning level, so this is the request's default.
      EXPECT_EQ(call.reasoning_level, ReasoningLevel::none);
      EXPECT_EQ(call.reasoning_summary, std::nullopt);  // no summary without reasoning
      EXPECT_EQ(call.capture, (core::Json{{"interaction_id", "i-1"}, {"attempt", static_cast<int>(i) + 1}}));
    }
  }
}

// The note format falls back to the setting, read from the environment and
// then from the application's .env, trimmed and lower-cased.
TEST_F(EditorPrompt, NoteFormatSetting) {
  struct Row {
    const char* name;
    std::optional<std::string> env;
    std::optional<std::string> dotenv;
    // `std::nullopt` means that the caller leaves the choice to the setting.
    std::optional<NoteFormat> requested;
    NoteFormat expected;
  };
  // " Objects " has to become "objects" before it matches. "dicts" matches no format and gives
  // named tuples, the same result as no setting, rather than an error.
  const Row rows[] = {
      {"nothing set", std::nullopt, std::nullopt, std::nullopt, NoteFormat::named_tuples},
      {"environment", " Objects ", std::nullopt, std::nullopt, NoteFormat::objects},
      {"dotenv", std::nullopt, "ORVANE_EDITOR_NOTE_FORMAT=\"objects\"", std::nullopt, NoteFormat::objects},
      {"unknown value", "dicts", std::nullopt, std::nullopt, NoteFormat::named_tuples},
      {"caller wins", "objects", std::nullopt, NoteFormat::named_tuples, NoteFormat::named_tuples},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Assigned on every pass, even without a value. The dotenv row expects the same format as the
    // environment row before it, so a leftover variable would let it pass without the file being
    // read.
    clean_.env().set("ORVANE_EDITOR_NOTE_FORMAT", row.env);
    std::filesystem::create_directories(clean_.dir() / "src");
    // Opening the stream truncates the previous row's file. The temporary is destroyed at the end
    // of the statement, so the text is on disk before the setting is resolved.
    std::ofstream(clean_.dir() / "src" / ".env") << row.dotenv.value_or("");
    EXPECT_EQ(resolve_editor_note_format(row.requested), row.expected);
  }
  // The stage uses the setting when the caller gives no format.
  clean_.env().set("ORVANE_EDITOR_NOTE_FORMAT", "objects");
  ScriptedLlmClient client;
  // Only one answer is scripted, so the first attempt has to be accepted.
  client.then_answer(openai_answer(valid_answer(NoteFormat::objects, midi::PitchNaming::ableton)));
  EditorRequest request = request_for(scenario("objects_alone"));
  // Drops the format that request_for copied from the row; otherwise the setting would not be
  // consulted.
  request.note_format.reset();
  call_openai_midi_editor(client, test_skills(), request);
  EXPECT_EQ(client.openai_requests().at(0).body["input"],
            read_json(PROMPTS / "objects_alone.openai_input.json"));
}

// Direct OpenAI calls carry the reasoning summary only with reasoning, and
// the previous response identifier when one is given.
TEST_F(EditorPrompt, ReasoningSummaryAndPreviousResponse) {
  for (const char* level : {"none", " NONE ", "low", "high"}) {
    SCOPED_TRACE(level);
    ScriptedLlmClient client;
    client.then_answer(openai_answer(valid_answer(NoteFormat::named_tuples, midi::PitchNaming::ableton)));
    // This row uses logic naming, while the answer above is written with ableton names. Both the
    // clip and `pitch_naming` are switched to ableton so that clip, request and answer agree.
    EditorRequest request = request_for(scenario("tuples_alone"), midi::PitchNaming::ableton);
    request.pitch_naming = midi::PitchNaming::ableton;
    request.reasoning_level = llm::parse_reasoning_level(level);
    request.previous_response_id = "resp_semantic";
    call_openai_midi_editor(client, test_skills(), request);
    const auto call = client.openai_requests().at(0);
    // " NONE " normalizes to "none" and so expects no summary, while "low" and "high" expect the
    // automatic one. The response identifier is expected at every level, with or without
    // reasoning.
    const bool none = core::normalized(level) == "none";
    EXPECT_EQ(call.reasoning_summary,
              none ? std::nullopt : std::optional(llm::ReasoningSummaryLevel::automatic));
    EXPECT_EQ(llm::reasoning_level_name(call.reasoning_level), core::normalized(level));
    EXPECT_EQ(call.body["previous_response_id"], "resp_semantic");
  }
}

// --- Over the wire -------------------------------------------------------

// Each provider shape through the real transport against the loopback fake:
// the exact bytes of every body it received. The proxy row answers unusably
// first, so its second body carries the retry suffix and a fresh capture.
TEST(EditorWire, BodiesPerProviderShape) {
  struct Row {
    ProviderShape shape;
    const char* scenario;
    ReasoningLevel level;
    std::optional<std::string> previous_response_id;
    // The length also drives the script: with one file the fake gives a usable answer straight
    // away, with two it gives an unusable one first. Only one unusable answer is ever queued, so a
    // third file would fail the count check.
    std::vector<std::string> bodies;  // files under wire/, one per call
  };
  const Row rows[] = {
      {ProviderShape::openai_direct,
       "tuples_extra",
       ReasoningLevel::medium,
       "resp_semantic_1",
       {"openai_direct.body.json"}},
      {ProviderShape::proxy,
       "objects_alone",
       ReasoningLevel::high,
       std::nullopt,
       {"proxy_first.body.json", "proxy_retry.body.json"}},
      {ProviderShape::anthropic_direct,
       "tuples_extra",
       ReasoningLevel::none,
       std::nullopt,
       {"anthropic_direct.body.json"}},
      {ProviderShape::bedrock, "objects_extra", ReasoningLevel::medium, std::nullopt, {"bedrock.body.json"}},
      // A compatible server: no chaining by id, and an unusable first answer
      // brings the retry in the whole message list.
      {ProviderShape::openai_compatible,
       "tuples_extra",
       ReasoningLevel::medium,
       "resp_semantic_1",
       {"openai_compatible_tuples.body.json"}},
      {ProviderShape::openai_compatible,
       "objects_alone",
       ReasoningLevel::none,
       std::nullopt,
       {"openai_compatible_first.body.json", "openai_compatible_retry.body.json"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(pipeline_testing::shape_name(row.shape));
    FakeProvider fake;
    testing_support::TempDir data;
    // Declared after the fake and the temporary directory it is built from, so it is destroyed
    // before either of them.
    const pipeline_testing::ShapeEnvironment env(row.shape, fake, data.path().string());
    // Each row starts its own fake, so connections this thread kept from an earlier row must not
    // be used again.
    net::reset_thread_connections();
    const PromptScenario& scene = scenario(row.scenario);
    const std::string path = env.path(llm::ModelRole::editor);
    // The unusable answer is an empty JSON object inside a normal 200 response. The retry is
    // therefore caused by the missing edit and not by a transport error.
    if (row.bodies.size() > 1)
      fake.enqueue("POST", path,
                   ScriptedAnswer::json(200, row.shape == ProviderShape::proxy
                                                 ? std::string(R"({"response":{"output_text":"{}"}})")
                                                 : pipeline_testing::answer_body(row.shape, "{}")));
    fake.enqueue("POST", path,
                 ScriptedAnswer::json(200, pipeline_testing::answer_body(
                                               row.shape, valid_answer(scene.format, scene.naming))));

    EditorRequest request = request_for(scene);
    // Replaces the fixed key from request_for with the one that belongs to this provider shape.
    request.api_key = env.key(/*classifier=*/false);
    request.reasoning_level = row.level;
    request.previous_response_id = row.previous_response_id;
    int attempt = 0;
    // Only the first capture carries `user_text`; a retry's capture has the two fixed members
    // alone. The counter is held by reference and must outlive the stage call.
    request.capture_supplier = [&attempt]() -> std::optional<core::Json> {
      core::Json capture = {{"interaction_id", "2b7c8e0e-3f57-4f3e-9a51-6d0f1c2a9e11"},
                            {"context_clip_count", 0}};
      if (attempt++ == 0) capture["user_text"] = "Make the second bar swing harder.";
      return capture;
    };
    llm::OpenAICallBudget budget;
    request.budget = &budget;
    llm::HttpLlmClient client;
    EXPECT_EQ(call_openai_midi_editor(client, test_skills(), request).edit_summary, "Swung bar 2.");

    const auto sent = fake.requests();
    // The loop indexes `row.bodies` by call number, so the counts must match before it starts.
    ASSERT_EQ(sent.size(), row.bodies.size());
    // Every request that reached the fake must have been charged to the budget, so a row with two
    // bodies uses 2.
    EXPECT_EQ(budget.used, static_cast<int>(sent.size()));
    for (std::size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i].path, path);
      std::ofstream(WIRE / row.bodies[i], std::ios::binary) << sent[i].body;
      EXPECT_EQ(sent[i].body, read_text(WIRE / row.bodies[i])) << row.bodies[i];
    }
    // Bedrock names the model in the URL path, so the model choice is checked here.
    if (row.shape == ProviderShape::bedrock) {
      EXPECT_EQ(path, "/model/us.anthropic.claude-opus-4-6-v1/invoke");
    }
  }
}

}  // namespace
}  // namespace pipeline
