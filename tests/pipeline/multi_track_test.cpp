/*
 * Drives the multi-track chain in process with a scripted model client, whose queued answers are
 * consumed in order: the plan first, then one writer answer for each layer, with a second try
 * directly after a rejected one. The Chain fixture holds the environment, skill files, call budget
 * and quantize policy that its run method turns into one request, so a test sets these before
 * calling it. Tests then compare the result, the recorded requests and the captured log. The
 * TrackPlan tests need no client: they feed JSON straight to plan normalisation, skill selection
 * and the compact note notation.
 */
#include "pipeline/multi_track.hpp"

#include <gtest/gtest.h>

#include "llm/errors.hpp"
#include "llm/scoped_env.hpp"
#include "llm/scripted_llm_client.hpp"
#include "midi/note_format.hpp"
#include "midi/payload_model.hpp"
#include "pipeline/skills.hpp"
#include "support/log_capture.hpp"

namespace pipeline {
namespace {

using core::Json;
using llm_testing::ScriptedLlmClient;

// The shortest answer the chain accepts: text without a status member. The truncation test has to
// spell out its own body, because there the incomplete status is what matters.
Json openai_text(const std::string& text) {
  return {{"output_text", text}};
}

// Four bars of whole-note chords at 480 ticks per beat: 7680 ticks.
// Four bars of one chord, as the loader gives them.
const midi::MidiPayload& source_clip() {
  // Built on the first call and shared by reference from then on, so a test must not change it.
  static const midi::MidiPayload clip = [] {
    midi::MidiPayload payload;
    midi::PayloadTrack chords{"Chords", {}, std::nullopt};
    // A bar is 4 x 480 = 1920 ticks, so the last one starts at 3 x 1920 = 5760 and its notes end
    // at 7680. The contract length in plan_answer and the limit test both count on that end.
    for (int bar = 0; bar < 4; ++bar)
      for (const int pitch : {60, 64, 67})
        chords.notes.push_back({pitch, bar * 1920, 1920, 80, 0});
    payload.tracks.push_back(std::move(chords));
    return payload;
  }();
  return clip;
}

// The names, roles and briefs come back word for word in the expected prompts, log line and
// summary below, so changing one here means changing those too. The default length equals the end
// of source_clip.
std::string plan_answer(long length_ticks = 7680) {
  return Json{
      {"tracks", Json::array({{{"track_name", "Drums"}, {"role", "drums"}, {"brief", "Four on the floor."}},
                              {{"track_name", "Bass"}, {"role", "bass"}, {"brief", "Roots on the kick."}}})},
      {"shared",
       {{"key", "C major"},
        {"length_ticks", length_ticks},
        {"harmonic_rhythm", "C each bar"},
        {"anchor_grid", "kick on every beat"}}}}
      .dump();
}

// A writer answer whose single track holds notes ending at `end` ticks.
std::string layer_answer(int pitch, long end, const std::string& summary = "Wrote it.") {
  Json notes = Json::array();
  // With end = 7680 the starts run from 0 to 7200, which gives the 16 notes the first chain test
  // counts.
  for (long start = 0; start + 480 <= end; start += 480)
    notes.push_back({{"pitch", pitch}, {"start", start}, {"duration", 240}, {"velocity", 100}});
  // An end off the 480 grid gets one more note that stops exactly there. For 9601 the loop places
  // 20 notes, and this one runs from 9541 to 9601.
  if (end % 480 != 0)
    notes.push_back({{"pitch", pitch}, {"start", end - 60}, {"duration", 60}, {"velocity", 90}});
  return Json{
      {"midi_json",
       {{"type", 1}, {"ticks_per_beat", 480}, {"tracks", Json::array({{{"name", "L"}, {"notes", notes}}})}}},
      {"edit_summary", summary}}
      .dump();
}

// Reads the first input message alone and keeps the sending order. The tests index into the
// result, so a piece that moves fails them as much as a piece that changes.
std::vector<std::string> parts_of(const llm::WireRequest& request) {
  std::vector<std::string> parts;
  for (const Json& part : request.body["input"][0]["content"])
    parts.push_back(part["text"]);
  return parts;
}

// Each test gets its own directory, client and budget. The client records what it is sent, and
// that record keeps growing if one test runs the chain more than once.
class Chain : public ::testing::Test {
 protected:
  void SetUp() override {
    llm_testing::clear_llm_environment(env_);
    // These ids are the ones skills_for_track can name: drums, bassline, harmony_chords and
    // melodies. A writer prompt finds its skill text through them.
    dir_.write("catalog.json", R"([{"id":"drums","description":"d","file":"d.md"},
                                   {"id":"bassline","description":"b","file":"b.md"},
                                   {"id":"harmony_chords","description":"h","file":"h.md"},
                                   {"id":"melodies","description":"m","file":"m.md"}])");
    // Gives each file a text that names it, such as "Skill d." in d.md, so a prompt shows which
    // file was read.
    for (const char* name : {"d", "b", "h", "m"})
      dir_.write(std::string(name) + ".md", std::string("Skill ") + name + ".");
  }

