/*
 * Holds the typed MidiPayload to the JSON value built from it: its text, its loop-compressed and
 * named-tuple renderings, its summary and the MIDI file written from it must equal what the JSON
 * functions give. Clips come from fixture files, from payloads built by hand with payload_with and
 * track_of, and from JSON text in the shape a model answers. Fixture text is also compared with
 * stored lengths and digests, which catches a change that alters both writers alike. The typed
 * namespace turns a write into a comparable string, the file's bytes or the failure's message.
 */
#include "midi/payload_model.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <map>
#include <sstream>

#include <unistd.h>

#include "midi/loading.hpp"
#include "midi/note_format.hpp"
#include "midi/payload_summary.hpp"
#include "midi/segments.hpp"
#include "smf_bytes.hpp"
#include "support/log_capture.hpp"

namespace midi {
namespace {

using midi_test::testdata;

// Spells each digest byte as two lower-case digits, high half first, so 0x2F becomes 2f. SHA-256
// gives 32 bytes, hence 64 characters.
std::string sha256_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    constexpr char DIGITS[] = "0123456789abcdef";
    hex += DIGITS[digest[i] >> 4];
    hex += DIGITS[digest[i] & 0x0F];
  }
  return hex;
}

struct Digest {
  std::size_t bytes = 0;
  std::string sha256;
};

// "FILE NAMING" to the length and digest of the payload text that the
// JSON-tree writer produced for it before the typed model replaced it.
std::map<std::string, Digest> golden_digests() {
  std::ifstream in(testdata("payload_digests.txt"));
  std::map<std::string, Digest> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line.front() == '#') continue;
    std::istringstream fields(line);
    std::string file, naming;
    Digest digest;
    fields >> file >> naming >> digest.bytes >> digest.sha256;
    // The fixture test builds its keys in this same form. A repeated key replaces the earlier
    // entry and adds nothing to the map's size.
    out[file + " " + naming] = digest;
  }
  return out;
}

