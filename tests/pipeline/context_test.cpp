/*
 * Pins down how reference clips, past conversation and other request context are cut to size and
 * turned into prompt text. The clip tests write real MIDI files into a temporary directory, load
 * them by path and check which survive the count, duplicate and character limits. The conversation
 * and prompt tests build their input in memory and compare exact strings, so a change of wording,
 * spacing or punctuation in a block fails here. The last groups cover the size limit on the target
 * clip, the note format setting and the log lines. Each test builds its own data, so order does
 * not matter.
 */
#include "pipeline/context.hpp"

#include <gtest/gtest.h>

#include <string>

#include "llm/errors.hpp"
#include "midi/payload.hpp"
#include "midi/payload_model.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"

namespace pipeline {
namespace {

using core::Json;
using testing_support::captured_log;
using testing_support::TempDir;

// A one-track payload of `count` quarter notes climbing from C3, one per beat.
midi::MidiPayload payload_of(int count, const std::string& name = "keys") {
  midi::MidiPayload payload;
  // The track exists even when count is 0, so callers may write to tracks[0] of an otherwise empty
  // payload.
  midi::PayloadTrack track{name, {}, std::nullopt};
  // The pitch wraps after two octaves: note 23 is 71 and note 24 is 48 again, which keeps long
  // clips inside the MIDI pitch range.
  for (int i = 0; i < count; ++i)
    track.notes.push_back({48 + i % 24, i * 480, 240, 90, 0});
  payload.tracks.push_back(std::move(track));
  return payload;
}

// Tests give clips different note counts so that a loaded entry can be traced back to the file it
// came from.
std::filesystem::path write_clip(const TempDir& dir, const std::string& name, int notes) {
  const auto path = dir / name;
  midi::write_midi_payload(payload_of(notes), path);
  return path;
}

// The signed result can be compared with plain integer literals and subtracted from a running long
// total.
long notes_of(const ContextEntry& entry) {
  return static_cast<long>(entry.payload.note_count());
}

long notes_of(const midi::MidiPayload& payload) {
  return static_cast<long>(payload.note_count());
}

TEST(ContextClips, UsesEightClipsAndNeverOpensTheNinth) {
  TempDir dir;
  std::vector<std::string> paths;
  for (int i = 1; i <= 8; ++i)
    paths.push_back(write_clip(dir, "c" + std::to_string(i) + ".mid", 2).string());
  paths.push_back((dir / "missing.mid").string());  // would fail the request if it were opened
  std::vector<ContextEntry> entries;
  // captured_log hands back the log text, so the loaded entries leave the lambda through the
  // captured variable.
  const std::string log =
      captured_log([&] { entries = load_context_midi_entries(paths, dir / "target.mid"); });
  // This has to be an ASSERT, because front() and back() on an empty vector are undefined.
  ASSERT_EQ(entries.size(), 8u);
  EXPECT_EQ(entries.front().label, "c1.mid");
  EXPECT_EQ(entries.back().label, "c8.mid");
  EXPECT_NE(log.find("context MIDI limit reached; ignoring remaining paths max_files=8"), std::string::npos);
}

TEST(ContextClips, SkipsTheTargetAndRepeatsInAnyPathForm) {
  TempDir dir;
  const auto target = write_clip(dir, "target.mid", 2);
  const auto other = write_clip(dir, "other.mid", 3);
  // The directory must really exist, or a path through "sub/.." could not be resolved on disk.
  std::filesystem::create_directory(dir / "sub");
  std::filesystem::create_symlink(other, dir / "link.mid");
  // Six spellings lead to two files: the target is dropped both times, the empty string is
  // ignored, and the padded, dotted and symlinked forms of other.mid collapse into one entry. The
  // label comes from other.mid, not from link.mid.
  const std::vector<std::string> paths = {target.string(),
                                          "  " + other.string() + "  ",
                                          (dir / "sub" / ".." / "other.mid").string(),
                                          (dir / "link.mid").string(),
                                          "",
                                          (dir / "sub" / ".." / "target.mid").string()};
  const auto entries = load_context_midi_entries(paths, target);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].label, "other.mid");
  EXPECT_EQ(notes_of(entries[0]), 3);
  // Note objects as loaded, bar numbers included.
  EXPECT_EQ(midi::to_json(entries[0].payload)["tracks"][0]["notes"][0]["bar"], 1);
}

