/*
 * Checks the MIDI file reader, the writer and the JSON form of events against fixture files and
 * byte strings built by hand. Reader tests take a ReadResult, whose error kind and message are
 * compared, while the writer and the JSON form report refusals by throwing EventError. The fixture
 * folders carry the expectations: files under "valid" have a JSON summary beside them, and folders
 * under "invalid" are named after the error they must give. The round-trip tests chain the parts,
 * so a fixture is read, written or turned into JSON, and then read back.
 */
#include "midi/midi_file.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "midi/payload.hpp"
#include "smf_bytes.hpp"

namespace midi {
namespace {

using midi_test::bytes;
using midi_test::header;
using midi_test::testdata;
using midi_test::track;

// A directory iterator gives entries in no set order, so the list is sorted to make runs and their
// failure traces comparable. The extension filter also skips the summaries, since
// "a.mid.mido.json" has the extension ".json".
std::vector<std::filesystem::path> files_in(const std::string& folder) {
  std::vector<std::filesystem::path> out;
  for (const auto& entry : std::filesystem::directory_iterator(testdata(folder)))
    if (entry.path().extension() == ".mid") out.push_back(entry.path());
  std::sort(out.begin(), out.end());
  return out;
}

// The suffix is added to the whole name, so "a.mid" is matched with "a.mid.mido.json" in the same
// folder.
core::Json summary_of(const std::filesystem::path& mid) {
  std::ifstream in(mid.string() + ".mido.json");
  return core::Json::parse(in);
}

TEST(MidiFileReader, AgreesWithTheIndependentReadingOfEveryFixture) {
  const auto files = files_in("valid");
  // Pins the number of fixtures, so that an empty or partly copied folder cannot pass by looping
  // over too little. Adding a valid fixture means raising this number and adding its summary.
  ASSERT_EQ(files.size(), 32u);
  for (const auto& path : files) {
    SCOPED_TRACE(path.filename().string());
    const ReadResult result = read_midi_file(path);
    ASSERT_TRUE(result.ok()) << result.message;
    const core::Json summary = summary_of(path);
    EXPECT_EQ(result.file.type, summary["type"].get<int>());
    EXPECT_EQ(result.file.ticks_per_beat, summary["ticks_per_beat"].get<int>());
    ASSERT_EQ(result.file.tracks.size(), summary["n_tracks"].get<std::size_t>());
    // Both collectors sit outside the track loop because the summary holds them once per file.
    // They fill in track order, so the first tempo is the one met first when reading track after
    // track, not the one with the lowest tick.
    std::optional<std::int64_t> first_tempo;
    std::vector<int> numerators;
    for (std::size_t i = 0; i < result.file.tracks.size(); ++i) {
      SCOPED_TRACE("track " + std::to_string(i));
      const Track& t = result.file.tracks[i];
      int on = 0, off = 0;
      for (const Event& ev : t.events) {
        // A note-on with velocity 0 means note-off in MIDI, so it is counted with the note-offs
        // here, although the reader keeps its kind as note_on.
        if (ev.kind == EventKind::note_on && ev.data2 > 0) ++on;
        if (ev.kind == EventKind::note_off || (ev.kind == EventKind::note_on && ev.data2 == 0)) ++off;
        if (ev.kind == EventKind::set_tempo && !first_tempo) first_tempo = ev.tempo();
        // The first data byte of a time signature is its numerator. Plain char may be signed, so
        // without the cast a value above 127 would turn negative.
        if (ev.kind == EventKind::time_signature)
          numerators.push_back(static_cast<unsigned char>(ev.bytes[0]));
      }
      const core::Json& expected = summary["tracks"][i];
      // Track names are kept as the raw bytes of the file, while JSON strings are UTF-8, so the
      // name is converted before the comparison.
      EXPECT_EQ(latin1_to_utf8(t.name()), expected["name"].get<std::string>());
      EXPECT_EQ(on, expected["note_on"].get<int>());
      EXPECT_EQ(off, expected["note_off"].get<int>());
    }
    // A null in the summary stands for a file without any tempo event. It must be told apart from
    // a number, as get would not turn null into one.
    if (summary["first_tempo"].is_null())
      EXPECT_FALSE(first_tempo.has_value());
    else
      EXPECT_EQ(first_tempo, summary["first_tempo"].get<std::int64_t>());
    EXPECT_EQ(numerators, summary["time_sig_numerators"].get<std::vector<int>>());
  }
}

// The folder name is the expected result: a file in "invalid/undefined_status" must give the error
// whose read_error_name is "undefined_status". A new kind of defect therefore needs a folder of
// that exact name and no change here.
TEST(MidiFileReader, ReportsTheDefectNamedByEachInvalidFolder) {
  for (const auto& defect : std::filesystem::directory_iterator(testdata("invalid"))) {
    for (const auto& path : files_in("invalid/" + defect.path().filename().string())) {
      SCOPED_TRACE(path.filename().string());
      const ReadResult result = read_midi_file(path);
      EXPECT_FALSE(result.ok());
      EXPECT_EQ(read_error_name(result.error), defect.path().filename().string());
    }
  }
}

TEST(MidiFileReader, ToleratesAlienChunksAndRunningStatusAcrossSysex) {
  // An unknown chunk is skipped with one warning, while running status carried across a sysex
  // event is accepted without any. Both files must still yield the full scale, so neither oddity
  // may cost a note.
  struct Row {
    std::string file;
    std::size_t warnings;
  };
  for (const Row& row : {Row{"tolerated/jazz-test-non-midi-track.mid", 1},
                         Row{"tolerated/jazz-test-running-status-sysex.mid", 0}}) {
    SCOPED_TRACE(row.file);
    const ReadResult result = read_midi_file(testdata(row.file));
    ASSERT_TRUE(result.ok()) << result.message;
    EXPECT_EQ(result.warnings.size(), row.warnings);
    ASSERT_EQ(result.file.tracks.size(), 1u);
    const auto notes = track_notes(result.file.tracks[0]);
    ASSERT_EQ(notes.size(), 8u);  // a C-major scale
    EXPECT_EQ(notes.front().pitch, 60);
    EXPECT_EQ(notes.back().pitch, 72);
  }
}

TEST(MidiFileReader, IgnoresTracksBeyondTheAnnouncedCountAndStrayBytes) {
  // The event data is 12 bytes long and the chunk's id and length add 8. With one track announced,
  // the second copy (20 bytes) and the stray "x" are left over, which gives the 21 bytes of the
  // warning.
  const std::string one = track(bytes({0, 0x90, 60, 100, 10, 0x80, 60, 0, 0, 0xFF, 0x2F, 0}));
  const ReadResult result = read_midi_bytes(header(1, 1, 96) + one + one + "x");
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.file.tracks.size(), 1u);
  EXPECT_EQ(result.warnings, std::vector<std::string>{"ignored 21 bytes after the last announced track"});
}

TEST(MidiFileReader, RefusesBrokenBytesWithTheirOwnErrorKind) {
  struct Row {
    std::string name;
    std::string bytes;
    ReadError error;
    std::string message;
  };
  // A delta time of 0 followed by the end-of-track meta event. Rows that test data running out
  // leave it off, because its bytes would otherwise be read as the missing data.
  const std::string eot = bytes({0, 0xFF, 0x2F, 0});
  // Lengths are checked against the bytes that are really there, so a huge announced length ends
  // in "truncated". The sysex length FF FF FF 7F, for example, decodes to 268435455 with a single
  // byte behind it. The five-byte delta has the continuation bit set in its first four bytes, one
  // more than a quantity may have. Meta events set no running status, so a data byte after them is
  // refused as at the start of a track.
  const std::vector<Row> rows = {
      {"empty input", "", ReadError::not_a_midi_file, "no MThd header at start of file"},
      {"other format", "RIFF0000WAVEfmt ", ReadError::not_a_midi_file, "no MThd header at start of file"},
      {"short header", midi_test::chunk("MThd", bytes({0, 1, 0, 1})) + "MTrk0000", ReadError::not_a_midi_file,
       "MThd header is shorter than 6 bytes"},
      {"header length of 4 GiB", "MThd" + bytes({0xFF, 0xFF, 0xFF, 0xFF, 0, 1, 0, 1, 0, 96}),
       ReadError::truncated, "MThd header runs past the end of the file"},
      {"track length of 4 GiB", header(0, 1, 96) + "MTrk" + bytes({0xFF, 0xFF, 0xFF, 0xFF}) + eot,
       ReadError::truncated, "chunk 1 runs past the end of the file"},
      {"missing track", header(1, 2, 96) + track(eot), ReadError::truncated,
       "header announces 2 tracks, file holds 1"},
      {"running status at track start", header(0, 1, 96) + track(bytes({0, 60, 100}) + eot),
       ReadError::running_status_at_track_start, "running status before any status byte in a track"},
      {"running status after only meta events",
       header(0, 1, 96) + track(bytes({0, 0xFF, 0x03, 1, 'a', 0, 60, 100}) + eot),
       ReadError::running_status_at_track_start, "running status before any status byte in a track"},
      {"undefined status", header(0, 1, 96) + track(bytes({0, 0xF4}) + eot), ReadError::undefined_status,
       "undefined status byte 0xf4"},
      {"status byte inside a note", header(0, 1, 96) + track(bytes({0, 0x90, 60, 0x90}) + eot),
       ReadError::data_byte_out_of_range, "data byte 0x90 of a channel message is above 127"},
      {"five-byte delta", header(0, 1, 96) + track(bytes({0x81, 0x81, 0x81, 0x81, 0x01, 0x90, 60, 1}) + eot),
       ReadError::bad_variable_length, "variable-length quantity longer than 4 bytes"},
      {"track ends after a delta", header(0, 1, 96) + track(bytes({0x00})), ReadError::truncated,
       "track ends right after a delta time"},
      {"meta length past the end", header(0, 1, 96) + track(bytes({0, 0xFF, 0x01, 0x7F, 'a'})),
       ReadError::truncated, "meta event runs past the track end"},
      {"sysex length of 256 MiB", header(0, 1, 96) + track(bytes({0, 0xF0, 0xFF, 0xFF, 0xFF, 0x7F, 1})),
       ReadError::truncated, "sysex event runs past the track end"},
      {"note cut short", header(0, 1, 96) + track(bytes({0, 0x90, 60})), ReadError::truncated,
       "channel message runs past the track end"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ReadResult result = read_midi_bytes(row.bytes);
    EXPECT_EQ(result.error, row.error) << read_error_name(result.error);
    EXPECT_EQ(result.message, row.message);
  }
}

TEST(MidiFileReader, RefusesOrTrimsAClipBeyondItsNoteLimit) {
  // Three notes on two keys, with a controller between them.
  const std::string clip =
      header(1, 1, 96) +
      track(bytes({0, 0x90, 60, 100, 0, 0x90, 64, 100, 10, 0x80, 60, 0, 0, 0xB0, 7,    100,
                   0, 0x90, 67, 100, 5, 0x80, 64, 0,   5,  0x80, 67, 0, 0, 0xFF, 0x2F, 0}));
  // The clip starts notes on keys 60, 64 and 67, so a limit of 2 is passed by the third note-on.
  // The limit is inclusive: the same clip reads without error when 3 notes are allowed.
  const ReadResult refused = read_midi_bytes(clip, {.max_notes = 2});
  EXPECT_EQ(refused.error, ReadError::too_many_notes);
  EXPECT_EQ(refused.message, "clip holds more than 2 notes");
  EXPECT_TRUE(read_midi_bytes(clip, {.max_notes = 3}).ok());

  // Trimmed: the third note and its note-off are left out, and so is the
  // controller after the limit; their time moves to the next kept event.
  const ReadResult trimmed =
      read_midi_bytes(clip, {.max_notes = 1, .over_limit = ReadLimits::OverLimit::trim});
  ASSERT_TRUE(trimmed.ok()) << trimmed.message;
  const auto& events = trimmed.file.tracks.at(0).events;
  // What remains is the note on key 60, its note-off and the end of the track.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].kind, EventKind::note_on);
  EXPECT_EQ(events[0].data1, 60);
  EXPECT_EQ(events[1].kind, EventKind::note_off);
  EXPECT_EQ(events[1].data1, 60);
  EXPECT_EQ(events[1].time, 10);
  EXPECT_EQ(events[2].kind, EventKind::end_of_track);
  // The dropped events after tick 10 had deltas 0, 0, 5 and 5, and the end of track had 0. Their
  // sum of 10 lands on the end of track, so the clip keeps its length of 20 ticks.
  EXPECT_EQ(events[2].time, 10);
}

// `count` controller events at tick 0, under running status after the first.
std::string controllers(std::size_t count) {
  // The first event is written whole and the others leave out the status byte, which makes them
  // three bytes each. The first one is written unconditionally, so `count` must be at least 1.
  std::string out = bytes({0, 0xB0, 7, 100});
  for (std::size_t i = 1; i < count; ++i)
    out += bytes({0, 7, 100});
  return out;
}

TEST(MidiFileReader, EventBoundFollowsTheNoteBound) {
  struct Row {
    const char* name;
    ReadLimits limits;
    std::size_t expected;
  };
  // The bound is four events per allowed note, but not less than MIN_EVENT_LIMIT. One note would
  // give 4 and gets the floor, while 20000 notes give 80000, which is above it. Without a note
  // limit there is no event limit either. A product too large for size_t must saturate at
  // SIZE_MAX, since a wrapped value could become a tiny bound.
  const Row rows[] = {
      {"unbounded", {}, SIZE_MAX},
      {"few notes: the floor", {.max_notes = 1, .over_limit = ReadLimits::OverLimit::trim}, MIN_EVENT_LIMIT},
      {"above the floor", {.max_notes = 20000, .over_limit = ReadLimits::OverLimit::refuse}, 80000},
      {"target clip", TARGET_CLIP_LIMITS, MAX_TARGET_CLIP_NOTES * EVENTS_PER_ALLOWED_NOTE},
      {"no overflow", {.max_notes = SIZE_MAX / 2, .over_limit = ReadLimits::OverLimit::refuse}, SIZE_MAX},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.limits.event_limit(), row.expected);
  }
}

// A clip of nothing but controller or meta events is bounded while reading,
// as a clip of too many notes is: it never costs the memory of its events.
TEST(MidiFileReader, RefusesOrTrimsAClipBeyondItsEventLimit) {
  const std::string end = bytes({0, 0xFF, 0x2F, 0});
  // Ten notes would allow 40 events by the factor alone, so the floor of 65536 is the bound that
  // applies in the rows using these limits.
  const ReadLimits ten_notes{.max_notes = 10, .over_limit = ReadLimits::OverLimit::refuse};
  // Ten notes on keys 60 to 69, each with its note-off: 20 events that exactly use up the note
  // limit without passing it.
  std::string ten = bytes({0, 0x90, 60, 100, 1, 0x80, 60, 0});
  for (int i = 1; i < 10; ++i)
    ten += bytes({0, 0x90, 60 + i, 100, 1, 0x80, 60 + i, 0});
  struct Row {
    const char* name;
    std::string clip;
    ReadLimits limits;
    ReadError error;
    std::string message;
  };
  // The end of track counts as an event. So 65536 controllers plus the end make 65537 and are
  // refused, while 65535 plus the end just fit. In the two-track row neither track passes the
  // bound alone, but 40001 and 30001 events together do. In the notes row, 20 + 65516 + 1 is again
  // one too many.
  const Row rows[] = {
      {"controllers past the floor", header(0, 1, 96) + track(controllers(MIN_EVENT_LIMIT) + end), ten_notes,
       ReadError::too_many_notes, "clip holds more than 65536 events"},
      {"controllers up to the floor", header(0, 1, 96) + track(controllers(MIN_EVENT_LIMIT - 1) + end),
       ten_notes, ReadError::none, ""},
      {"counted over all tracks",
       header(1, 2, 96) + track(controllers(40000) + end) + track(controllers(30000) + end), ten_notes,
       ReadError::too_many_notes, "clip holds more than 65536 events"},
      {"notes count as events", header(0, 1, 96) + track(ten + controllers(MIN_EVENT_LIMIT - 20) + end),
       ten_notes, ReadError::too_many_notes, "clip holds more than 65536 events"},
      {"the note bound speaks first",
       header(0, 1, 96) + track(bytes({0, 0x90, 60, 100, 0, 0x90, 61, 100}) + end),
       {.max_notes = 1, .over_limit = ReadLimits::OverLimit::refuse},
       ReadError::too_many_notes,
       "clip holds more than 1 notes"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ReadResult result = read_midi_bytes(row.clip, row.limits);
    EXPECT_EQ(result.error, row.error) << read_error_name(result.error);
    EXPECT_EQ(result.message, row.message);
  }

  // Trimmed: past the bound only the note-offs of kept notes are kept, and
  // the time of what was left out moves to them.
  const std::string clip =
      header(0, 1, 96) +
      track(bytes({0, 0x90, 60, 100}) + controllers(MIN_EVENT_LIMIT - 1) +
            bytes({5, 0xB0, 7, 90, 5, 0x90, 62, 100, 5, 0x80, 60, 0, 5, 0x80, 62, 0}) + end);
  // The first note-on and 65535 controllers fill the bound exactly, so everything from the
  // controller with delta 5 onwards lies past it. The note on key 62 is also over the note limit,
  // which is why its note-off is not kept.
  const ReadResult trimmed =
      read_midi_bytes(clip, {.max_notes = 1, .over_limit = ReadLimits::OverLimit::trim});
  ASSERT_TRUE(trimmed.ok()) << trimmed.message;
  const auto& events = trimmed.file.tracks.at(0).events;
  // One event more than the bound: the note-off of key 60 is let through so that the kept note
  // does not hang. The end of track is past the bound and is left out, so the note-off comes last.
  ASSERT_EQ(events.size(), MIN_EVENT_LIMIT + 1);
  EXPECT_EQ(events.front().kind, EventKind::note_on);
  EXPECT_EQ(events[MIN_EVENT_LIMIT - 1].kind, EventKind::control_change);
  EXPECT_EQ(events.back().kind, EventKind::note_off);
  EXPECT_EQ(events.back().data1, 60);
  // The deltas of the dropped controller and of the dropped note-on, 5 each, are added to the
  // note-off's own 5.
  EXPECT_EQ(events.back().time, 15);
}

// The target clip's refusal is the one its note bound gives, and comes while
// reading: a file of controllers alone is refused like one of too many notes.
TEST(MidiFileReader, ATargetClipOfControllersAloneIsRefusedWithTheInputLimitMessage) {
  const std::size_t limit = TARGET_CLIP_LIMITS.event_limit();
  const std::string end = bytes({0, 0xFF, 0x2F, 0});
  const auto path = std::filesystem::temp_directory_path() /
                    (std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_controllers.mid");
  // The stream is a temporary that closes at the end of the statement, so the bytes are on disk
  // before the file is read. Opening it again replaces the earlier content. Binary mode keeps
  // bytes equal to a newline from being translated.
  const auto write = [&](std::size_t count) {
    std::ofstream(path, std::ios::binary) << header(0, 1, 96) + track(controllers(count) + end);
  };
  // With the end of track this makes limit + 1 events, the smallest file of this shape that must
  // be refused.
  write(limit);
  try {
    midi_to_text_payload(path);
    ADD_FAILURE() << "no refusal";
  } catch (const ClipTooLargeError& error) {
    // The file holds no notes, yet the message must be the one for a clip with one note more than
    // allowed, so users see the same text whichever bound was hit.
    EXPECT_EQ(std::string(error.what()),
              input_limit_message(min_payload_json_chars(MAX_TARGET_CLIP_NOTES + 1)));
  }
  // Controllers and end of track now add up to exactly the limit. The payload still lists the
  // track, with an empty note list.
  write(limit - 1);
  EXPECT_EQ(midi_to_text_payload(path)["tracks"].at(0)["notes"].size(), 0u);
  std::filesystem::remove(path);
}

TEST(MidiFileReader, DecodesRunningStatusAcrossMetaEventsAndSignedDivision) {
  // After the text event comes "10, 60, 0" without a status byte, which must be read with the 0x91
  // from before the meta event: a note-on on channel 1, 10 ticks later, with velocity 0.
  const std::string events = bytes({0, 0x91, 60, 100, 0, 0xFF, 0x01, 1, 'x', 10, 60, 0, 0, 0xFF, 0x2F, 0});
  const ReadResult result = read_midi_bytes(header(0, 1, 0xE250) + track(events));
  ASSERT_TRUE(result.ok());
  // The division is a signed 16-bit field. 0xE250 becomes -7600, and its high byte 0xE2 is -30,
  // the form used for time-code based divisions, so the sign must survive reading.
  EXPECT_EQ(result.file.ticks_per_beat, static_cast<std::int16_t>(0xE250));
  const auto& ev = result.file.tracks[0].events;
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[2], Event::note_on(10, 1, 60, 0));
}

TEST(MidiFileWriter, RefusesWhatAPlayerCouldNotRead) {
  struct Row {
    std::string name;
    MidiFile file;
    std::string message;
  };
  // Builds a file that is valid apart from the given event. Type and division stay at the defaults
  // of MidiFile, so a message can come only from the fault a row adds.
  const auto one = [](Event ev) {
    MidiFile f;
    f.tracks.push_back(Track{{ev}});
    return f;
  };
  MidiFile type3 = one(Event::note_on(0, 0, 60, 100));
  type3.type = 3;
  MidiFile type0 = one(Event::note_on(0, 0, 60, 100));
  type0.type = 0;
  // Copying an element of the vector into the same vector is allowed: push_back has to work even
  // when it reallocates.
  type0.tracks.push_back(type0.tracks[0]);
  MidiFile zero_division = one(Event::note_on(0, 0, 60, 100));
  zero_division.ticks_per_beat = 0;
  // Filled in field by field, so that the size check met is the writer's. The data byte 0x01 is in
  // range, which leaves the length of 65537 bytes as the one fault.
  Event long_sysex;
  long_sysex.kind = EventKind::sysex;
  long_sysex.bytes.assign(MAX_SYSEX_BYTES + 1, '\x01');
  MidiFile many_tracks = one(Event::note_on(0, 0, 60, 100));
  many_tracks.tracks.resize(MAX_TRACKS + 1);
  // These events are built outside the try block below, so note_on and note_off must accept values
  // out of range and leave the refusal to write_midi_bytes. The delta 0x10000000 is 268435456, one
  // more than four groups of 7 bits can hold.
  const std::vector<Row> rows = {
      {"format 3", type3, "invalid MIDI file type 3"},
      {"type 0 with two tracks", type0, "type 0 file must have exactly 1 track"},
      {"division 0", zero_division, "ticks_per_beat must be in range 1..32767"},
      {"channel 16", one(Event::note_on(0, 16, 60, 100)), "channel must be in range 0..15"},
      {"note 128", one(Event::note_on(0, 0, 128, 100)), "data byte must be in range 0..127"},
      {"velocity -1", one(Event::note_off(0, 0, 60, -1)), "data byte must be in range 0..127"},
      {"negative delta", one(Event::note_on(-1, 0, 60, 100)), "negative delta-time is not allowed"},
      {"delta beyond 28 bits", one(Event::note_on(0x10000000, 0, 60, 100)),
       "time must be in range 0..268435455"},
      {"system exclusive of 64 KiB and one byte", one(long_sysex),
       "system exclusive message of 65537 bytes is longer than 65536 bytes"},
      {"32768 tracks", many_tracks, "too many tracks: 32768 (at most 32767)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      write_midi_bytes(row.file);
      ADD_FAILURE() << "written";
    } catch (const EventError& exc) {
      EXPECT_EQ(std::string(exc.what()), row.message);
    }
  }
  // Unlike the note events above, a tempo is checked when the event is made. It is stored in three
  // bytes, so 0xFFFFFF is the largest value.
  EXPECT_THROW(Event::set_tempo(0, 0x1000000), EventError);
  EXPECT_THROW(Event::set_tempo(0, -1), EventError);
  EXPECT_NO_THROW(Event::set_tempo(0, 0xFFFFFF));
}

TEST(MidiFileWriter, EndsEveryTrackWithExactlyOneEndOfTrack) {
  MidiFile file;
  file.type = 0;
  file.ticks_per_beat = 96;
  file.tracks.push_back(
      Track{{Event::note_on(0, 0, 60, 100), Event::end_of_track(5), Event::note_off(10, 0, 60, 0)}});
  const std::string written = write_midi_bytes(file);
  // The end of track in the middle is dropped and its 5 ticks move to the note-off, whose delta
  // becomes 15. A new end of track with delta 0 closes the track.
  EXPECT_EQ(written, header(0, 1, 96) + track(bytes({0, 0x90, 60, 100, 15, 0x80, 60, 0, 0, 0xFF, 0x2F, 0})));
}

TEST(MidiFileWriter, EveryFixtureSurvivesAWriteAndReadRoundTrip) {
  for (const auto& path : files_in("valid")) {
    SCOPED_TRACE(path.filename().string());
    ReadResult original = read_midi_file(path);
    ASSERT_TRUE(original.ok());
    // The reader accepts a type 0 file with several tracks but the writer refuses it, so such a
    // file is written as type 1. This is why `original` is not const.
    if (original.file.type == 0 && original.file.tracks.size() > 1) original.file.type = 1;
    const ReadResult again = read_midi_bytes(write_midi_bytes(original.file));
    ASSERT_TRUE(again.ok()) << again.message;
    ASSERT_EQ(again.file.tracks.size(), original.file.tracks.size());
    for (std::size_t i = 0; i < again.file.tracks.size(); ++i) {
      // Notes and names are compared instead of whole files, because the writer may rearrange
      // events, as it does with an end of track in the middle.
      EXPECT_EQ(track_notes(again.file.tracks[i]), track_notes(original.file.tracks[i]));
      EXPECT_EQ(again.file.tracks[i].name(), original.file.tracks[i].name());
    }
  }
}

TEST(EventForm, EveryEventOfEveryFixtureRoundTrips) {
  for (const auto& path : files_in("valid")) {
    SCOPED_TRACE(path.filename().string());
    const ReadResult result = read_midi_file(path);
    for (const Track& t : result.file.tracks) {
      for (const Event& ev : t.events) {
        core::Json form = event_to_json(ev);
        // The mark is written for meta events and left out for others, so a missing key is read as
        // false.
        const bool meta = form.value("is_meta", false);
        EXPECT_EQ(meta, is_meta_kind(ev.kind));
        form.erase("is_meta");
        const Event back = event_from_json(form);
        // For these four kinds just the number of data bytes is compared after the round trip. All
        // other kinds must come back equal in every field that Event compares.
        if (ev.kind == EventKind::sysex || ev.kind == EventKind::sequencer_specific ||
            ev.kind == EventKind::unknown_meta || ev.kind == EventKind::key_signature) {
          EXPECT_EQ(back.bytes.size(), ev.bytes.size()) << form.dump();
        } else {
          EXPECT_EQ(back, ev) << form.dump();
        }
      }
    }
  }
}

TEST(EventForm, NamesKindsAndFieldsLikeTheJsonForm) {
  struct Row {
    Event event;
    std::string json;
  };
  const std::vector<Row> rows = {
      {Event::note_on(5, 9, 36, 100), R"({"type":"note_on","time":5,"channel":9,"note":36,"velocity":100})"},
      {Event::set_tempo(0, 500000), R"({"type":"set_tempo","time":0,"tempo":500000,"is_meta":true})"},
      {Event::track_name(0, "Bass\xE9"),
       R"({"type":"track_name","time":0,"name":"Bass\u00e9","is_meta":true})"},
      {Event::time_signature(0, 6, 8),
       R"({"type":"time_signature","time":0,"numerator":6,"denominator":8,"clocks_per_click":24,"notated_32nd_notes_per_beat":8,"is_meta":true})"},
      {Event::end_of_track(3), R"({"type":"end_of_track","time":3,"is_meta":true})"},
      {Event::meta(0, 0x59, bytes({0xFD, 1})),
       R"({"type":"key_signature","time":0,"key":"Cm","is_meta":true})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.json);
    EXPECT_EQ(core::compact_json(event_to_json(row.event)), row.json);
    core::Json form = core::Json::parse(row.json);
    form.erase("is_meta");
    EXPECT_EQ(event_from_json(form), row.event);
  }
}

TEST(EventForm, RefusesUnknownKindsFieldsAndRanges) {
  struct Row {
    std::string json;
    std::string message;
  };
  // Most rows leave out fields such as time or channel, so missing fields must not be refused
  // before the faulty one is reached. Range messages name the JSON field, where the writer speaks
  // of a "data byte". The string "60" is not converted to a number. A denominator must be a power
  // of 2 because the file format stores its exponent.
  const std::vector<Row> rows = {
      {R"({"type":"note_of","time":0})", "Unknown message type 'note_of'"},
      {R"({"type":"note_on","time":0,"pitch":60})", "note_on message has no attribute 'pitch'"},
      {R"({"type":"note_on","note":128})", "note must be in range 0..127"},
      {R"({"type":"control_change","channel":16})", "channel must be in range 0..15"},
      {R"({"type":"pitchwheel","pitch":8192})", "pitch must be in range -8192..8191"},
      {R"({"type":"set_tempo","tempo":16777216})", "tempo must be in range 0..16777215"},
      {R"({"type":"note_on","note":"60"})", "note must be an integer"},
      {R"({"type":"note_on","time":-1})", "negative delta-time is not allowed"},
      {R"({"type":"sysex","data":[240]})", "data byte must be in range 0..127"},
      {R"({"type":"time_signature","denominator":6})", "denominator must be a power of 2"},
      {R"({"type":"key_signature","key":"H"})", "invalid key 'H'"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.json);
    try {
      event_from_json(core::Json::parse(row.json));
      ADD_FAILURE() << "accepted";
    } catch (const EventError& exc) {
      EXPECT_EQ(std::string(exc.what()), row.message);
    }
  }
}

}  // namespace
}  // namespace midi
