// The typed values of a process request (their texts, both ways) and the
// process result's JSON form, byte for byte in the member order the front
// end has always received.
#include "pipeline/process_result.hpp"

#include <gtest/gtest.h>

#include "pipeline/values.hpp"

namespace pipeline {
namespace {

using core::Json;

// Runs both directions from one table, so a name that is written one way and read another fails on
// its own row.
TEST(Intent, EveryIntentHasOneNameAndReadsBackFromIt) {
  const std::pair<Intent, const char*> rows[] = {
      {Intent::question, "question"},   {Intent::edit, "edit"},   {Intent::both, "both"},
      {Intent::operation, "operation"}, {Intent::reply, "reply"}, {Intent::out_of_scope, "out_of_scope"},
  };
  for (const auto& [intent, name] : rows) {
    // The trace puts the row's name into any failure message; without it, all six rows would fail
    // on the same two source lines and look alike.
    SCOPED_TRACE(name);
    EXPECT_EQ(intent_name(intent), name);
    EXPECT_EQ(parse_intent(name), intent);
  }
  // Only the exact name: the classifier's answers are compared as written.
  for (const char* text : {"", "Edit", " edit", "edit ", "out of scope", "analysis", "collab"}) {
    SCOPED_TRACE(text);
    // The refused texts are the empty one, a capital, a space on either side, spaces in place of
    // underscores, and two words that name no intent. "analysis" is the one to watch: the result
    // JSON writes a question's feedback outcome under that word, yet it must not parse as an
    // intent.
    EXPECT_FALSE(parse_intent(text));
  }
}

TEST(Intent, StagesEachIntentRuns) {
  struct Row {
    Intent intent;
    bool semantic;
    bool edit;
  };
  // `both` is the union of the question and edit rows. The last three intents run neither stage,
  // so code that asks only these two predicates cannot tell them apart.
  const Row rows[] = {{Intent::question, true, false}, {Intent::edit, false, true},
                      {Intent::both, true, true},      {Intent::operation, false, false},
                      {Intent::reply, false, false},   {Intent::out_of_scope, false, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(intent_name(row.intent));
    EXPECT_EQ(runs_semantic_stage(row.intent), row.semantic);
    EXPECT_EQ(runs_edit_stage(row.intent), row.edit);
  }
}

TEST(Program, IdsBothWaysAndAnythingElseIsNone) {
  // `Program::none` pairs with the empty id in both directions, so an unset program still has a
  // text to write.
  const std::pair<Program, const char*> rows[] = {
      {Program::none, ""}, {Program::ableton, "ableton"}, {Program::logic_pro, "logic_pro"}};
  for (const auto& [program, id] : rows) {
    SCOPED_TRACE(id);
    EXPECT_EQ(program_id(program), id);
    EXPECT_EQ(parse_program_id(id), program);
  }
  for (const char* text : {"Ableton", "logic", "bitwig", " ableton"}) {
    SCOPED_TRACE(text);
    // Unlike `parse_intent`, which gives an empty optional, an unknown id falls back to
    // `Program::none`. A caller therefore cannot tell an unknown id from an empty one by the
    // result.
    EXPECT_EQ(parse_program_id(text), Program::none);
  }
}

// Shared by the single-clip and multi-track rows below, which splice its dump into their expected
// text. It has no `output_path` of its own: the multi-track row cuts the closing brace off the
// dump and appends that member, as the writer is expected to do for a `CreatedTrack`.
const Json TRACK_REQUEST = Json::parse(
    R"({"requested":true,"track_name":"Drums","reason":"Kick.","role":"drums","placement":"after_source_track",
        "write_midi_to_new_track":true})");

TEST(ProcessResultJson, MembersInTheirOrderEachOnlyWhereSet) {
  struct Row {
    const char* name;
    ProcessResult result;
    // A `std::string` rather than a literal, because two rows are put together at run time from
    // `TRACK_REQUEST.dump()`.
    std::string json;
  };
  // The last row shows which members are written even when empty: `input_path`, `intent`,
  // `selected_app`, `provider` and `reasoning_level`. The others appear only where a row sets
  // them. A feedback outcome of `Intent::question` is written as "analysis", while edit and both
  // keep their intent names.
  const Row rows[] = {
      {"out of scope",
       {.input_path = "/c/a.mid",
        .intent = Intent::out_of_scope,
        .selected_app = Program::logic_pro,
        .provider = "openai",
        .reasoning_level = "none",
        .assistant_text = "No."},
       R"({"input_path":"/c/a.mid","intent":"out_of_scope","selected_app":"logic_pro","provider":"openai",)"
       R"("reasoning_level":"none","assistant_text":"No."})"},
      {"question in proxy mode",
       {.input_path = "/c/a.mid",
        .intent = Intent::question,
        .selected_app = Program::ableton,
        .provider = "openai",
        .reasoning_level = "medium",
        .feedback_interaction_id = "i-1",
        .feedback_outcome = Intent::question,
        .assistant_text = "C major."},
       R"({"input_path":"/c/a.mid","intent":"question","selected_app":"ableton","provider":"openai",)"
       R"("reasoning_level":"medium","feedback_interaction_id":"i-1","feedback_outcome_type":"analysis",)"
       R"("assistant_text":"C major."})"},
      {"single-clip edit of both",
       {.input_path = "/c/a.mid",
        .intent = Intent::both,
        .selected_app = Program::ableton,
        .provider = "anthropic",
        .reasoning_level = "low",
        .feedback_outcome = Intent::both,
        .assistant_text = "C major.",
        .output_path = "/out/a_edit1.mid",
        .model = "claude-x",
        .structure = Json{{"total_bars", 4}},
        .edit_summary = "Up a tone.",
        .track_creation_request = TRACK_REQUEST},
       R"({"input_path":"/c/a.mid","intent":"both","selected_app":"ableton","provider":"anthropic",)"
       R"("reasoning_level":"low","feedback_outcome_type":"both","assistant_text":"C major.",)"
       R"("output_path":"/out/a_edit1.mid","model":"claude-x","structure":{"total_bars":4},)"
       R"("edit_summary":"Up a tone.","track_creation_request":)" +
           TRACK_REQUEST.dump() + "}"},
      {"multi-track chain",
       {.input_path = "/c/a.mid",
        .intent = Intent::edit,
        .selected_app = Program::ableton,
        .provider = "openai",
        .reasoning_level = "none",
        .feedback_outcome = Intent::edit,
        .track_creation_requests = std::vector<CreatedTrack>{{TRACK_REQUEST, "/out/a_edit1_new1_drums.mid"}},
        .model = "gpt-5.4",
        .edit_summary = "Composed 1 new track layers."},
       R"({"input_path":"/c/a.mid","intent":"edit","selected_app":"ableton","provider":"openai",)"
       R"("reasoning_level":"none","feedback_outcome_type":"edit","track_creation_requests":[)" +
           TRACK_REQUEST.dump().substr(0, TRACK_REQUEST.dump().size() - 1) +
           R"(,"output_path":"/out/a_edit1_new1_drums.mid"}],"model":"gpt-5.4",)"
           R"("edit_summary":"Composed 1 new track layers."})"},
      {"the request's model usage last",
       {.input_path = "/c/a.mid",
        .intent = Intent::question,
        .selected_app = Program::ableton,
        .provider = "openai",
        .reasoning_level = "none",
        .assistant_text = "C major.",
        .usage = ModelUsage{.calls = 3,
                            .input_tokens = 9120,
                            .cached_input_tokens = 6400,
                            .output_tokens = 1380,
                            .seconds = 18.2}},
       R"({"input_path":"/c/a.mid","intent":"question","selected_app":"ableton","provider":"openai",)"
       R"("reasoning_level":"none","assistant_text":"C major.","usage":{"calls":3,"input_tokens":9120,)"
       R"("cached_input_tokens":6400,"output_tokens":1380,"seconds":18.2}})"},
      {"no program known",
       {.intent = Intent::reply},
       R"({"input_path":"","intent":"reply","selected_app":"","provider":"","reasoning_level":""})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Compares the dumped text rather than `Json` values, so a member that moves fails as surely
    // as one that changes.
    EXPECT_EQ(row.result.to_json().dump(), row.json);
    // What a client reads back writes the same bytes again.
    const std::optional<ProcessResult> read = ProcessResult::from_json(Json::parse(row.json));
    ASSERT_TRUE(read);
    // Also checks the reverse of the "analysis" spelling: if reading did not turn it back into
    // `Intent::question`, the second dump would differ or lack the member.
    EXPECT_EQ(read->to_json().dump(), row.json);
  }
}

TEST(ProcessResultJson, ReadsWhatAReplayOrAnOlderServiceSentAndRefusesTheRest) {
  // A replayed result: another order, no selected_app, provider "cache".
  const std::optional<ProcessResult> replay = ProcessResult::from_json(Json::parse(
      R"({"input_path":"/c/riff.mid","intent":"edit","provider":"cache","edit_summary":"Up.",
          "track_creation_requests":[{"role":"bass","track_name":"Bass","output_path":"/o/b.mid"},7,
                                     {"role":"keys"}],"output_path":"/o/riff_edit1.mid"})"));
  ASSERT_TRUE(replay);
  EXPECT_EQ(replay->intent, Intent::edit);
  // The replayed text has no `selected_app`, which reads as no program instead of refusing the
  // result.
  EXPECT_EQ(replay->selected_app, Program::none);
  EXPECT_EQ(replay->provider, "cache");
  EXPECT_EQ(replay->output_path, "/o/riff_edit1.mid");
  ASSERT_TRUE(replay->track_creation_requests);
  // The array holds three entries, but the bare 7 is no object and is dropped; the entries around
  // it survive in their order.
  ASSERT_EQ(replay->track_creation_requests->size(), 2u);
  const CreatedTrack& bass = replay->track_creation_requests->front();
  EXPECT_EQ(bass.role(), "bass");
  EXPECT_EQ(bass.track_name(), "Bass");
  EXPECT_EQ(bass.output_path, "/o/b.mid");
  // Reading moves the path out of the request into the entry's own field. The request must not
  // keep a copy, since writing adds the member after the request's own.
  EXPECT_FALSE(bass.request.contains("output_path"));
  // An entry with only a role is kept, and its missing texts read as empty.
  EXPECT_EQ(replay->track_creation_requests->back().output_path, "");
  EXPECT_EQ(replay->track_creation_requests->back().track_name(), "");

  for (const char* text :
       {R"(null)", R"([1])", R"({"assistant_text":"hi"})", R"({"intent":"collab"})", R"({"intent":3})"}) {
    SCOPED_TRACE(text);
    // A readable intent is the one thing these texts lack: two are no objects, one has no intent,
    // one an unknown name, one a number. No other member is required, as the next result shows
    // with neither path nor provider.
    EXPECT_FALSE(ProcessResult::from_json(Json::parse(text)));
  }
  // Members of another type stay unset.
  const std::optional<ProcessResult> odd =
      ProcessResult::from_json(Json::parse(R"({"intent":"question","assistant_text":5,"structure":"x"})"));
  ASSERT_TRUE(odd);
  EXPECT_FALSE(odd->assistant_text);
  // `structure` is taken only as an object, so the text "x" is dropped.
  EXPECT_FALSE(odd->structure);
}

// The usage line as the service logs it, and the result member as it is
// written and read back.
TEST(ModelUsageLine, CountsGroupedByThousandsAndSecondsToATenth) {
  struct Row {
    const char* name;
    ModelUsage usage;
    const char* line;
    const char* json;
  };
  // The usages are positional: calls, input, cached input, output, seconds. The rows sit on the
  // edges of the format: 999 has no comma but 1000 becomes 1,000; exactly one is singular while
  // zero is plural; 18.24 rounds to 18.2, 0.04 to 0.0 and 125.05 to 125.1.
  const Row rows[] = {
      {"a request of three calls",
       {3, 9120, 6400, 1380, 18.24},
       "Model usage: 3 calls, 9,120 input tokens (6,400 cached), 1,380 output tokens, 18.2 s",
       R"({"calls":3,"input_tokens":9120,"cached_input_tokens":6400,"output_tokens":1380,"seconds":18.2})"},
      {"one call, one token",
       {1, 1, 0, 1, 0.04},
       "Model usage: 1 call, 1 input token (0 cached), 1 output token, 0.0 s",
       R"({"calls":1,"input_tokens":1,"cached_input_tokens":0,"output_tokens":1,"seconds":0.0})"},
      {"nothing called",
       {},
       "Model usage: 0 calls, 0 input tokens (0 cached), 0 output tokens, 0.0 s",
       R"({"calls":0,"input_tokens":0,"cached_input_tokens":0,"output_tokens":0,"seconds":0.0})"},
      {"millions",
       {14, 1234567, 999, 1000, 125.05},
       "Model usage: 14 calls, 1,234,567 input tokens (999 cached), 1,000 output tokens, 125.1 s",
       R"({"calls":14,"input_tokens":1234567,"cached_input_tokens":999,"output_tokens":1000,"seconds":125.1})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.usage.line(), row.line);
    // The JSON carries the seconds already rounded to a tenth, but its counts stay plain numbers
    // without commas.
    EXPECT_EQ(row.usage.to_json().dump(), row.json);
    const std::optional<ModelUsage> read = ModelUsage::from_json(Json::parse(row.json));
    ASSERT_TRUE(read);
    // Compared with the row's JSON and not with `row.usage`, because the hundredths are gone after
    // writing: 18.24 comes back as 18.2. Writing that again must change nothing.
    EXPECT_EQ(read->to_json().dump(), row.json);
  }
  for (const char* broken :
       {R"("3 calls")", R"({"calls":3})",
        R"({"calls":3,"input_tokens":"many","cached_input_tokens":0,"output_tokens":1,"seconds":1})",
        R"({"calls":3,"input_tokens":1,"cached_input_tokens":0,"output_tokens":1,"seconds":"1"})"}) {
    SCOPED_TRACE(broken);
    // Usage is read whole or not at all: a missing count or one member of the wrong type refuses
    // it, where `ProcessResult` would just leave an optional member unset.
    EXPECT_FALSE(ModelUsage::from_json(Json::parse(broken)));
  }
  // A result whose usage cannot be read is read without it.
  const std::optional<ProcessResult> result =
      ProcessResult::from_json(Json::parse(R"({"intent":"edit","usage":{"calls":"x"}})"));
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->usage);
}

}  // namespace
}  // namespace pipeline