TEST(ContextClips, SkipsAClipOverTheCharacterBudgetButUsesASmallerOneAfterIt) {
  TempDir dir;
  const auto big = write_clip(dir, "big.mid", 300);  // well over 10000 characters as JSON
  const auto small = write_clip(dir, "small.mid", 4);
  std::vector<ContextEntry> entries;
  const std::string log = captured_log([&] {
    // The big clip comes first on purpose: going over the budget skips that clip alone and the
    // walk continues, unlike the file count limit, which ends it.
    entries = load_context_midi_entries({big.string(), small.string()}, dir / "target.mid");
  });
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].label, "small.mid");
  EXPECT_NE(log.find("context MIDI JSON budget reached; skipping context path=big.mid max_chars=10000"),
            std::string::npos);
}

TEST(ContextClips, AMissingForeignOrBrokenClipFailsTheRequest) {
  TempDir dir;
  const auto text = dir.write("notes.TXT", "not midi");
  // The explicit length keeps the zero bytes, which would otherwise end the string after "MThd".
  // The header announces 6 bytes of data but just 2 follow, so the chunk is cut short.
  const auto broken = dir.write("broken.mid", std::string("MThd\0\0\0\x06\0\x01", 10));
  const auto missing = dir / "gone.mid";
  try {
    load_context_midi_entries({missing.string()}, dir / "t.mid");
    FAIL() << "a missing clip was accepted";
  } catch (const ContextMidiNotFoundError& error) {
    // The error gives the full path, whereas the budget log line above names just the file.
    EXPECT_EQ(std::string(error.what()), "Context MIDI not found: " + missing.string());
  }
  try {
    load_context_midi_entries({text.string()}, dir / "t.mid");
    FAIL() << "a text file was accepted";
  } catch (const std::runtime_error& error) {
    // The file is named notes.TXT, so the expected ".txt" also shows that the extension is
    // lower-cased before it is reported.
    EXPECT_EQ(std::string(error.what()), "Unsupported file type for OpenAI edit: .txt");
  }
  EXPECT_THROW(load_context_midi_entries({broken.string()}, dir / "t.mid"), midi::MidiLoadError);
}

TEST(ContextClips, TrimmingKeepsTheFirstNotesOverAllTracks) {
  midi::MidiPayload payload = payload_of(600);
  EXPECT_EQ(notes_of(trim_context_payload_notes(payload, 512)), 512);

  // The tracks now hold 600, 5 and 0 notes. A limit of 603 takes the whole first track and leaves
  // 3 for the second; the third needs none and comes through unchanged.
  payload.tracks.push_back({"second", payload_of(5).tracks[0].notes, std::nullopt});
  payload.tracks.push_back({"no notes", {}, std::nullopt});
  const midi::MidiPayload trimmed = trim_context_payload_notes(payload, 603);
  ASSERT_EQ(trimmed.tracks.size(), 3u);
  EXPECT_EQ(trimmed.tracks[0].notes.size(), 600u);
  EXPECT_EQ(trimmed.tracks[1].notes,
            std::vector(payload.tracks[1].notes.begin(), payload.tracks[1].notes.begin() + 3));
  EXPECT_EQ(trimmed.tracks[2], payload.tracks[2]);

  // With 600 the first track uses up the limit exactly. The second keeps its name and its place
  // but loses its notes, so track positions do not shift.
  const midi::MidiPayload exhausted = trim_context_payload_notes(payload, 600);
  EXPECT_EQ(exhausted.tracks[1], (midi::PayloadTrack{"second", {}, std::nullopt}));
  // A limit of zero is a case of its own: the tracks themselves go, not just their notes.
  EXPECT_TRUE(trim_context_payload_notes(payload, 0).tracks.empty());
  // Four clips of 600 notes take 512 each; the fifth has nothing left.
  long left = CONTEXT_MIDI_MAX_TOTAL_NOTES;
  // The per-file cap and what is left of the total are combined with std::min, which needs both to
  // be of one type, hence the long. The total runs 2048, 1536, 1024, 512, 0.
  for (int clip = 0; clip < 4; ++clip)
    left -= notes_of(
        trim_context_payload_notes(payload_of(600), std::min(CONTEXT_MIDI_MAX_NOTES_PER_FILE, left)));
  EXPECT_EQ(left, 0);
}