  // The instruction has outer spaces and the app prompt has outer line breaks on purpose: the
  // planner request must show the first trimmed and the second unchanged. The budget goes in by
  // address, so a test can read its count afterwards.
  ChainResult run() {
    return run_multi_track_chain(client_, skills_,
                                 {.api_key = "sk",
                                  .instruction = " add drums and a bassline ",
                                  .source_payload = source_clip(),
                                  .budget = &budget_,
                                  .selected_app_prompt = "\n\nAPP\n",
                                  .quantize_policy = quantize_policy_});
  }

  // Turns a run into its error text, whatever exception type was thrown; tests that care about the
  // type use EXPECT_THROW. A run that succeeds gives a marker text, so a comparison with an
  // expected message fails visibly.
  std::string chain_failure() {
    try {
      run();
    } catch (const std::exception& error) {
      return error.what();
    }
    return "(succeeded)";
  }

  testing_support::ScopedEnv env_;
  testing_support::TempDir dir_;
  // Members are built before SetUp runs, so the catalogue exists before its files do and must read
  // them later. It takes its path from dir_, which therefore has to be declared above it.
  SkillCatalog skills_{SkillKind::editor, dir_.path(), nullptr};
  ScriptedLlmClient client_;
  llm::OpenAICallBudget budget_{.used = 0, .max = 14};
  // A test that needs note ends left where the writer put them changes this before it calls run.
  midi::QuantizePolicy quantize_policy_ = midi::QuantizePolicy::snap_to_grid;
};

// Follows a whole successful run: one planner call and two writer calls, then the exact prompt
// pieces of each. The second writer must see the first one's notes.
TEST_F(Chain, PlansThenWritesEachLayerSeeingTheOnesBefore) {
  client_.then_answer(openai_text(plan_answer()))
      .then_answer(openai_text(layer_answer(36, 7680, "Kick on every beat.")))
      .then_answer(openai_text(layer_answer(36, 7680, " Roots under the chords. ")));
  ChainResult result;
  // The capture wraps the run alone, so the assertions after it cannot add to the log.
  const std::string log = testing_support::captured_log([&] { result = run(); });
  EXPECT_NE(log.find("multi-track chain planned 2 layers: [('Drums', 'drums'), ('Bass', 'bass')]"),
            std::string::npos)
      << log;
  ASSERT_EQ(result.tracks.size(), 2u);
  // The writers' summaries are joined after the list of names. The second was scripted with spaces
  // around it, and they must be gone here.
  EXPECT_EQ(result.edit_summary,
            "Composed 2 new track layers: \"Drums\", \"Bass\". Kick on every beat. Roots under the chords.");
  // The planner's brief becomes the reason of the track creation request.
  EXPECT_EQ(
      result.tracks[0].request,
      Json::parse(R"({"requested":true,"track_name":"Drums","reason":"Four on the floor.","role":"drums",
                            "placement":"after_source_track","write_midi_to_new_track":true})"));
  EXPECT_EQ(result.tracks[1].request["role"], "bass");
  EXPECT_EQ(result.tracks[1].midi_output_payload.tracks[0].notes.size(), 16u);
  // One planner call and two writer calls, counted through the pointer handed over in run.
  EXPECT_EQ(budget_.used, 3);

  const auto requests = client_.openai_requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].call_kind, llm::LlmCallKind::planner);
  // The planner's output is capped, while the writer request checked below carries no cap at all.
  EXPECT_EQ(requests[0].body["max_output_tokens"], 4000);
  EXPECT_EQ(requests[0].body["model"], "gpt-5.4");
  const std::vector<std::string> planner = parts_of(requests[0]);
  ASSERT_EQ(planner.size(), 3u);  // the empty appendix is left out
  // The app prompt follows the system text directly, with its own line breaks as the separator.
  EXPECT_EQ(planner[0], std::string(planner_system_text()) + "\n\nAPP\n");
  EXPECT_EQ(planner[1], "User prompt:\nadd drums and a bassline");
  // The clip as loaded, its `bar` fields removed.
  EXPECT_EQ(planner[2], "Source clip MIDI JSON:\n" + core::compact_json(midi::strip_bar_field_from_payload(
                                                         midi::to_json(source_clip()))));

  const std::vector<std::string> first = parts_of(requests[1]);
  const std::vector<std::string> second = parts_of(requests[2]);
  EXPECT_FALSE(requests[1].body.contains("max_output_tokens"));
  EXPECT_EQ(requests[1].call_kind, llm::LlmCallKind::editor);
  // The first writer gets five pieces and the second six. The extra one holds the layer already
  // written and sits just before the assignment, so the four pieces in front of it keep their
  // places.
  ASSERT_EQ(first.size(), 5u);
  ASSERT_EQ(second.size(), 6u);
  // The leading pieces are identical, so providers can cache them.
  for (std::size_t i = 0; i < 4; ++i)
    EXPECT_EQ(first[i], second[i]) << i;
  EXPECT_EQ(first[0], writer_system_text() + "\n\nAPP\n");
  // The contract and the whole layer list go to each writer, so the first already knows that a
  // bass will follow.
  EXPECT_EQ(
      first[1],
      "Shared musical contract:\n"
      R"({"anchor_grid":"kick on every beat","harmonic_rhythm":"C each bar","key":"C major","length_ticks":7680})"
      "\nAll planned layers (write order): 1. \"Drums\" (drums): Four on the floor.; 2. \"Bass\" (bass): "
      "Roots "
      "on the kick.");
  // Finding the text at position 0 with rfind is a starts-with check; the notes that follow are
  // left open.
  EXPECT_EQ(
      first[3].rfind(
          "Source clip MIDI JSON (reference only \u2014 do NOT include its notes in your output):\n", 0),
      0u);
  // Compared in full, because the assignment also has to end with the skill text chosen for the
  // layer's role.
  EXPECT_EQ(first[4],
            "Your assignment \u2014 layer 1 of 2: \"Drums\" (role: drums). Brief: Four on the "
            "floor.\nAdditional MIDI "
            "editor skill instructions:\n\n### drums\nSkill d.");
  // The scripted notes carry no name, so the pitch is written as the number 36.
  EXPECT_EQ(
      second[4].rfind("Layer already written (read-only context \u2014 mesh with these exact notes):\nClip: "
                      "Drums (drums) \u2014 ticks_per_beat=480, format <pitch name>@<start tick>:<duration "
                      "ticks> v<velocity>\n[L] 36@0:240 v100, 36@480:240 v100",
                      0),
      0u);
  EXPECT_EQ(second[5].rfind("Your assignment \u2014 layer 2 of 2: \"Bass\" (role: bass).", 0), 0u);
}

