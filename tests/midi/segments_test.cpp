/*
 * Tests loop compression in both directions: equal bars of a flat note list are folded into
 * segments, which may nest, and expansion writes the notes out again. Many cases build their notes
 * from a string of letters with bars_of and read the result as a short text from shape_of, so a
 * row shows bars and structure side by side. The others use literal JSON to fix the limits on
 * expansion, the summary of a payload's segments and the bar length taken from a payload.
 */
#include "midi/segments.hpp"

#include <gtest/gtest.h>

#include "midi/payload.hpp"

namespace midi {
namespace {

// Ticks in a bar of four beats at 480 ticks each.
constexpr std::int64_t BAR = 1920;

// Notes of one bar per letter: equal letters are equal bars; '.' is empty.
core::Json bars_of(std::string_view letters, int velocity = 100) {
  core::Json notes = core::Json::array();
  for (std::size_t i = 0; i < letters.size(); ++i) {
    if (letters[i] == '.') continue;
    const int pitch = 60 + (letters[i] - 'A');
    // Two notes a beat apart, four semitones from each other. 'B' as the second letter gives pitch
    // 61 at tick 1920 and 65 at 2400, both with bar 2, because bars count from 1.
    for (int k = 0; k < 2; ++k) {
      core::Json n = core::Json::object();
      n["pitch"] = pitch + k * 4;
      n["start"] = static_cast<std::int64_t>(i) * BAR + k * 480;
      n["bar"] = static_cast<std::int64_t>(i) + 1;
      n["duration"] = 240;
      n["velocity"] = velocity;
      notes.push_back(n);
    }
  }
  return notes;
}

// Writes a segment list as "{start,unit,repeats[nested...]}".
std::string shape_of(const core::Json& segments) {
  std::string out;
  for (const auto& s : segments) {
    out += "{" + std::to_string(s["start_bar"].get<int>()) + "," + std::to_string(s["unit_bars"].get<int>()) +
           "," + std::to_string(s["repeats"].get<int>());
    // Nested segments are printed before the closing brace: "{1,3,2{1,1,2}{3,1,1}}" is a three-bar
    // unit played twice, made of one bar played twice and then a single bar.
    if (s.contains("segments")) out += shape_of(s["segments"]);
    out += "}";
  }
  return out;
}

TEST(LoopCompression, FindsRepeatsAndNestsThem) {
  struct Row {
    std::string bars;
    std::string shape;
  };
  // Neighbouring bars without a repeat share one segment played once, as in ABCD. An empty bar
  // still takes up its place, so A.A is a literal unit of three bars and not two plays of A.
  const std::vector<Row> rows = {
      {"AAAA", "{1,1,4}"},
      {"AABAAB", "{1,3,2{1,1,2}{3,1,1}}"},
      {"AABBAABB", "{1,4,2{1,1,2}{3,1,2}}"},
      {"ABABABC", "{1,2,3}{7,1,1}"},
      {"ABCD", "{1,4,1}"},
      {"AAAAAAAAA", "{1,1,9}"},
      {"A.A", "{1,3,1}"},
      {"CABAB", "{1,1,1}{2,2,2}"},
      {"", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.bars);
    EXPECT_EQ(shape_of(compress_track_notes(bars_of(row.bars), BAR)), row.shape);
  }
}

TEST(LoopCompression, KeepsTheNotesOfTheFirstOccurrenceRelativeToTheUnit) {
  const core::Json segments = compress_track_notes(bars_of("CABAB"), BAR);
  // segments[1] is the unit AB, first heard in bars 2 and 3. Its notes are rebased to the unit, so
  // the A note at tick 1920 in bar 2 becomes start 0 in bar 1.
  const core::Json& unit = segments[1]["notes"];
  ASSERT_EQ(unit.size(), 4u);
  EXPECT_EQ(unit[0]["start"], 0);
  EXPECT_EQ(unit[0]["bar"], 1);
  EXPECT_EQ(unit[2]["start"], BAR);
  EXPECT_EQ(unit[2]["bar"], 2);
  EXPECT_EQ(unit[2]["pitch"], 61);
}

TEST(LoopCompression, IgnoresVelocityAndRestoresTheFirstBarsVelocities) {
  core::Json notes = bars_of("AA");
  // Notes 2 and 3 make up the second bar, which now differs from the first in velocity alone. The
  // bars still fold, so the 30s are lost and expansion gives 100 throughout.
  notes[2]["velocity"] = 30;
  notes[3]["velocity"] = 30;
  const core::Json segments = compress_track_notes(notes, BAR);
  EXPECT_EQ(shape_of(segments), "{1,1,2}");
  const core::Json expanded = expand_segments(segments, BAR);
  ASSERT_EQ(expanded.size(), 4u);
  for (const auto& n : expanded)
    EXPECT_EQ(n["velocity"], 100);
}

TEST(LoopCompression, LeavesUnreadableNotesOutAndNonRepeatingTracksAlone) {
  core::Json notes = bars_of("AA");
  notes.push_back(core::Json::parse(R"({"pitch":1,"start":-5})"));
  notes.push_back(core::Json::parse(R"({"pitch":1,"start":true})"));
  notes.push_back(core::Json::parse(R"({"pitch":1})"));
  // Both A bars share signature 0. The notes with a negative, boolean or absent start neither
  // change a signature nor add a bar.
  EXPECT_EQ(bar_signatures(notes, BAR), (std::vector<int>{0, 0}));
  const core::Json payload = core::Json::parse(R"({"tracks":[{"name":"x","notes":[]},7]})");
  EXPECT_EQ(compress_payload(payload, BAR), payload);
  core::Json literal = core::Json::object();
  literal["tracks"] = core::Json::array({core::Json{{"name", "lead"}, {"notes", bars_of("ABCD")}}});
  // Without a repeat the track keeps its "notes" list, although compress_track_notes would
  // describe the same bars as one segment played once.
  EXPECT_EQ(compress_payload(literal, BAR), literal);
  // A bar length of zero leaves the payload as it was.
  EXPECT_EQ(compress_payload(literal, 0), literal);
}

TEST(LoopCompression, CompressesAndExpandsAPayloadBackToTheSameNotes) {
  core::Json payload = core::Json::object();
  payload["ticks_per_beat"] = 480;
  payload["tracks"] = core::Json::array({core::Json{{"name", "riff"}, {"notes", bars_of("AABAABAACAAB")}}});
  const core::Json compressed = compress_payload(payload, BAR);
  ASSERT_TRUE(compressed["tracks"][0].contains("segments"));
  EXPECT_FALSE(compressed["tracks"][0].contains("notes"));
  EXPECT_EQ(compressed["tracks"][0].begin().key(), "name");
  const core::Json expanded = expand_payload(compressed, BAR);
  // The round trip is exact here because bars_of gives all notes the same velocity; differing
  // velocities in repeated bars would not come back.
  EXPECT_EQ(expanded["tracks"][0]["notes"], payload["tracks"][0]["notes"]);
  EXPECT_EQ(expand_payload(payload, BAR), payload);
}

TEST(LoopExpansion, PlacesRepetitionsAndEnforcesItsLimits) {
  const core::Json notes = expand_segments(
      core::Json::parse(R"([{"start_bar":3,"unit_bars":2,"repeats":2,"notes":[{"pitch":60,"start":0},)"
                        R"({"pitch":62,"start":1920,"bar":2}]}])"),
      BAR);
  std::vector<std::int64_t> starts;
  for (const auto& n : notes)
    starts.push_back(n["start"].get<std::int64_t>());
  // Bar 3 begins at 2 * 1920 = 3840, and the second repetition comes two bars, or 3840 ticks,
  // later. A note in bar 2 of the unit lands in bar 3 + 2 - 1 = 4.
  EXPECT_EQ(starts, (std::vector<std::int64_t>{3840, 5760, 7680, 9600}));
  EXPECT_EQ(notes[1]["bar"], 4);

  struct Row {
    std::string segments;
    std::string error;  // empty: accepted
  };
  // The innermost list plus six wrappers makes seven levels, one too many; five wrappers make six,
  // the deepest accepted.
  std::string deep = R"([{"unit_bars":1,"repeats":1,"notes":[{"start":0}]}])";
  for (int i = 0; i < 6; ++i)
    deep = R"([{"unit_bars":1,"repeats":1,"segments":)" + deep + "}]";
  std::string deepest_allowed = R"([{"unit_bars":1,"repeats":1,"notes":[{"start":0}]}])";
  for (int i = 0; i < 5; ++i)
    deepest_allowed = R"([{"unit_bars":1,"repeats":1,"segments":)" + deepest_allowed + "}]";
  // The bar limit is inclusive and applies even to empty units: 8 * 33 = 264 is refused, 8 * 32 =
  // 256 passes. A repeats value of 2.0 or true raises no error.
  const std::vector<Row> rows = {
      {R"([{"unit_bars":8,"repeats":33,"notes":[]}])",
       "segment expansion exceeds 256 bars (unit_bars=8 repeats=33)"},
      {R"([{"unit_bars":8,"repeats":32,"notes":[]}])", ""},
      {R"([{"unit_bars":1,"repeats":200,"notes":[)" + std::string(R"({"start":0},)") +
           R"({"start":1}]},)"
           R"({"start_bar":201,"unit_bars":1,"repeats":50,"segments":[{"unit_bars":1,"repeats":1,"notes":[)"
           R"({"start":0},{"start":2}]}]}])",
       ""},
      {deep, "segment expansion exceeded the maximum nesting depth"},
      {deepest_allowed, ""},
      {R"([{"unit_bars":1,"repeats":2.0,"notes":[{"start":0}]},{"unit_bars":1,"repeats":true,"notes":[{"start":0}]}])",
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.segments.substr(0, 80));
    try {
      expand_segments(core::Json::parse(row.segments), BAR);
      // Reached only when nothing was thrown, so a row that names an error fails here if its
      // segments are accepted.
      EXPECT_EQ(row.error, "");
    } catch (const PayloadError& exc) {
      EXPECT_EQ(std::string(exc.what()), row.error);
    }
  }
  // The segment with repeats 2.0 is dropped quietly: it yields no notes, not two.
  EXPECT_TRUE(
      expand_segments(core::Json::parse(R"([{"unit_bars":1,"repeats":2.0,"notes":[{"start":0}]}])"), BAR)
          .empty());
}

TEST(LoopExpansion, StopsAtTwentyThousandNotes) {
  core::Json unit = core::Json::array();
  for (int i = 0; i < 100; ++i)
    unit.push_back(core::Json{{"pitch", 60}, {"start", i}});
  core::Json segments = core::Json::array();
  segments.push_back(core::Json{{"unit_bars", 1}, {"repeats", 200}, {"notes", unit}});
  // 100 notes * 200 repeats = 20000, exactly the limit and still accepted. The segment added next
  // brings one more note and must be refused.
  EXPECT_EQ(expand_segments(segments, BAR).size(), 20000u);
  segments.push_back(core::Json{{"start_bar", 201}, {"unit_bars", 1}, {"repeats", 1}, {"notes", {unit[0]}}});
  try {
    expand_segments(segments, BAR);
    ADD_FAILURE() << "expanded";
  } catch (const PayloadError& exc) {
    EXPECT_EQ(std::string(exc.what()), "segment expansion exceeds 20000 notes");
  }
}

TEST(LoopExpansion, NeverWalksRepetitionsOfEmptyMaterial) {
  // 256^6 repetitions of nothing: must return at once, not hang.
  std::string nested = R"([{"unit_bars":1,"repeats":256,"notes":[]}])";
  // Five wrappers around the innermost list stay within the depth limit, and 1 * 256 bars within
  // the bar limit, so neither error can end the expansion early.
  for (int i = 0; i < 5; ++i)
    nested = R"([{"unit_bars":1,"repeats":256,"segments":)" + nested + "}]";
  EXPECT_TRUE(expand_segments(core::Json::parse(nested), BAR).empty());
  EXPECT_TRUE(expand_segments(core::Json::parse(nested), 0).empty());
}

TEST(OutputStructure, DescribesTheFirstTrackWithValidSegments) {
  const core::Json payload = core::Json::parse(
      R"({"tracks":[{"segments":[]},{"segments":[{"start_bar":true,"unit_bars":1,"repeats":1}]},)"
      R"({"segments":[{"start_bar":1,"unit_bars":2,"repeats":3},{"start_bar":7,"unit_bars":1,"repeats":1,)"
      R"("segments":[]}]}]})");
  // The first track has no segments and the second a boolean start_bar, so the third is described.
  // Its first segment covers bars 1 to 6 (2 * 3) and the second bar 7, hence 7 in total. The empty
  // nested list is left out.
  EXPECT_EQ(core::compact_json(*describe_output_structure(payload)),
            R"({"total_bars":7,"segments":[{"start_bar":1,"unit_bars":2,"repeats":3},)"
            R"({"start_bar":7,"unit_bars":1,"repeats":1}]})");
  EXPECT_FALSE(describe_output_structure(core::Json::parse(R"({"tracks":[{"notes":[]}]})")).has_value());
}

TEST(LoopCompression, SendsAnOverlongClipAsOneLiteralRun) {
  // 19201920 / 1920 = 10001 whole bars, so the second note falls in bar 10002, and the run is that
  // long. The stray "x" is dropped.
  const core::Json notes = core::Json::parse(R"([{"pitch":60,"start":0},{"pitch":61,"start":19201920},"x"])");
  EXPECT_EQ(core::compact_json(compress_track_notes(notes, BAR)),
            R"([{"start_bar":1,"unit_bars":10002,"repeats":1,"notes":[{"pitch":60,"start":0},)"
            R"({"pitch":61,"start":19201920}]}])");
}

TEST(LoopCompression, UsesTheBarLengthOfThePayload) {
  EXPECT_EQ(payload_bar_ticks(core::Json::parse(R"({"ticks_per_beat":96,"beats_per_bar":3})")), 288);
  // Zero or null beats count as four and a missing resolution as 480, giving 1920.
  EXPECT_EQ(payload_bar_ticks(core::Json::parse(R"({"beats_per_bar":0})")), 1920);
  EXPECT_EQ(payload_bar_ticks(core::Json::parse(R"({"beats_per_bar":null})")), 1920);
}

}  // namespace
}  // namespace midi