TEST(Conversation, CapsByTurnsAndCharactersFromTheNewest) {
  Conversation seven;
  for (int i = 1; i <= 7; ++i)
    seven.push_back({i % 2 ? "user" : "assistant", " turn " + std::to_string(i) + " "});
  // Seven turns are one too many, so turn 1 goes and the result starts with an assistant turn.
  // Order stays oldest to newest, and the padding around each text is trimmed.
  const Conversation capped = cap_conversation_context(seven);
  ASSERT_EQ(capped.size(), 6u);
  EXPECT_EQ(capped.front(), (ConversationTurn{"assistant", "turn 2"}));
  EXPECT_EQ(capped.back(), (ConversationTurn{"user", "turn 7"}));

  Conversation long_newest = seven;
  long_newest.back().text = std::string(7000, 'x');
  // The newest turn alone is over 6000 characters, and the walk starts there, so the short older
  // turns are not used in its place.
  EXPECT_TRUE(cap_conversation_context(long_newest).empty());

  // Skipped turns still use up places among the six; an older turn that does
  // not fit ends the walk.
  const Conversation mixed = {{"user", std::string(5000, 'a')},
                              {"system", "ignored"},
                              {"user", "   "},
                              {"assistant", std::string(1500, 'b')},
                              {"user", "newest"}};
  // From the newest back: 6 characters, then 1500 for a total of 1506. The blank and system turns
  // are passed over, and 5000 more would make 6506, so the walk stops.
  const Conversation kept = cap_conversation_context(mixed);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].role, "assistant");
  EXPECT_EQ(kept[1].text, "newest");
  // Characters, not bytes: 3000 two-byte characters and 3000 ASCII ones fill
  // the 6000 exactly.
  std::string accented;
  // These two bytes are one character in UTF-8. Counting bytes would give 6000 for this text alone
  // and 9000 with the second turn.
  for (int i = 0; i < 3000; ++i)
    accented += "\xc3\xa9";
  EXPECT_EQ(cap_conversation_context({{"user", accented}, {"assistant", std::string(3000, 'z')}}).size(), 2u);
  // One character more makes 6001. The newer turn is kept and the older accented one is dropped.
  EXPECT_EQ(cap_conversation_context({{"user", accented}, {"assistant", std::string(3001, 'z')}}).size(), 1u);
}

TEST(Conversation, RendersTheClassifierPrefix) {
  EXPECT_EQ(format_context_for_classifier({{"user", "only one"}}), "");
  const Conversation turns = {{"user", "first"}, {"assistant", "answer"}, {"user", " add drums "}};
  // Of three turns the last two are shown, and a single turn gives no prefix at all. The text
  // stops right after the "[Current user]: " label, so the new message can follow directly.
  EXPECT_EQ(format_context_for_classifier(turns),
            "[Prior assistant]: answer\n[Prior user]: add drums\n\n[Current user]: ");
}