// The first plan is cut off and is asked for again, while the second is complete but empty. That
// gives two requests and then the same failure as a plan that was unusable from the start.
TEST_F(Chain, RetriesATruncatedPlannerOnceOnTheEditorCallKind) {
  client_
      .then_answer(
          Json::parse(R"({"status": "incomplete", "incomplete_details": {"reason": "max_output_tokens"},
                                      "output_text": "{\"tracks\": [{\"track_name\": \"Dr"})"))
      .then_answer(openai_text(R"({"tracks": []})"));
  std::string failure;
  const std::string log = testing_support::captured_log([&] { failure = chain_failure(); });
  EXPECT_EQ(failure, "planner did not produce a usable multi-track contract");
  ASSERT_EQ(client_.openai_requests().size(), 2u);
  EXPECT_EQ(client_.openai_requests()[1].call_kind, llm::LlmCallKind::editor);
  EXPECT_NE(log.find("multi-track planner response was truncated; retrying on the editor call kind"),
            std::string::npos);

  // A complete plan without layers declines at once.
  ScriptedLlmClient once;
  // One answer is queued because a complete plan must not lead to a second planner call, even when
  // it lists no layers.
  once.then_answer(openai_text(R"({ "tracks": [] })"));
  llm::OpenAICallBudget budget{.used = 0, .max = 14};
  EXPECT_THROW(run_multi_track_chain(
                   once, skills_, {.instruction = "x", .source_payload = source_clip(), .budget = &budget}),
               MultiTrackChainFallback);
  EXPECT_EQ(once.requests().size(), 1u);
}