// Gives paths such as valid/x.mid, because the same string is passed to testdata and forms the
// first half of a digest key. The extension is compared exactly, so .MID is passed over.
std::vector<std::string> payload_fixtures() {
  std::vector<std::string> out;
  for (const char* folder : {"valid", "tolerated"})
    for (const auto& entry : std::filesystem::directory_iterator(testdata(folder)))
      if (entry.path().extension() == ".mid")
        out.push_back(std::string(folder) + "/" + entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(PayloadModel, WritesTodaysBytesForEveryFixture) {
  const std::map<std::string, Digest> golden = golden_digests();
  const std::vector<std::string> fixtures = payload_fixtures();
  // Each fixture is read under two namings, so 10 fixtures need 20 entries. With the contains
  // check below, equal counts mean that the digest file also holds no entry for a fixture that is
  // gone.
  ASSERT_EQ(golden.size(), fixtures.size() * 2) << "every fixture needs its two digests";
  for (const std::string& fixture : fixtures) {
    for (const auto& [naming, naming_name] :
         {std::pair{PitchNaming::ableton, "ableton"}, std::pair{PitchNaming::logic, "logic"}}) {
      const std::string key = fixture + " " + naming_name;
      SCOPED_TRACE(key);
      MidiPayload payload;
      testing_support::captured_log(
          [&] { payload = read_midi_payload(testdata(fixture), naming, ReadLimits{}); });
      const std::string text = payload_json_text(payload);
      // Against the JSON value first, so that a difference shows where it is.
      ASSERT_EQ(text, core::compact_json(to_json(payload)));
      ASSERT_TRUE(golden.contains(key));
      EXPECT_EQ(text.size(), golden.at(key).bytes);
      EXPECT_EQ(sha256_hex(text), golden.at(key).sha256);
    }
  }
}

// Builds a payload without reading a file. The defaults make a bar 480 * 4 = 1920 ticks, the grid
// of the hand-made loops below. timing and length_ticks are not set, so a test that expects them
// must add them.
MidiPayload payload_with(std::vector<PayloadTrack> tracks, std::optional<double> bpm = std::nullopt,
                         int ticks_per_beat = 480, int beats_per_bar = 4,
                         PitchNaming naming = PitchNaming::ableton, int type = 1) {
  MidiPayload payload;
  payload.type = type;
  payload.ticks_per_beat = ticks_per_beat;
  payload.beats_per_bar = beats_per_bar;
  payload.tracks = std::move(tracks);
  payload.bpm = bpm;
  payload.naming = naming;
  return payload;
}

// Notes are given as pitch, start, duration, velocity, channel, in that order, so {60, 0, 480,
// 100, 0} is pitch 60 from tick 0 for 480 ticks at velocity 100 on channel 0.
PayloadTrack track_of(std::string name, std::vector<Note> notes = {}) {
  return {std::move(name), std::move(notes), std::nullopt};
}

TEST(PayloadModel, WritesWhatTheJsonValueWritesForUnusualValues) {
  struct Row {
    std::string name;
    MidiPayload payload;
  };
  // Several rows sit on an edge. With 3 beats of 96 ticks a bar is 288 ticks, so start 287 is the
  // last tick of bar 1 and 288 the first of bar 2. A MIDI tempo is a 24-bit count of microseconds
  // per quarter note: the largest gives 60,000,000 / 16,777,215 = 3.576, or 3.6, and a count of 1
  // gives 60,000,000. In the row of widest numbers, beats times ticks no longer fits in 32 bits.
  const std::vector<Row> rows = {
      {"no tracks and no tempo", payload_with({}, std::nullopt, 480, 4, PitchNaming::ableton, 0)},
      {"a track without notes", payload_with({track_of("")}, 120.0)},
      {"Latin-1, quotes and control characters in a name",
       payload_with({track_of("Caf\xC3\xA9 \"A\"\\\x01\t\x7F", {{60, 0, 480, 100, 0}})})},
      {"a name beyond the basic plane", payload_with({track_of("\xF0\x9F\x8E\xB9")})},
      {"a name that is not UTF-8", payload_with({track_of("a\xFF")})},
      {"tempo with a decimal", payload_with({}, 133.3)},
      {"two empty tracks and the slowest tempo", payload_with({track_of("a"), track_of("b")}, 3.6)},
      {"fastest tempo", payload_with({}, 60'000'000.0)},
      {"SMPTE division: every note in bar 1",
       payload_with({track_of("t", {{60, 99999, 1, 1, 0}})}, std::nullopt, -7720)},
      {"bar length of 0", payload_with({track_of("t", {{60, 5000, 1, 1, 0}})}, std::nullopt, 480, 0)},
      {"3/4 bars at 96 ticks",
       payload_with({track_of("t", {{0, 287, 1, 1, 15}, {127, 288, 0, 127, 9}})}, std::nullopt, 96, 3)},
      {"logic naming", payload_with({track_of("t", {{0, 0, 1, 1, 0}, {61, 1, 1, 1, 1}})}, std::nullopt, 480,
                                    4, PitchNaming::logic)},
      {"widest numbers", payload_with({track_of("t", {{INT32_MIN, INT64_MIN, INT64_MAX, INT32_MIN, INT32_MIN},
                                                      {200, INT64_MAX, INT64_MIN, INT32_MAX, INT32_MAX}})},
                                      std::nullopt, INT32_MIN, INT32_MAX, PitchNaming::ableton, -1)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(payload_json_text(row.payload), core::compact_json(to_json(row.payload)));
  }
}

// Loop compression of the typed notes gives the segments (and the log line)
// that compressing the note objects gives, wherever the numbers stand.
TEST(PayloadModel, CompressesAsItsJsonValueCompressesForUnusualValues) {
  // Eight bars of 1920 ticks, each with pitches 60 to 63 a quarter apart. The channel is bar % 2,
  // so bar 0 equals bar 2 but not bar 1, and the shortest unit that repeats is two bars, four
  // times over.
  std::vector<Note> loop;
  for (int bar = 0; bar < 8; ++bar)
    for (int i = 0; i < 4; ++i)
      loop.push_back({60 + i, bar * 1920 + i * 480, 240, 90, bar % 2});
  // Bars of 2^52 ticks: from the third bar on, an odd start is beyond what
  // a double holds exactly, and the note objects' reading rounds it.
  std::vector<Note> far;
  // bar is 64 bits wide because the shift goes past 32. Bar 2 starts at 2^53 + 1, which a double
  // rounds to 2^53. The row using these notes has 2^26 beats of 2^26 ticks, so each note falls in
  // its own bar, one tick after the line.
  for (std::int64_t bar = 0; bar < 4; ++bar)
    far.push_back({64, (bar << 52) + 1, 10, 1, 0});
  struct Row {
    std::string name;
    MidiPayload payload;
  };
  const std::vector<Row> rows = {
      {"a loop of two bars, channels alternating", payload_with({track_of("Arp \"1\"", loop)}, 120.0)},
      {"a loop with notes before the clip and beyond any tick",
       [&] {
         // Works on a copy, so the rows below still get the loop without these notes. The largest
         // start is the last 64-bit tick, where adding the duration of 10 would no longer fit.
         std::vector<Note> notes = loop;
         notes.push_back({50, -5, 10, 1, 0});
         notes.push_back({51, INT64_MAX, 10, 1, 0});
         notes.push_back({52, 9'000'000'000'000'000'000, 10, 1, 0});
         return payload_with({track_of("t", notes), track_of("empty")});
       }()},
      {"starts past what a double holds exactly",
       payload_with({track_of("t", far)}, std::nullopt, 1 << 26, 1 << 26)},
      {"bar length of 0 beats", payload_with({track_of("t", loop)}, std::nullopt, 480, 0)},
      {"3/4 bars at 96 ticks", payload_with({track_of("t", loop)}, std::nullopt, 96, 3)},
      {"SMPTE division", payload_with({track_of("t", loop)}, std::nullopt, -7720)},
      {"nothing repeats", payload_with({track_of("t", {{60, 0, 1, 1, 0}, {61, 1920, 1, 1, 0}})})},
  };
  for (const Row& row : rows) {
    for (const PayloadRendering how :
         {PayloadRendering{.compressed = true}, PayloadRendering{.bar = false, .compressed = true},
          PayloadRendering{.compressed = true, .named_tuples = true}}) {
      SCOPED_TRACE(row.name + (how.bar ? "" : ", no bar") + (how.named_tuples ? ", named tuples" : ""));
      core::Json expected, typed;
      // The reference path, in the order the typed rendering must reproduce: keep or drop the bar
      // field, compress the note objects, then turn the result into named tuples. Its log text is
      // compared too.
      const std::string expected_log = testing_support::captured_log([&] {
        const core::Json json = to_json(row.payload, {.bar = how.bar});
        expected = compress_payload(json, payload_bar_ticks(json));
        if (how.named_tuples) expected = midi_payload_with_named_tuple_notes(expected, row.payload.naming);
      });
      const std::string typed_log = testing_support::captured_log([&] { typed = to_json(row.payload, how); });
      EXPECT_EQ(typed, expected);
      EXPECT_EQ(typed_log, expected_log);
    }
  }
}

// The text handed on in pieces joins to the whole text; the plain form of a
// large clip comes in pieces of about 64 KiB, never one piece of all of it.
TEST(PayloadModel, HandsOnItsTextInPiecesThatJoinToTheWholeText) {
  // 3000 notes in each of two tracks. A note takes more than 60 characters even without its bar,
  // so the text exceeds 6000 * 60 = 360,000 characters and needs at least six pieces of about 64
  // KiB.
  std::vector<Note> notes;
  for (int i = 0; i < 3000; ++i)
    notes.push_back({36 + i % 48, i * 120, 110, 20 + i % 100, i % 3});
  const MidiPayload large =
      payload_with({track_of("Lead \"1\"", notes), track_of(""), track_of("Pad", notes)}, 96.5);
  MidiPayload with_events = payload_with({track_of("t", {{60, 0, 480, 100, 0}})});
  // The events are made from the notes, so this must come before the notes are cleared. What
  // remains is a track in event form with an empty note list.
  with_events.tracks[0].events = notes_to_midi_track(with_events.tracks[0].notes);
  with_events.tracks[0].notes.clear();
  struct Row {
    std::string name;
    MidiPayload payload;
    PayloadRendering how;
    bool in_pieces;
  };
  const std::vector<Row> rows = {
      {"no tracks", payload_with({}), {}, false},
      {"a track without notes", payload_with({track_of("")}, 120.0), {}, false},
      {"a large clip", large, {}, true},
      {"a large clip without bar", large, {.bar = false}, true},
      {"a large clip, loop-compressed as named tuples",
       large,
       {.compressed = true, .named_tuples = true},
       false},
      {"a track in event form", with_events, {}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string joined;
    std::size_t pieces = 0, largest = 0;
    testing_support::captured_log([&] {
      write_payload_json(row.payload, row.how, [&](std::string_view piece) {
        joined += piece;
        ++pieces;
        largest = std::max(largest, piece.size());
      });
      EXPECT_EQ(joined, payload_json_text(row.payload, row.how));
    });
    if (!row.in_pieces) {
      EXPECT_EQ(pieces, 1u);
      continue;
    }
    EXPECT_LE(largest, 64u * 1024 + 256);
    // With pieces of at most 65,792 bytes, a text of 500,000 bytes gives 500,000 / 65,792 = 7 in
    // whole numbers, plus 1, so at least 8 pieces.
    EXPECT_GE(pieces, joined.size() / (64 * 1024 + 256) + 1);
  }
}

TEST(PayloadModel, SpellsOutTheContract) {
  // A bar is 3 * 96 = 288 ticks, so start 300 lies in bar 300 / 288 + 1 = 2 and start 0 in bar 1.
  // Under logic naming pitch 60 is C3 and 36, two octaves lower, C1.
  const MidiPayload payload =
      payload_with({track_of("Caf\xC3\xA9", {{36, 300, 48, 100, 9}, {60, 0, 96, 1, 0}})}, 120.0, 96, 3,
                   PitchNaming::logic);
  std::string out = "prefix:";
  append_payload_json(payload, out);
  // The literal fixes choices that are easy to undo by accident: the accented letter is escaped to
  // ASCII, channel 9 is written but channel 0 left out, notes keep the order given, and a whole
  // tempo keeps its decimal.
  EXPECT_EQ(
      out, R"(prefix:{"type":1,"ticks_per_beat":96,"beats_per_bar":3,"tracks":[{"name":"Caf\u00e9","notes":[)"
           R"({"pitch":36,"name":"C1","start":300,"bar":2,"duration":48,"velocity":100,"channel":9},)"
           R"({"pitch":60,"name":"C3","start":0,"bar":1,"duration":96,"velocity":1}]}],"bpm":120.0})");
}

TEST(PayloadModel, ReadsTempoBarLengthNamesAndNotesOfAFile) {
  MidiFile file;
  file.type = 1;
  file.ticks_per_beat = 480;
  // The first tempo event is 0 microseconds per quarter note, which gives no usable tempo; the
  // next gives 60,000,000 / 461,538 = 130.0. The name holds the Latin-1 byte E9, which must come
  // out as the UTF-8 pair C3 A9.
  file.tracks.push_back(Track{{Event::track_name(0, "T\xE9mpo"), Event::set_tempo(0, 0),
                               Event::time_signature(0, 6, 8), Event::set_tempo(0, 461538)}});
  // A note-on with velocity 0 ends a sounding note, so these two events make one note of 10 ticks.
  // The track has no name event and reads as an empty name.
  file.tracks.push_back(Track{{Event::note_on(0, 0, 60, 90), Event::note_on(10, 0, 60, 0)}});
  const MidiPayload payload = midi_payload(file, PitchNaming::logic);
  MidiPayload expected = payload_with({track_of("T\xC3\xA9mpo"), track_of("", {{60, 0, 10, 90, 0}})}, 130.0,
                                      480, 6, PitchNaming::logic);
  // The meter and tempo events in file order, and the clip up to its bar line.
  expected.timing = {{0, Event::set_tempo(0, 0)}, {0, Event::time_signature(0, 6, 8)},
                     {0, Event::set_tempo(0, 461538)}};
  // beats_per_bar is the upper number of 6/8, so a bar counts as 6 * 480 = 2880 ticks here; the
  // last note ends at tick 10 and the length is rounded up to that line.
  expected.length_ticks = 2880;
  EXPECT_EQ(payload, expected);
  EXPECT_EQ(to_json(payload), midi_file_to_payload(file, PitchNaming::logic));
}

TEST(PayloadModel, RefusesAClipBeyondTheNoteLimitWithTheInputLimitMessage) {
  using namespace midi_test;
  const std::string three_notes =
      bytes({0,  0x90, 60, 100,  10, 0x80, 60, 0,    0,  0x90, 62, 100,  10,   0x80,
             62, 0,    0,  0x90, 64, 100,  10, 0x80, 64, 0,    0,  0xFF, 0x2F, 0});
  const auto path = std::filesystem::temp_directory_path() /
                    (std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_three_notes.mid");
  // The stream is a temporary, destroyed at the end of this statement, so the file is flushed and
  // closed before it is read.
  std::ofstream(path, std::ios::binary) << header(0, 1, 96) + track(three_notes);
  const ReadLimits two{.max_notes = 2, .over_limit = ReadLimits::OverLimit::refuse};
  std::string message;
  try {
    read_midi_payload(path, PitchNaming::ableton, two);
  } catch (const ClipTooLargeError& exc) {
    message = exc.what();
  }
  // The message is worked out from all 3 notes of the clip, not from the limit of 2 at which it is
  // refused.
  EXPECT_EQ(message, input_limit_message(min_payload_json_chars(3)));
  EXPECT_EQ(read_midi_payload(path, PitchNaming::ableton, ReadLimits{}).tracks.at(0).notes.size(), 3u);
  std::filesystem::remove(path);
}

namespace typed {

// The process id keeps test processes running at the same time apart; within one process the name
// has to do it.
std::filesystem::path scratch(const std::string& name) {
  return std::filesystem::temp_directory_path() /
         ("quavix_typed_" + std::to_string(::getpid()) + "_" + name + ".mid");
}

std::string bytes_of(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The bytes one writer leaves in a scratch file, or its failure's message.
template <typename Write>
std::string written(const std::string& name, Write write) {
  // Turning an exception into text lets a caller compare two writers with one EXPECT_EQ, whether
  // they write or refuse. A MIDI file starts with MThd, so the two outcomes cannot be confused.
  const std::filesystem::path path = scratch(name);
  try {
    testing_support::captured_log([&] { write(path); });
  } catch (const std::exception& failure) {
    return std::string("failed: ") + failure.what();
  }
  std::string bytes = bytes_of(path);
  std::filesystem::remove(path);
  return bytes;
}

void expect_same_summary(const MidiPayloadSummary& typed, const MidiPayloadSummary& json) {
  EXPECT_EQ(typed.track_count, json.track_count);
  EXPECT_EQ(typed.note_count, json.note_count);
  EXPECT_EQ(typed.clip_length_ticks, json.clip_length_ticks);
  EXPECT_EQ(typed.clip_length_beats, json.clip_length_beats);
  EXPECT_EQ(typed.clip_length_seconds_estimate, json.clip_length_seconds_estimate);
  EXPECT_EQ(typed.ticks_per_beat, json.ticks_per_beat);
  EXPECT_EQ(typed.bpm, json.bpm);
}

}  // namespace typed

// Every rendering a prompt asks of a clip gives what the JSON transforms
// gave when they ran on the clip's JSON value, and the clip reads back from
// that value, summarises and writes as the value does.
TEST(PayloadModel, RendersReadsAndWritesAsItsJsonValueForEveryFixture) {
  for (const std::string& fixture : payload_fixtures()) {
    for (const PitchNaming naming : {PitchNaming::ableton, PitchNaming::logic}) {
      SCOPED_TRACE(fixture + (naming == PitchNaming::logic ? " logic" : " ableton"));
      MidiPayload payload;
      testing_support::captured_log(
          [&] { payload = read_midi_payload(testdata(fixture), naming, ReadLimits{}); });
      const core::Json json = to_json(payload);
      const std::int64_t bar_ticks = payload_bar_ticks(json);
      EXPECT_EQ(payload_bar_ticks(payload), bar_ticks);
      EXPECT_EQ(payload_ticks_per_beat(payload), payload_ticks_per_beat(json));
      struct Rendering {
        PayloadRendering how;
        core::Json expected;
      };
      std::vector<Rendering> renderings;
      testing_support::captured_log([&] {
        renderings = {
            {{.bar = false}, strip_bar_field_from_payload(json)},
            {{.compressed = true}, compress_payload(json, bar_ticks)},
            {{.bar = false, .compressed = true},
             compress_payload(strip_bar_field_from_payload(json), bar_ticks)},
            {{.bar = false, .compressed = true, .named_tuples = true},
             midi_payload_with_named_tuple_notes(
                 compress_payload(strip_bar_field_from_payload(json), bar_ticks), naming)},
            {{.named_tuples = true}, midi_payload_with_named_tuple_notes(json, naming)},
        };
      });
      for (const Rendering& rendering : renderings) {
        // ASSERT_EQ returns from this lambda, not from the test: a mismatch skips the text
        // comparison for that rendering, and the loop goes on with the next.
        testing_support::captured_log([&] {
          ASSERT_EQ(to_json(payload, rendering.how), rendering.expected);
          EXPECT_EQ(payload_json_text(payload, rendering.how), core::compact_json(rendering.expected));
        });
      }
      // The JSON value carries all but what only a file has: its meter and
      // tempo events and its length.
      MidiPayload carried = payload;
      carried.timing.clear();
      carried.length_ticks.reset();
      // Equality covers timing and length_ticks too, so a file with meter or tempo events would
      // fail here if these were not cleared first.
      EXPECT_EQ(payload_from_json(json, naming), carried);
      typed::expect_same_summary(summarize_midi_payload(payload), summarize_midi_payload(json));
      const std::string name = std::filesystem::path(fixture).stem().string();
      EXPECT_EQ(typed::written(name + "_typed", [&](const auto& path) { write_midi_payload(carried, path); }),
                typed::written(name + "_json", [&](const auto& path) { write_midi_payload(json, path); }));
    }
  }
}

// A model's clip, read as the writer reads it, writes the bytes its JSON
// value writes, or fails with the same message.
TEST(PayloadModel, ReadsAModelsClipAsTheWriterDoes) {
  // Rows give no expected outcome: whether an answer is written or refused, and with what message,
  // is decided by the writer that takes the JSON value.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"fractions, text numbers, defaults",
       R"({"type":1,"ticks_per_beat":480,"bpm":90,"tracks":[{"name":"a","notes":[
           {"pitch":"60","start":100.5,"duration":"239.5"},
           {"pitch":62.9,"start":0,"duration":0,"velocity":0,"channel":3}, 7]}]})"},
      {"no type, no division, a name that is a number, no tempo",
       R"({"tracks":[{"name":7,"notes":[{"pitch":1,"start":1,"duration":1}]},{"notes":[]}]})"},
      {"an event-form track and a track without notes between note tracks",
       R"({"type":1,"ticks_per_beat":96,"bpm":120.5,"tracks":[{"name":"n","notes":[]},
           {"name":"ev","messages":[{"type":"program_change","program":5,"channel":1,"time":3}]},
           {"name":"both","messages":[],"notes":[{"pitch":60,"start":0,"duration":1}]},
           {"name":"bare"},{"name":null,"notes":[{"pitch":61,"start":5,"duration":1}]}]})"},
      {"type 0 with two tracks", R"({"type":0,"tracks":[{"notes":[]},{"notes":[]}]})"},
      {"only event-form tracks", R"({"type":1,"tracks":[{"name":"x","messages":[{"type":"note_on","note":60,
           "velocity":9,"channel":0,"time":0}]}]})"},
      {"a missing pitch", R"({"tracks":[{"notes":[{"start":0,"duration":1}]}]})"},
      {"a pitch out of range after a good note",
       R"({"tracks":[{"notes":[{"pitch":1,"start":0,"duration":1},{"pitch":128,"start":0,"duration":1}]}]})"},
      {"a start that is no number", R"({"tracks":[{"notes":[{"pitch":1,"start":"soon","duration":1}]}]})"},
      {"notes that are no list", R"({"tracks":[{"notes":{}}]})"},
      {"a tempo of 0", R"({"bpm":0,"tracks":[{"notes":[]}]})"},
      {"a tempo that is text", R"({"bpm":"fast","tracks":[{"notes":[]}]})"},
      {"a bad event", R"({"tracks":[{"messages":[{"type":"no_such_event"}]}]})"},
      {"a negative delta", R"({"tracks":[{"messages":[{"type":"note_on","time":-1}]}]})"},
      {"a type the writer refuses", R"({"type":5,"tracks":[{"notes":[]}]})"},
  };
  for (const auto& [name, text] : rows) {
    SCOPED_TRACE(name);
    const core::Json json = core::Json::parse(text);
    const std::string expected =
        typed::written("answer_json", [&](const auto& path) { write_midi_payload(json, path); });
    // Conversion and writing share one call of written, so a clip may be refused in either step as
    // long as the message is the same.
    const std::string typed_bytes = typed::written("answer_typed", [&](const auto& path) {
      write_midi_payload(payload_from_json(json, PitchNaming::logic), path);
    });
    EXPECT_EQ(typed_bytes, expected);
  }
  EXPECT_THROW((void)payload_from_json(core::Json::array()), std::runtime_error);
}

// A tempo a model sent reaches the file even when an entry that is no track
// stands before the first note track: that entry is dropped, not counted.
TEST(PayloadModel, KeepsTheTempoOfAnAnswerWhoseFirstEntryIsNoTrack) {
  const MidiPayload payload = payload_from_json(core::Json::parse(
      R"({"bpm":100,"tracks":[5,{"name":"n","notes":[{"pitch":60,"start":0,"duration":1}]}]})"));
  ASSERT_EQ(payload.tracks.size(), 1u);
  const std::string bytes =
      typed::written("tempo_kept", [&](const auto& path) { write_midi_payload(payload, path); });
  // 60,000,000 / 100 = 600000 = 0x0927C0 microseconds per quarter note.
  EXPECT_NE(bytes.find(std::string("\xFF\x51\x03\x09\x27\xC0", 6)), std::string::npos);
}

}  // namespace
}  // namespace midi