TEST(PromptBlocks, PendingQuestionEditHistoryAndProjectLine) {
  EXPECT_EQ(format_pending_question_block(std::nullopt), "");
  // A blank question suppresses the block even though it has an option to offer.
  EXPECT_EQ(format_pending_question_block(PendingQuestion{"  ", {"A"}}), "");
  // Options are trimmed and blank ones removed before joining. If none remain, as in the next
  // case, the wording falls back to a free-text answer without empty brackets.
  EXPECT_EQ(format_pending_question_block(PendingQuestion{"Which track?", {" A ", "", "B"}}),
            "The assistant is awaiting the user's reply to this question: \"Which track?\". Expected: one of "
            "[A; B] or a free-text answer.\n\n");
  EXPECT_EQ(
      format_pending_question_block(PendingQuestion{"Name it?", {" "}}),
      "The assistant is awaiting the user's reply to this question: \"Name it?\". Expected: a free-text "
      "answer.\n\n");

  EXPECT_EQ(format_edit_log_block({}), "");
  // The five newest entries are kept and numbered afresh, so e3 becomes [1].
  EXPECT_EQ(format_edit_log_block({"e1", "e2", "e3", "e4", "e5", "e6", "e7"}),
            "\n\nEdit history for this clip:\n[1] e3\n[2] e4\n[3] e5\n[4] e6\n[5] e7");

  EXPECT_EQ(format_project_context_appendix(Json::parse(R"({"tracks":["Bass"]})")),
            "Project context: the user's project has 1 track: \"Bass\". Use this for questions about the "
            "project's tracks.");
  // The count is taken after blank names are removed: four entries give "2 tracks". One remaining
  // name would switch to the singular "track".
  EXPECT_EQ(format_project_context_appendix(Json::parse(R"({"tracks":[" Drums ", "", "  ", "Keys"]})")),
            "Project context: the user's project has 2 tracks: \"Drums\", \"Keys\". Use this for questions "
            "about the project's tracks.");
  Json many = {{"tracks", Json::array()}};
  for (int i = 1; i <= 60; ++i)
    many["tracks"].push_back("T" + std::to_string(i));
  const std::string line = format_project_context_appendix(many);
  EXPECT_NE(line.find("has 50 tracks"), std::string::npos);
  // The full stop after T50 shows that the list ends there, so the cap of 50 applies to the names
  // as well as to the count.
  EXPECT_NE(line.find("\"T50\"."), std::string::npos);
  EXPECT_EQ(line.find("T51"), std::string::npos);
  for (const char* text : {"null", "{}", R"({"tracks":"Bass"})", R"({"tracks":[" "]})"})
    EXPECT_EQ(format_project_context_appendix(Json::parse(text)), "") << text;
}

TEST(PromptBlocks, ExtraClipNotesAndAppendices) {
  // The one note lasts 720 ticks at 480 per beat, which is where the 1.5 beats in the summary and
  // in the tuple form come from.
  const Json payload = Json::parse(
      R"({"type":1,"ticks_per_beat":480,"beats_per_bar":4,"tracks":[{"name":"Bass","notes":[{"pitch":36,"name":"C1","start":0,"bar":1,"duration":720,"velocity":100}]}]})");
  const std::vector<ContextEntry> entries = {
      {"bass.mid", midi::payload_from_json(payload, midi::PitchNaming::logic)}};
  EXPECT_EQ(format_context_classifier_notes({}), "");
  EXPECT_EQ(format_context_classifier_notes(entries),
            "\n\nThe user attached additional MIDI clip(s) from the **same piece** as the target clip (same "
            "song/session, not unrelated reference material). Classify intent considering the whole piece "
            "across clips when relevant:\n- bass.mid: 1 notes, 1 tracks, ~1.5 beats");

  // The entry must serialize back to the very JSON it was read from, with key order, note name and
  // bar number intact.
  EXPECT_EQ(format_semantic_reference_appendix(entries),
            "\n\n---\n### Same-piece clip: bass.mid\n" + core::compact_json(payload));

  const std::string objects = format_context_reference_json_appendix(entries, /*strip_bar_field=*/true);
  // rfind with position 0 can match just at the start, so this is a prefix test; the tail is
  // compared separately, leaving the instructions in between free to change.
  EXPECT_EQ(objects.rfind("\n\n---\nAdditional MIDI clips from the **same piece**", 0), 0u);
  const std::string tail =
      "clip.\n\n### Same-piece clip: bass.mid\n"
      R"({"type":1,"ticks_per_beat":480,"beats_per_bar":4,"tracks":[{"name":"Bass","notes":[{"pitch":36,"name":"C1","start":0,"duration":720,"velocity":100}]}]})";
  EXPECT_EQ(objects.substr(objects.size() - tail.size()), tail);
  EXPECT_NE(format_context_reference_json_appendix(entries).find(R"("bar":1)"), std::string::npos);
  const std::string tuples = format_context_reference_json_appendix(entries, false, NoteFormat::named_tuples);
  // A tuple holds pitch, name, start, duration and velocity, with times in beats. It has no place
  // for the bar number, even though stripping is off here.
  EXPECT_NE(tuples.find(R"("notes":[[36,"C1",0,1.5,100]])"), std::string::npos);
}