TEST_F(Chain, HoldsEachLayerToTheContractLength) {
  // Contract and source both 7680 ticks: the limit is 7680 + 4 beats = 9600.
  // Humanized, so that the grid does not pull the last note back in.
  quantize_policy_ = midi::QuantizePolicy::humanize;
  // Drums pass on the first try. Bass ends at 9601, one tick over the limit, on both tries, which
  // uses up its single retry.
  client_.then_answer(openai_text(plan_answer()))
      .then_answer(openai_text(layer_answer(36, 9600)))
      .then_answer(openai_text(layer_answer(40, 9601)))
      .then_answer(openai_text(layer_answer(40, 9601)));
  EXPECT_EQ(chain_failure(),
            "writer for \"Bass\" (bass) failed after retry: writer clip exceeds contract length (9601 > 9600 "
            "ticks)");
  const auto requests = client_.openai_requests();
  ASSERT_EQ(requests.size(), 4u);
  const std::string retry_suffix =
      "\n\nRETRY MODE: Previous output was invalid. Return ONLY one minified JSON object that starts with "
      "'{' and "
      "ends with '}', with top-level keys 'midi_json' and 'edit_summary'. No prose, no markdown, no code "
      "fences. The "
      "clip must contain at least one note and stay within the contract length.";
  // Requests 2 and 3 are the two Bass tries, after the planner at 0 and Drums at 1. The retry text
  // is appended to the last piece, the assignment.
  const std::string first_try = parts_of(requests[2]).back();
  const std::string second_try = parts_of(requests[3]).back();
  EXPECT_EQ(second_try, first_try + retry_suffix);
}

TEST_F(Chain, FailsWhenAWriterTwiceGivesNothingUsable) {
  // This is well-formed and has a track, so what rejects it is the lack of notes and not the
  // parsing.
  const std::string empty_layer =
      R"({"midi_json": {"type": 1, "ticks_per_beat": 480, "tracks": [{"name": "L", "notes": []}]}})";
  client_.then_answer(openai_text(plan_answer()))
      .then_answer(openai_text(empty_layer))
      .then_answer(openai_text(empty_layer));
  const std::string failure = chain_failure();
  EXPECT_EQ(failure, "writer for \"Drums\" (drums) failed after retry: writer returned an empty clip");

  // A client of its own keeps these answers apart from the run above. Neither prose nor an empty
  // text holds a JSON object, so both tries fail for the same reason.
  ScriptedLlmClient prose;
  prose.then_answer(openai_text(plan_answer()))
      .then_answer(openai_text("Sure!"))
      .then_answer(openai_text(""));
  llm::OpenAICallBudget budget{.used = 0, .max = 14};
  try {
    run_multi_track_chain(prose, skills_,
                          {.instruction = "x", .source_payload = source_clip(), .budget = &budget});
    // Reached only if nothing was thrown.
    FAIL() << "the chain accepted prose";
  } catch (const MultiTrackChainError& error) {
    EXPECT_EQ(
        std::string(error.what()),
        "writer for \"Drums\" (drums) failed after retry: writer response did not include valid top-level "
        "'midi_json'");
  }
}

