// Replayed results: the files they write and the objects they return, the
// entries built from real results, and the check that keeps an entry whose
// MIDI does not read back from being replayed.
#include "demo/replay_results.hpp"

#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "core/output_names.hpp"
#include "demo/entry_builders.hpp"
#include "midi/payload.hpp"
#include "support/log_capture.hpp"
#include "support/store_fixture.hpp"

namespace demo {
namespace {

namespace fs = std::filesystem;
using core::Json;
using demo_testing::CLIP;
using demo_testing::entry_json;
using demo_testing::read;
using testing_support::captured_log;

using DemoReplayResults = demo_testing::DemoCacheStore;

// Builds cache entries, either from Json or from finished results, replays them through the
// prepare functions and checks both the returned Json and the bytes on disk. The fixture points
// the data directory into a scratch directory, so expected paths are made from midi_dir().
// Undecodable MIDI shows up in three ways: a process result logs it and omits output_path, a
// transcription result throws, and unreadable_midi returns a text that says which part is at
// fault. The last test needs no fixture because it only inspects entries.
TEST_F(DemoReplayResults, ReplayedProcessResultWritesTheEditAndItsTracks) {
  const Json track = {{"track_name", "Bass"}, {"role", "bass"}, {"brief", "Roots."}};
  Json bass = track, drums = track, silent = track, sneaky = track;
  bass["midi_output_b64"] = core::base64_encode("bass bytes");
  drums["role"] = "drums";
  drums["midi_output_b64"] = core::base64_encode("drum bytes");
  sneaky["role"] = "../../escape";
  sneaky["midi_output_b64"] = core::base64_encode("x");
  const CacheEntry entry =
      CacheEntry::from_json(entry_json("make a band", {{"intent", "edit"},
                                                       {"midi_output_b64", core::base64_encode("edit bytes")},
                                                       {"track_creations", {bass, drums, silent, sneaky}},
                                                       {"track_creation_request", {{"name", "Pad"}}}}));
  fs::create_directories(midi_dir());
  std::ofstream(midi_dir() / "riff_edit3.mid") << "old";
  // The input already ends in _edit2, so the replay counts on to riff_edit3 instead of appending a
  // second suffix. The file put there beforehand does not push the number further.
  const Json result = prepare_result(entry, "/clips/riff_edit2.mid");
  EXPECT_EQ(read(midi_dir() / "riff_edit3.mid"), "edit bytes");  // overwritten
  EXPECT_EQ(read(midi_dir() / "riff_edit3_new1_bass.mid"), "bass bytes");
  EXPECT_EQ(read(midi_dir() / "riff_edit3_new2_drums.mid"), "drum bytes");
  // The slashes of the role become underscores, so "../../escape" stays a plain file name inside
  // the MIDI directory. The number is the track's place in the entry: the silent third track
  // writes no file but still uses up 3, which makes this one new4.
  EXPECT_EQ(read(midi_dir() / "riff_edit3_new4_.._.._escape.mid"), "x");
  // A returned request carries the path of the written file in place of the Base64 text, so the
  // expected value starts from the bare track.
  Json expected_bass = track;
  expected_bass["output_path"] = (midi_dir() / "riff_edit3_new1_bass.mid").string();
  EXPECT_EQ(result["track_creation_requests"].size(), 3u);
  EXPECT_EQ(result["track_creation_requests"][0], expected_bass);
  // Comparing the whole dump also catches extra fields: the entry's assistant_text is null and
  // must not appear in the result.
  EXPECT_EQ(result.dump(), Json({{"input_path", "/clips/riff_edit2.mid"},
                                 {"intent", "edit"},
                                 {"provider", "cache"},
                                 {"edit_summary", "summary of make a band"},
                                 {"track_creation_request", {{"name", "Pad"}}},
                                 {"track_creation_requests", result["track_creation_requests"]},
                                 {"output_path", (midi_dir() / "riff_edit3.mid").string()}})
                               .dump());

  // Undecodable MIDI: the result goes out without the path.
  CacheEntry broken = entry;
  broken.midi_output_b64 = "not base64!";
  // Without tracks, the main MIDI is the only thing left that can fail.
  broken.track_creations = nullptr;
  const std::string log =
      captured_log([&] { EXPECT_FALSE(prepare_result(broken, "/clips/x.mid").contains("output_path")); });
  EXPECT_NE(log.find("demo cache: failed to write MIDI output: "), std::string::npos);
}

TEST_F(DemoReplayResults, AReplayNeverTakesTheNameOfAnEditRunningMeanwhile) {
  const CacheEntry entry = CacheEntry::from_json(
      entry_json("make it rise", {{"intent", "edit"}, {"midi_output_b64", core::base64_encode("replayed")}}));
  fs::create_directories(midi_dir());
  core::OutputJob running;  // an edit of the same clip, writing riff_edit1.mid
  // The claim is taken before the file exists, as a running edit would do it. It is the claim that
  // moves the replay on to riff_edit2, since a file alone, as in the test above, is overwritten.
  EXPECT_EQ(midi::claim_ai_edit_output_stem(running, midi_dir(), "riff"), "riff_edit1");
  std::ofstream(midi_dir() / "riff_edit1.mid") << "the running edit's";
  const Json result = prepare_result(entry, "/clips/riff.mid");
  EXPECT_EQ(result["output_path"], (midi_dir() / "riff_edit2.mid").string());
  EXPECT_EQ(read(midi_dir() / "riff_edit1.mid"), "the running edit's");
  EXPECT_EQ(read(midi_dir() / "riff_edit2.mid"), "replayed");
}

TEST_F(DemoReplayResults, BuildsCollabAndTranscriptionEntriesAndResults) {
  const fs::path draft = dir_.write("out/draft.mid", "draft bytes");
  const CacheEntry collab_entry = build_collab_entry(
      " Darker  please",
      {.apply_draft = true, .output_path = draft.string(), .assistant_text = "Here you go."});
  // The key is the text trimmed, lowercased and with runs of spaces made one, behind the
  // "collab::" prefix, so small differences in typing still meet the same entry.
  EXPECT_EQ(collab_entry.prompt_key, "collab::darker please");
  EXPECT_EQ(collab_entry.extra, Json({{"apply_draft", true}}));
  EXPECT_EQ(prepare_collab_result(collab_entry, "/clips/Lead.mid").dump(),
            Json({{"intent", "collab"},
                  {"provider", "cache"},
                  {"assistant_text", "Here you go."},
                  {"apply_draft", true},
                  {"output_path", (midi_dir() / "Lead_replay.mid").string()}})
                .dump());
  // The entry holds the draft's bytes, not its path; the replay writes them to a new file named
  // after the clip it is given.
  EXPECT_EQ(read(midi_dir() / "Lead_replay.mid"), "draft bytes");

  // An output file that cannot be read gives no entry at all, rather than one without MIDI.
  EXPECT_FALSE(build_transcribe_entry({.input_path = "/a.wav", .output_path = "/missing.mid"}));
  const auto transcription = build_transcribe_entry(
      {.input_path = "/a.wav", .output_path = draft.string(), .note_count = 8, .engine = Json("x")});
  ASSERT_TRUE(transcription);
  EXPECT_EQ(transcription->prompt_key, TRANSCRIBE_SENTINEL_KEY);
  const Json result = prepare_transcribe_result(*transcription);
  const std::string name = fs::path(result["output_path"].get<std::string>()).filename().string();
  EXPECT_EQ(name.rfind("sung_melody_replay_", 0), 0u);
  // The name ends in six characters that change with the time of day, so only the prefix and the
  // length are checked: 19 + 6 + 4 = 29 characters.
  EXPECT_EQ(name.size(), std::string("sung_melody_replay_HHMMSS.mid").size());
  EXPECT_EQ(read(result["output_path"].get<std::string>()), "draft bytes");
  Json shape = result;
  // The path differs from run to run and was checked above; the remaining fields can be compared
  // exactly.
  shape.erase("output_path");
  EXPECT_EQ(
      shape.dump(),
      Json({{"input_path", "/a.wav"}, {"note_count", 8}, {"engine", "x"}, {"provider", "cache"}}).dump());
  CacheEntry broken = *transcription;
  broken.midi_output_b64 = "%%%";
  try {
    prepare_transcribe_result(broken);
    // Reached only when nothing was thrown; without it the test would pass silently in that case.
    ADD_FAILURE() << "undecodable MIDI was written";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "cached MIDI is not valid Base64");
  }
}

TEST(DemoReplayCheck, FindsTheFirstFileThatWouldNotReadBackAsMidi) {
  const std::string clip = core::base64_encode(read(CLIP));
  const std::string text = core::base64_encode("not a MIDI file at all");
  // A standard MIDI header chunk takes 14 bytes, so 20 bytes keep it whole and stop inside the
  // 8-byte head of the next chunk. That gives "truncated" rather than "not_a_midi_file".
  const std::string header_only = core::base64_encode(read(CLIP).substr(0, 20));
  const Json no_midi_track = {{"role", "bass"}};
  struct Case {
    const char* name;
    Json midi;
    Json tracks;
    // Empty means the entry reads back; otherwise the fault must begin with this text, and
    // whatever follows it is left open. Tracks are counted from 1 in it.
    std::optional<std::string> expected_start;
  } cases[] = {
      {"a real clip", clip, nullptr, std::nullopt},
      {"no MIDI at all", nullptr, nullptr, std::nullopt},
      {"a track without MIDI is not written", clip, {no_midi_track}, std::nullopt},
      {"not Base64", "%%%", nullptr, "midi_output_b64: not valid Base64"},
      {"text bytes", text, nullptr, "midi_output_b64: not_a_midi_file: "},
      {"cut short", header_only, nullptr, "midi_output_b64: truncated: "},
      {"empty text", "", nullptr, "midi_output_b64: "},
      {"a broken second track",
       clip,
       {{{"role", "a"}, {"midi_output_b64", clip}}, {{"role", "b"}, {"midi_output_b64", text}}},
       "track 2: not_a_midi_file: "},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const CacheEntry entry = CacheEntry::from_json(
        entry_json("x", {{"midi_output_b64", row.midi}, {"track_creations", row.tracks}}));
    const auto fault = unreadable_midi(entry);
    if (!row.expected_start) {
      EXPECT_EQ(fault, std::nullopt);
    } else {
      // Stops the test here, because the next line dereferences the optional.
      ASSERT_TRUE(fault);
      EXPECT_EQ(fault->rfind(*row.expected_start, 0), 0u) << *fault;
    }
  }
}

}  // namespace
}  // namespace demo