TEST(TargetClipLimit, PassesAtTheLimitAndRaisesOneCharacterOver) {
  // Builds a payload whose JSON is exactly chars long: measure it with an empty name, then pad the
  // name with letters that need no escaping, one character each. chars must not be below the base
  // size, since the subtraction is unsigned.
  const auto clip_of_size = [](std::size_t chars) {
    midi::MidiPayload payload = payload_of(0, "");
    const std::size_t base = midi::payload_json_text(payload).size();
    payload.tracks[0].name = std::string(chars - base, 'n');
    return payload;
  };
  EXPECT_NO_THROW(ensure_target_midi_payload_within_input_budget(clip_of_size(28000)));
  try {
    ensure_target_midi_payload_within_input_budget(clip_of_size(28001));
    FAIL() << "an over-large clip passed";
  } catch (const llm::LlmInputLimitError& error) {
    // The message reports the measured size, 28001, so this also checks that the clip builder hit
    // its mark.
    EXPECT_EQ(std::string(error.what()),
              "Token limit exceeded: selected MIDI clip is too large to send safely (28001 JSON chars; limit "
              "28000). Use a shorter clip or fewer notes before asking Orvane to analyze or edit it.");
  }
  // Measured after loop compression: a long loop of one repeated bar fits.
  midi::MidiPayload loop = payload_of(0);
  for (int bar = 0; bar < 200; ++bar)
    for (int beat = 0; beat < 4; ++beat)
      loop.tracks[0].notes.push_back({60 + beat, bar * 1920 + beat * 480, 240, 90, 0});
  // Guards the next check: unless the 800 notes are too long as plain JSON, passing the limit
  // would say nothing about compression.
  ASSERT_GT(midi::payload_json_text(loop).size(), 28000u);
  EXPECT_NO_THROW(ensure_target_midi_payload_within_input_budget(loop));
}

TEST(NoteFormatText, ParsedAsSettingsAreAndNamedBack) {
  // Case and surrounding whitespace are ignored, but the word must match in full: "object" and
  // "tuples" are refused, not taken as short forms.
  const std::pair<const char*, std::optional<NoteFormat>> rows[] = {
      {"named_tuples", NoteFormat::named_tuples},
      {"objects", NoteFormat::objects},
      {"  OBJECTS\t", NoteFormat::objects},
      {"Named_Tuples", NoteFormat::named_tuples},
      {"", std::nullopt},
      {"object", std::nullopt},
      {"tuples", std::nullopt},
  };
  for (const auto& [text, format] : rows) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_note_format(text), format);
    if (format) {
      // Whatever spelling was accepted, the name given back must parse to the same format.
      EXPECT_EQ(parse_note_format(note_format_name(*format)), format);
    }
  }
}

TEST(LogicLines, TruncationSeparatorAndAgents) {
  EXPECT_EQ(truncate_for_logic_log("  add\n\tdrums   now "), "add drums now");
  // The ellipsis comes on top of the limit: 121 letters become 120 plus one character, while
  // exactly 120 are left alone.
  EXPECT_EQ(truncate_for_logic_log(std::string(121, 'a')), std::string(120, 'a') + "\u2026");
  EXPECT_EQ(truncate_for_logic_log(std::string(120, 'a')), std::string(120, 'a'));
  // The limit counts characters, so the cut falls after three accented letters, six bytes in, and
  // does not split one.
  EXPECT_EQ(truncate_for_logic_log("\u00e9\u00e9\u00e9\u00e9", 3), "\u00e9\u00e9\u00e9\u2026");
  EXPECT_EQ(logic_log_separator_line(), "[logic] " + std::string(72, '='));
  const std::pair<Intent, const char*> agents[] = {
      {Intent::question, "semantic agent"},           {Intent::edit, "midi editor"},
      {Intent::both, "semantic agent + midi editor"}, {Intent::operation, "operator agent"},
      {Intent::reply, "operator agent (resume)"},     {Intent::out_of_scope, "out_of_scope"}};
  for (const auto& [intent, label] : agents)
    EXPECT_EQ(logic_spawn_agents_for_intent(intent), label);
}

}  // namespace
}  // namespace pipeline