TEST_F(Chain, AWriterWhoseNotesCannotBeWrittenIsRetried) {
  // Pitch 128 passes every check on the note objects; only writing them as
  // MIDI events finds it. The chain must catch it itself, so that a request
  // falls back to the single-clip editor instead of failing at the write.
  Json bad = Json::parse(layer_answer(36, 7680));
  // MIDI data bytes end at 127, so 128 is the first pitch that has no event form. The other notes
  // stay valid.
  bad["midi_json"]["tracks"][0]["notes"][3]["pitch"] = 128;
  client_.then_answer(openai_text(plan_answer()))
      .then_answer(openai_text(bad.dump()))
      .then_answer(openai_text(layer_answer(36, 7680)))
      .then_answer(openai_text(layer_answer(40, 7680)));
  const ChainResult result = run();
  ASSERT_EQ(result.tracks.size(), 2u);
  // The plan, the bad Drums layer, its retry, and Bass.
  EXPECT_EQ(client_.openai_requests().size(), 4u);

  // The same client and budget serve a second run: four calls before and three now stay within the
  // 14 allowed.
  client_.then_answer(openai_text(plan_answer()))
      .then_answer(openai_text(bad.dump()))
      .then_answer(openai_text(bad.dump()));
  // Only the start is compared, since the rest is the wording of the step that writes the notes.
  EXPECT_EQ(chain_failure().rfind("writer for \"Drums\" (drums) failed after retry: ", 0), 0u);
}

// A rate limit or a spent budget concerns the whole request, so it must leave the chain with its
// own type. As a chain error it would start the single-clip fallback and more calls.
TEST_F(Chain, PassesRequestLevelFailuresOn) {
  client_.then_answer(openai_text(plan_answer()))
      .then_throw(llm::RateLimitError("Rate limit reached: wait."));
  EXPECT_THROW(run(), llm::RateLimitError);
  // With used equal to max the very first call is refused, so no answer needs to be queued.
  budget_ = {.used = 14, .max = 14};
  EXPECT_THROW(run(), llm::CallLimitError);
}

