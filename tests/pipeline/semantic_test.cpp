/*
 * Checks the stage that answers questions about a MIDI clip, from the request it sends to the
 * answer it hands back. Where a reply is needed, it is queued in a scripted client before the
 * stage runs, and the test then reads the recorded request body or the returned result. The last
 * test uses the HTTP client against a fake provider instead and compares the whole request with a
 * stored golden text for each provider shape, plain and streamed. Environment variables are
 * cleared or set first, because they decide how a request is built and where it goes.
 */
#include "pipeline/semantic.hpp"

#include <gtest/gtest.h>

#include "golden.hpp"
#include "llm/errors.hpp"
#include "llm/scripted_llm_client.hpp"
#include "midi/payload.hpp"
#include "midi/payload_model.hpp"
#include "pipeline/skills.hpp"
#include "provider_shapes.hpp"
#include "support/skill_catalogs.hpp"

namespace pipeline {
namespace {

using core::Json;
using llm::ReasoningLevel;
using llm_testing::ScriptedLlmClient;
using pipeline_testing::ProviderShape;
using testing_support::TempDir;

SkillCatalog& semantic_skills() {
  return testing_support::shipped_skill_catalogs().semantic;
}

const std::filesystem::path CLIPS = std::filesystem::path(TESTDATA_DIR) / "clips";

// Reads the file again on each call, so a test may change the payload it gets, as the size-limit
// test does, without touching the others.
midi::MidiPayload target_clip() {
  return midi::read_midi_payload(CLIPS / "webern-logic_pro.mid");
}

std::vector<ContextEntry> extra_clips() {
  return load_context_midi_entries({(CLIPS / "music21-test10.mid").string()}, CLIPS / "webern-logic_pro.mid");
}

// The text parts of the last user message of an OpenAI body.
std::vector<std::string> user_parts(const Json& body) {
  std::vector<std::string> parts;
  // History comes before the new message in the input list, so the prompt and clip blocks are
  // found in its last item.
  for (const Json& part : body["input"].back()["content"])
    parts.push_back(part["text"]);
  return parts;
}

// Starts each test with the LLM environment cleared, so settings of the machine running the tests
// don't decide the provider or mode. A test that wants the proxy sets its variables afterwards.
class SemanticStage : public ::testing::Test {
 protected:
  void SetUp() override { llm_testing::clear_llm_environment(env_); }

  // Queues the reply first, since the run uses it up, then returns the newest recorded body. Two
  // calls in one test therefore give the body of each call in turn.
  Json openai_body(SemanticRequest request, const std::string& answer = "It is in C major.") {
    client_.then_answer({{"output_text", answer}});
    run_semantic(client_, semantic_skills(), request);
    return client_.openai_requests().back().body;
  }

