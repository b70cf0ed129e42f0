/*
 * Checks the way of an uploaded MIDI file from its name to a loaded MidiFile: the extension check,
 * the repair of tracks that start without a status byte, and the loader, which reads, repairs when
 * needed and reports failures as MidiLoadError. The repair is tested on whole files, single tracks
 * and single variable-length numbers, the loader through files written to the temporary directory.
 * Inputs are built byte by byte, so a case can break a chosen rule of the format.
 */
#include "midi/loading.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "midi/payload.hpp"
#include "smf_bytes.hpp"
#include "support/log_capture.hpp"

namespace midi {
namespace {

using midi_test::bytes;
using midi_test::chunk;
using midi_test::header;
using midi_test::track;

const std::string EOT = bytes({0, 0xFF, 0x2F, 0});
const std::string RUNNING_STATUS_MESSAGE =
    "Uploaded MIDI is malformed: it uses running status before any channel status in a track.";

// Keeps a file on disk for as long as the object lives. Two live objects need different names,
// since only the seed and the name tell their paths apart; the loops below reuse one name because
// each turn removes its file before the next.
class TempFile {
 public:
  TempFile(const std::string& name, const std::string& content)
      : path_(std::filesystem::temp_directory_path() /
              (std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" + name)) {
    // The unnamed stream closes at the end of this statement, so the content is written out before
    // a test reads it.
    std::ofstream(path_, std::ios::binary) << content;
  }
  ~TempFile() { std::filesystem::remove(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

TEST(EnsureMidiInput, AcceptsMidiExtensionsInAnyCase) {
  struct Row {
    std::string path;
    std::optional<std::string> error;
  };
  const std::vector<Row> rows = {
      {"clip.mid", std::nullopt},
      {"dir.wav/clip.MID", std::nullopt},
      {"clip.midi", std::nullopt},
      {"take.wav", "Unsupported file type for OpenAI edit: .wav"},
      {"clip", "Unsupported file type for OpenAI edit: "},
      {"clip.mid.txt", "Unsupported file type for OpenAI edit: .txt"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    try {
      EXPECT_EQ(ensure_midi_input(row.path), std::filesystem::path(row.path));
      EXPECT_FALSE(row.error.has_value());
    } catch (const std::runtime_error& exc) {
      ASSERT_TRUE(row.error.has_value()) << exc.what();
      EXPECT_EQ(std::string(exc.what()), *row.error);
    }
  }
}

TEST(RunningStatusRepair, InsertsTheMissingStatusWhereATrackNeedsIt) {
  struct Row {
    std::string name;
    std::string input;
    // Empty both when nothing needs repair and when the repair gives up, so this result does not
    // tell the two apart.
    std::optional<std::string> output;
  };
  const std::string head = header(1, 2, 96);
  // Holds a tempo (0x07A120, 500000 microseconds per beat) and a track name, both meta events.
  // They leave no channel status to carry on, so the next track falls back to 0x90.
  const std::string conductor = track(bytes({0, 0xFF, 0x51, 3, 7, 0xA1, 0x20, 0, 0xFF, 0x03, 1, 'c'}) + EOT);
  // In the first row the second track opens with delta 5 and data 7, 90. The repair puts 0xB3, the
  // status of the track before, after that delta; the following event 10, 20 then runs on it
  // without a second insertion. The stray-byte rows turn on the 8 bytes of a chunk header: three
  // bytes can't form one, eight with length 0 do.
  const std::vector<Row> rows = {
      {"continues the previous track's channel status",
       head + track(bytes({0, 0xB3, 7, 100}) + EOT) + track(bytes({5, 7, 90, 0, 10, 20}) + EOT),
       head + track(bytes({0, 0xB3, 7, 100}) + EOT) + track(bytes({5, 0xB3, 7, 90, 0, 10, 20}) + EOT)},
      {"falls back to note-on after a conductor track", head + conductor + track(bytes({0, 60, 100}) + EOT),
       head + conductor + track(bytes({0, 0x90, 60, 100}) + EOT)},
      {"needs no insertion", head + track(bytes({0, 0x90, 60, 100, 0, 0xFF, 1, 0, 5, 60, 0}) + EOT),
       std::nullopt},
      {"undefined status byte", head + track(bytes({0, 60, 1, 0, 0xF4}) + EOT), std::nullopt},
      {"five-byte delta", head + track(bytes({0x81, 0x81, 0x81, 0x81, 1, 60, 1}) + EOT), std::nullopt},
      {"five-byte meta length", head + track(bytes({0, 60, 1, 0, 0xFF, 1, 0x81, 0x81, 0x81, 0x81, 0}) + EOT),
       std::nullopt},
      {"status byte as data", head + track(bytes({0, 60, 0x80}) + EOT), std::nullopt},
      {"chunk past the end", head + "MTrk" + midi_test::be32(100) + bytes({0, 60, 1}), std::nullopt},
      {"stray bytes after the last chunk", head + track(bytes({0, 60, 1}) + EOT) + "abc", std::nullopt},
      {"eight stray bytes form an empty chunk",
       head + track(bytes({0, 60, 1}) + EOT) + "abcd" + midi_test::be32(0),
       head + track(bytes({0, 0x90, 60, 1}) + EOT) + "abcd" + midi_test::be32(0)},
      {"track ends after a delta", head + track(bytes({0, 60, 1, 0})), std::nullopt},
      {"not a MIDI file", "RIFF" + std::string(20, '\0'), std::nullopt},
      {"too short", "MThd" + midi_test::be32(6), std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(repair_midi_cross_track_running_status(row.input), row.output);
  }
}

TEST(RunningStatusRepair, OtherChunksPassUnchangedAndKeepTheCarriedStatus) {
  const std::string input = header(1, 2, 96) + track(bytes({0, 0xE2, 0, 64}) + EOT) + chunk("Junk", "xyz") +
                            track(bytes({0, 1, 2}) + EOT);
  const std::string expected = header(1, 2, 96) + track(bytes({0, 0xE2, 0, 64}) + EOT) +
                               chunk("Junk", "xyz") + track(bytes({0, 0xE2, 1, 2}) + EOT);
  EXPECT_EQ(repair_midi_cross_track_running_status(input), expected);
}

TEST(RunningStatusRepair, InsertsOncePerTrackAndCarriesInsertedStatus) {
  // With no status to carry in, 0x90 goes in after the first delta, and the event at delta 10 then
  // has a status to run on. The inserted 0x90 is also what the next track would inherit.
  const auto repaired = repair_track_cross_running_status(bytes({0, 60, 100, 10, 60, 0}) + EOT, std::nullopt);
  ASSERT_TRUE(repaired.has_value());
  EXPECT_EQ(repaired->data, bytes({0, 0x90, 60, 100, 10, 60, 0}) + EOT);
  EXPECT_EQ(repaired->carried_status, 0x90);
  EXPECT_TRUE(repaired->changed);
  // Meta and sysex events never change the carried status.
  const auto meta_only = repair_track_cross_running_status(bytes({0, 0xF0, 1, 0xF7, 0, 0xFF, 1, 0}), 0xC5);
  // At this level an unchanged track still gives a result, with changed false, unlike the
  // whole-file repair.
  ASSERT_TRUE(meta_only.has_value());
  EXPECT_EQ(meta_only->carried_status, 0xC5);
  EXPECT_FALSE(meta_only->changed);
}

TEST(RunningStatusRepair, ReadsVariableLengthQuantitiesOfAtMostFourBytes) {
  // limit is the end position the reader may not pass, next the position after the number. 0x81
  // has its top bit set and asks for another byte, so with limit 1 the number is cut off and
  // nothing comes back.
  struct Row {
    std::string data;
    std::size_t limit;
    std::optional<std::size_t> next;
  };
  const std::vector<Row> rows = {
      {bytes({0x00}), 1, 1},
      {bytes({0x81, 0x00}), 2, 2},
      {bytes({0xFF, 0xFF, 0xFF, 0x7F}), 4, 4},
      {bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x7F}), 5, std::nullopt},
      {bytes({0x81, 0x00}), 1, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.data.size());
    const auto v = read_variable_length_bytes(row.data, 0, row.limit);
    ASSERT_EQ(v.has_value(), row.next.has_value());
    if (v) {
      EXPECT_EQ(v->next, *row.next);
      EXPECT_EQ(v->bytes.size(), *row.next);
    }
  }
  // Status 0xC0 is a program change with one data byte, 0xE0 a pitch bend with two. 0xF9 is
  // undefined in MIDI and has no length, which is not the same as a length of 0.
  EXPECT_EQ(channel_message_data_length(0xC0), 1);
  EXPECT_EQ(channel_message_data_length(0xE0), 2);
  EXPECT_EQ(system_message_data_length(0xF2), 2);
  EXPECT_EQ(system_message_data_length(0xF9), std::nullopt);
}

TEST(LoadMidiFile, RepairsCrossTrackRunningStatusAndWarns) {
  const TempFile file("cross.mid", header(1, 2, 96) + track(bytes({0, 0xB3, 7, 100}) + EOT) +
                                       track(bytes({0, 0x93, 60, 100, 10, 60, 0}) + EOT) +
                                       track(bytes({0, 7, 90}) + EOT));
  // The header announces two tracks: the third is never read.
  const TempFile broken("broken.mid", header(1, 2, 96) + track(bytes({0, 0xB3, 7, 100}) + EOT) +
                                          track(bytes({0, 7, 90, 0, 0x93, 60, 100, 10, 60, 0}) + EOT));
  MidiFile loaded;
  const std::string log =
      testing_support::captured_log([&] { loaded = load_midi_file_for_payload(broken.path()); });
  ASSERT_EQ(loaded.tracks.size(), 2u);
  // 0xB3 from the first track was inserted here: its high half means control change, its low half
  // gives channel 3.
  EXPECT_EQ(loaded.tracks[1].events[0].kind, EventKind::control_change);
  EXPECT_EQ(loaded.tracks[1].events[0].channel, 3);
  // The note-on with velocity 0 ten ticks later ends the note instead of starting a second.
  EXPECT_EQ(track_notes(loaded.tracks[1]).size(), 1u);
  EXPECT_EQ(log, "[backend] WARNING: repaired cross-track running status while loading MIDI file: " +
                     broken.path().string() + "\n");
  EXPECT_NO_THROW(load_midi_file_for_payload(file.path()));
}

TEST(LoadMidiFile, ReportsEachFailureWithItsMessage) {
  struct Row {
    std::string name;
    std::string content;
    std::string message;
    ReadError error;
    std::string named;  // as a request reports it after the file's name (named_load_error)
  };
  // The first two rows part at the repair. 0xF4 makes it give up, so the running-status error
  // stands; in the second row it succeeds, and the next read fails on the missing third track,
  // which changes the code to truncated and puts a prefix before the text. Track numbers in the
  // messages start at 1.
  const std::vector<Row> rows = {
      {"unrepairable running status", header(0, 1, 96) + track(bytes({0, 60, 1, 0, 0xF4}) + EOT),
       RUNNING_STATUS_MESSAGE, ReadError::running_status_at_track_start,
       " is damaged: track 1 begins without a status byte"},
      {"repaired but still broken", header(1, 3, 96) + track(bytes({0, 60, 1}) + EOT) + track(EOT),
       "Uploaded MIDI is malformed and could not be repaired: header announces 3 tracks, file holds 2",
       ReadError::truncated,
       " is damaged: it ends early (Uploaded MIDI is malformed and could not be repaired: header "
       "announces 3 tracks, file holds 2)"},
      {"truncated", header(0, 1, 96) + "MTrk" + midi_test::be32(50), "chunk 1 runs past the end of the file",
       ReadError::truncated, " is damaged: track 1 ends early"},
      {"an event cut off in the second track", header(1, 2, 96) + track(EOT) + track(bytes({0, 0x90, 60})),
       "channel message runs past the track end", ReadError::truncated, " is damaged: track 2 ends early"},
      {"undefined status", header(0, 1, 96) + track(bytes({0, 0x90, 60, 1, 0, 0xF4}) + EOT),
       "undefined status byte 0xf4", ReadError::undefined_status,
       " is damaged: track 1 holds a byte that is no MIDI event (0xf4)"},
      {"a data byte out of range", header(0, 1, 96) + track(bytes({0, 0x90, 60, 0x90}) + EOT), "",
       ReadError::data_byte_out_of_range, " is damaged: track 1 holds a value outside the MIDI range"},
      {"a delta time of five bytes", header(0, 1, 96) + track(bytes({0x81, 0x81, 0x81, 0x81, 0x01}) + EOT),
       "", ReadError::bad_variable_length, " is damaged: track 1 holds a time longer than MIDI allows"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const TempFile file("case.mid", row.content);
    try {
      load_midi_file_for_payload(file.path());
      ADD_FAILURE() << "loaded";
    } catch (const MidiLoadError& exc) {
      if (!row.message.empty()) {
        EXPECT_EQ(std::string(exc.what()), row.message);
      }
      EXPECT_EQ(exc.error(), row.error);
      const MidiLoadError named = named_load_error(file.path(), exc);
      EXPECT_EQ(std::string(named.what()), file.path().filename().string() + row.named);
      EXPECT_EQ(named.error(), row.error);
    }
  }
  EXPECT_THROW(load_midi_file_for_payload("/nonexistent/clip.mid"), MidiLoadError);
}

TEST(LoadMidiFile, RefusesATimeDivisionThatIsNotTicksPerBeat) {
  const std::string notes = bytes({0, 0x90, 60, 100, 10, 60, 0});
  const std::string smpte_25 =
      "Unsupported MIDI time division: the file counts time in SMPTE frames (25 frames per second, 40 ticks "
      "per frame) instead of ticks per beat. Export the clip with beat-based timing.";
  struct Row {
    std::string name;
    std::string content;
    std::string message;  // empty: loads
  };
  // A division with its top bit set means SMPTE time: the high byte is the negative frame rate,
  // the low byte the ticks per frame. 0xE728 splits into 0xE7 = -25 and 0x28 = 40, 0xE250 into -30
  // and 80. 0x7FFF is the largest value with that bit clear.
  const std::vector<Row> rows = {
      {"SMPTE, 25 frames of 40 ticks", header(0, 1, 0xE728) + track(notes + EOT), smpte_25},
      {"SMPTE, 30 frames of 80 ticks", header(0, 1, 0xE250) + track(notes + EOT),
       "Unsupported MIDI time division: the file counts time in SMPTE frames (30 frames per second, 80 ticks "
       "per frame) instead of ticks per beat. Export the clip with beat-based timing."},
      {"zero ticks per beat", header(0, 1, 0) + track(notes + EOT),
       "Unsupported MIDI time division: the file's header gives 0 ticks per beat, so its notes have no "
       "position in beats. Export the clip again from the DAW."},
      {"SMPTE after a running-status repair",
       header(1, 2, 0xE728) + track(bytes({0, 0xB3, 7, 100}) + EOT) + track(bytes({0, 7, 90}) + EOT),
       smpte_25},
      {"one tick per beat", header(0, 1, 1) + track(notes + EOT), ""},
      {"the largest division", header(0, 1, 0x7FFF) + track(notes + EOT), ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const TempFile file("division.mid", row.content);
    try {
      const MidiFile loaded = load_midi_file_for_payload(file.path());
      EXPECT_EQ(row.message, "") << "loaded";
      EXPECT_GT(loaded.ticks_per_beat, 0);
    } catch (const MidiLoadError& exc) {
      EXPECT_EQ(std::string(exc.what()), row.message);
      EXPECT_EQ(exc.error(), ReadError::unsupported_division);
    }
  }
}

// The track needs a 0x90 at its start, but further on 0x80 stands where the velocity of note 61
// belongs. The repair then gives up, and the error reported is the running-status one, not the
// later defect.
TEST(LoadMidiFile, GivesUpWhenTheRepairFindsALaterDefect) {
  const TempFile file("still.mid", header(0, 1, 96) + track(bytes({0, 60, 1, 0, 0x90, 61, 0x80}) + EOT));
  try {
    load_midi_file_for_payload(file.path());
    ADD_FAILURE() << "loaded";
  } catch (const MidiLoadError& exc) {
    EXPECT_EQ(std::string(exc.what()), RUNNING_STATUS_MESSAGE);
  }
}

}  // namespace
}  // namespace midi