TEST(TrackPlan, NormalisesLayersAndTheSharedContract) {
  // Each entry tests one rule. Runs of spaces shrink to one and roles become lower case; an
  // unknown or missing role becomes keys; a missing or non-text name gets the default. The third
  // entry has no brief and is dropped, and the fifth would be a fourth usable layer, so it is
  // dropped as well. In the shared part 7680.9 is cut to 7680, a tempo of 0 is left out and a
  // number given as harmonic rhythm becomes empty text.
  const Json plan = Json::parse(R"({"tracks": [
      {"track_name": "  Big   Drums ", "role": "DRUMS", "brief": "Kick  and snare.", "sound": " 909 Kit "},
      {"role": "Lead Synth", "brief": "A hook."},
      {"track_name": "No brief", "role": "bass"},
      {"track_name": 5, "brief": "Pads.", "sound": ""},
      {"track_name": "Fourth", "role": "bass", "brief": "Dropped."}],
    "shared": {"key": " A  minor ", "length_ticks": 7680.9, "bpm": 0, "harmonic_rhythm": 3}})");
  // The plan's JSON form, byte for byte in its key order.
  const std::optional<TrackPlan> normalised = normalize_track_plan(plan);
  ASSERT_TRUE(normalised);
  // Comparing the dumped text checks the order of the keys as well as their values.
  EXPECT_EQ(normalised->to_json().dump(),
            R"({"tracks":[)"
            R"({"track_name":"Big Drums","role":"drums","brief":"Kick and snare.","sound":"909 Kit"},)"
            R"({"track_name":"AI MIDI Track","role":"keys","brief":"A hook."},)"
            R"({"track_name":"AI MIDI Track","role":"keys","brief":"Pads."}],)"
            R"("shared":{"key":"A minor","length_ticks":7680,"harmonic_rhythm":"","anchor_grid":""}})");
  EXPECT_EQ(normalised->tracks[1].role, "keys");
  EXPECT_FALSE(normalised->tracks[1].sound);

  Json long_names = plan;
  long_names["tracks"][0]["track_name"] = std::string(100, 'n');
  long_names["tracks"][0]["brief"] = std::string(300, 'b');
  // Replaces the whole shared part, so the missing texts come out empty. A negative length becomes
  // 0.
  long_names["shared"] = {{"length_ticks", -4}, {"bpm", 98.5}};
  const TrackPlan cut = *normalize_track_plan(long_names);
  EXPECT_EQ(cut.tracks[0].track_name.size(), 80u);
  EXPECT_EQ(cut.tracks[0].brief.size(), 240u);
  EXPECT_EQ(cut.shared.length_ticks, 0);
  // The tempo keeps the number as the planner wrote it: an integer stays one.
  EXPECT_EQ(cut.shared.to_json().dump(),
            R"({"key":"","length_ticks":0,"harmonic_rhythm":"","anchor_grid":"","bpm":98.5})");
  long_names["shared"]["bpm"] = 120;
  EXPECT_EQ(normalize_track_plan(long_names)->shared.to_json()["bpm"].dump(), "120");

  // One layer is too few, layers without briefs leave none, a text is not a list of tracks, and an
  // array is not a plan.
  for (const char* raw :
       {R"({"tracks": [{"brief": "one"}]})", R"({"tracks": [{"role": "bass"}, {"role": "keys"}]})",
        R"({"tracks": "drums, bass"})", R"([1, 2])"})
    EXPECT_FALSE(normalize_track_plan(Json::parse(raw))) << raw;
}

TEST(TrackPlan, SkillsPerLayerAndTheCompactNotation) {
  EXPECT_EQ(skills_for_track("drums", "Kit", ""), std::vector<std::string>{"drums"});
  EXPECT_EQ(skills_for_track("bass", "Sub", ""), std::vector<std::string>{"bassline"});
  // For keys the melody skill is added on a word in the name, here "Lead", or in the brief, as in
  // the next case where the letter case differs.
  EXPECT_EQ(skills_for_track("keys", "Lead", ""), (std::vector<std::string>{"harmony_chords", "melodies"}));
  EXPECT_EQ(skills_for_track("keys", "Keys", "an ARPeggio"),
            (std::vector<std::string>{"harmony_chords", "melodies"}));
  EXPECT_EQ(skills_for_track("keys", "Pad", "long chords"), std::vector<std::string>{"harmony_chords"});

  // Covers the choices of the notation: notes are ordered by start, so 48 moves behind the two at
  // 0; a note without a name shows its number; a track without notes is skipped; a nameless track
  // is called "track".
  const Json payload = Json::parse(R"({"ticks_per_beat": 96, "tracks": [
      {"name": "  Kit ", "notes": [{"pitch": 42, "name": "F#1", "start": 48, "duration": 12, "velocity": 70},
                                   {"pitch": 36, "start": 0, "duration": 24, "velocity": 110},
                                   {"pitch": 38, "name": "D1", "start": 0, "duration": 24, "velocity": 90}]},
      {"name": "Empty", "notes": []},
      {"notes": [{"pitch": 50, "name": "D2", "start": 5, "duration": 1, "velocity": 1}]}]})");
  EXPECT_EQ(serialize_clip_compact(payload, "Drums (drums)"),
            "Clip: Drums (drums) \u2014 ticks_per_beat=96, format <pitch name>@<start tick>:<duration ticks> "
            "v<velocity>\n[Kit] 36@0:24 v110, D1@0:24 v90, F#1@48:12 v70\n[track] D2@5:1 v1");
}

}  // namespace
}  // namespace pipeline