  testing_support::ScopedEnv env_;
  ScriptedLlmClient client_;
};

TEST_F(SemanticStage, ScopesBothRequestsAndNamesTheTargetAmongExtraClips) {
  // The blanks around the instruction must be gone in the sent text: " what key? " arrives as
  // "what key?" under its heading.
  const Json question = openai_body({.instruction = " what key? ", .payload = target_clip()});
  const std::vector<std::string> plain = user_parts(question);
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_EQ(plain[0], "User prompt:\nwhat key?");
  // With position 0, rfind can match only at the very start, so this is a prefix test; the clip's
  // JSON after the brace is left open.
  EXPECT_EQ(plain[1].rfind("MIDI JSON:\n{", 0), 0u);
  const std::string instructions = question["instructions"];
  EXPECT_EQ(instructions.rfind(
                "You are a music theory and MIDI analysis assistant for a DAW user.\nThey are asking "
                "about one MIDI clip below.\nMIDI JSON lists notes with bar (1-indexed)",
                0),
            0u);

  // Four parts are expected in this order: the prompt behind a line that limits the answer to
  // analysis, the target clip, the extra clip and the trimmed project line. With a second clip
  // present the heading "MIDI JSON:" gives way to "Target clip:", so the model can tell the two
  // apart.
  const Json both =
      openai_body({.instruction = "what key? then transpose it",
                   .payload = target_clip(),
                   .semantic_appendix = format_semantic_reference_appendix(extra_clips()),
                   .intent = Intent::both,
                   .project_context_line = "  Project context: the user's project has 1 track.  "});
  const std::vector<std::string> parts = user_parts(both);
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(
      parts[0],
      "Answer only analytical parts of the prompt; ignore MIDI edit instructions (handled separately).\n\n"
      "User prompt:\nwhat key? then transpose it");
  EXPECT_EQ(parts[1].rfind("Target clip:\n{", 0), 0u);
  EXPECT_EQ(parts[2].rfind("---\n### Same-piece clip: music21-test10.mid\n{", 0), 0u);
  EXPECT_EQ(parts[3], "Project context: the user's project has 1 track.");
  EXPECT_NE(std::string(both["instructions"])
                .find("\nMIDI from multiple clips of the same piece appears below; the "
                      "first block is the target clip."),
            std::string::npos);
}

TEST_F(SemanticStage, ProxyModeSendsTheSystemTextAsAMessage) {
  env_.set("ORVANE_PROXY_URL", "http://127.0.0.1:9");
  env_.set("ORVANE_BETA_TOKEN", "beta");
  const Json body =
      openai_body({.instruction = "why?", .payload = target_clip(), .conversation = {{"user", "hi"}}});
  // Without an instructions field the system text has to lead the input list. The three items are
  // that text, the old "hi" turn and the new message with the clip.
  EXPECT_FALSE(body.contains("instructions"));
  EXPECT_EQ(body["input"][0]["role"], "system");
  EXPECT_EQ(std::string(body["input"][0]["content"]).rfind("You are a music theory", 0), 0u);
  EXPECT_EQ(body["input"][1]["role"], "user");
  EXPECT_EQ(body["input"].size(), 3u);
}

TEST_F(SemanticStage, TakesTheAnswerOutOfWrappersAndKeepsProse) {
  // Each pair is a raw reply and the answer expected from it. The third is JSON cut off inside its
  // string: the text up to the cut is kept and the wrapper dropped. Braces in prose must not pass
  // for a wrapper, and an empty reply gives an empty answer, not an error.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"assistant_text": "It is in D dorian."})", "It is in D dorian."},
      {"```json\n{\"assistant_text\": \"Fenced.\"}\n```", "Fenced."},
      {R"({"assistant_text": "Cut off in the mid)", "Cut off in the mid"},
      {"  Plain prose with {braces}.  \n", "Plain prose with {braces}."},
      {"", ""},
  };
  for (const auto& [answer, expected] : cases) {
    client_.then_answer({{"output_text", answer}});
    EXPECT_EQ(run_semantic(client_, semantic_skills(), {.payload = target_clip()}).answer, expected)
        << answer;
  }
  // A reply in the nested output form: the answer sits in the message item and the reasoning text
  // in an item of its own, so the two must not run together.
  client_.then_answer(Json::parse(R"({"id": "resp_9", "output": [
      {"type": "reasoning", "summary": [{"type": "summary_text", "text": "Looked at bass."}]},
      {"type": "message", "content": [{"type": "output_text", "text": "Minor."}]}]})"));
  const SemanticResult result = run_semantic(
      client_, semantic_skills(), {.payload = target_clip(), .reasoning_level = ReasoningLevel::low});
  EXPECT_EQ(result.answer, "Minor.");
  EXPECT_EQ(result.response_id, "resp_9");
  EXPECT_EQ(result.reasoning_summary, "Looked at bass.");
  const llm::WireRequest sent = client_.openai_requests().back();
  EXPECT_EQ(sent.reasoning_level, ReasoningLevel::low);
  EXPECT_EQ(sent.reasoning_summary, llm::ReasoningSummaryLevel::automatic);
  EXPECT_EQ(sent.body["max_output_tokens"], 1000);
}

TEST_F(SemanticStage, RefusesAnOverLargeClipBeforeAnyCall) {
  midi::MidiPayload payload = target_clip();
  std::vector<midi::Note>& notes = payload.tracks[0].notes;
  // The values vary but stay in MIDI range, with pitches from 40 to 89 and velocities from 1 to
  // 120, so the clip is refused for its size and not for a bad note.
  for (int i = 0; i < 600; ++i)
    notes.push_back({40 + i % 50, i * 37, 11 + i % 7, 1 + i % 120, 0});
  llm::OpenAICallBudget budget;
  EXPECT_THROW(run_semantic(client_, semantic_skills(), {.payload = payload, .budget = &budget}),
               llm::LlmInputLimitError);
  // The refusal must come before the call is sent and also before it is counted, so a clip that is
  // too large costs nothing from the budget.
  EXPECT_TRUE(client_.requests().empty());
  EXPECT_EQ(budget.used, 0);
}

TEST_F(SemanticStage, PassesFailuresOn) {
  client_.then_throw(llm::RateLimitError("Rate limit reached: slow down."));
  EXPECT_THROW(run_semantic(client_, semantic_skills(), {.payload = target_clip()}), llm::RateLimitError);
  // All seven calls are already used, so the run has to fail on the limit; no reply is queued for
  // it.
  llm::OpenAICallBudget spent{.used = 7, .max = 7};
  EXPECT_THROW(run_semantic(client_, semantic_skills(), {.payload = target_clip(), .budget = &spent}),
               llm::CallLimitError);
}

// The complete request of each provider shape, with history, an extra clip,
// the project line and two skills; answered whole and streamed.
TEST(SemanticWire, BodiesPerProviderShape) {
  // The catalog lists harmony_key first while the request below names form_phrase first, so the
  // golden text also pins the order in which the two skills are written.
  TempDir skills_dir;
  skills_dir.write("catalog.json", R"([{"id":"harmony_key","description":"Keys","file":"h.md"},
                                       {"id":"form_phrase","description":"Form","file":"f.md"}])");
  skills_dir.write("h.md", "Name the key from the bass and the cadences.");
  skills_dir.write("f.md", "Count bars from 1.");
  SkillCatalog skills(SkillKind::semantic, skills_dir.path(), nullptr);
  const std::string app_prompt =
      "\n\nUser context: the user's selected target application for save/export workflows is Logic Pro (id: "
      "logic_pro). Prefer terminology and assumptions appropriate to this app when relevant.\n";
  for (const bool streamed : {false, true})
    for (const ProviderShape shape : pipeline_testing::all_shapes()) {
      SCOPED_TRACE(std::string(pipeline_testing::shape_name(shape)) + (streamed ? " streamed" : ""));
      llm_testing::FakeProvider fake;
      TempDir data;
      pipeline_testing::ShapeEnvironment env(shape, fake, data.path().string());
      if (streamed) env.stream();
      if (streamed && !env.streamed()) continue;  // answered whole all the same
      const std::string path = env.path(llm::ModelRole::semantic);
      fake.enqueue("POST", path, env.answer("It is in F minor."));
      llm::HttpLlmClient client;
      llm::OpenAICallBudget budget;
      const SemanticResult result = run_semantic(
          client, skills,
          {.api_key = env.key(false),
           .instruction = "what key is this in, and how does it sit against the other clip?",
           .payload = target_clip(),
           .budget = &budget,
           .selected_app_prompt = app_prompt,
           .semantic_appendix = format_semantic_reference_appendix(extra_clips()),
           .intent = Intent::question,
           .reasoning_level = ReasoningLevel::medium,
           .conversation = {{"user", "hi"}, {"assistant", "Hello! Ask me about the clip."}},
           .skill_ids = {"form_phrase", "harmony_key"},
           .capture = Json{{"interaction_id", "interaction-1"}},
           .project_context_line = format_project_context_appendix({{"tracks", {"Piano", "Strings"}}})});
      EXPECT_EQ(result.answer, "It is in F minor.");
      EXPECT_EQ(budget.used, 1);
      ASSERT_EQ(fake.requests().size(), 1u);
      EXPECT_EQ(fake.requests()[0].path, path);
      // Streamed bodies have golden files of their own, with "_streamed" before ".json". Comparing
      // the whole dump catches a change in any field, not just in those checked by name above.
      pipeline_testing::expect_golden(std::string("semantic_") + pipeline_testing::shape_name(shape) +
                                          (streamed ? "_streamed" : "") + ".json",
                                      fake.requests()[0].json().dump(2) + "\n");
    }
}

}  // namespace
}  // namespace pipeline
