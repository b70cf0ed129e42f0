/*
 * Tests the walk over the raw bytes of a single track, event by event, and checks that the file
 * reader and the running-status repair agree with it on broken tracks. The walk helper drains a
 * walker into a list of events and then takes its failure, if there is one. The cases cover the
 * bytes an event exposes, the optional status for a track that opens without one, and a table of
 * defects with their exact messages.
 */
#include "midi/track_walker.hpp"

#include <gtest/gtest.h>

#include "midi/loading.hpp"
#include "smf_bytes.hpp"

namespace midi {
namespace {

using midi_test::bytes;
using midi_test::header;
using midi_test::track;

struct Walked {
  std::vector<RawEvent> events;
  std::optional<WalkFailure> failure;
};

Walked walk(const std::string& data, std::optional<std::uint8_t> opening_status = std::nullopt) {
  Walked out;
  TrackWalker walker(data, opening_status);
  RawEvent event;
  // next returns false both at the end of the track and at a defect, so failure must be read after
  // the loop to tell the two apart.
  while (walker.next(event))
    out.events.push_back(event);
  out.failure = walker.failure();
  // A stopped walker stays stopped.
  EXPECT_FALSE(walker.next(event));
  return out;
}

TEST(TrackWalker, YieldsEachEventWithItsBytes) {
  const std::string data = bytes({0x81, 0x00, 0x90, 60, 100,        // own status, two-byte delta
                                  0,    62,   90,                   // running status
                                  0,    0xFF, 0x03, 2,  'h',  'i',  // meta
                                  0,    0xF0, 2,    1,  0xF7,       // sysex
                                  0,    0xF2, 1,    2,              // song position
                                  0,    64,   0});                  // running status survives the others
  const Walked walked = walk(data);
  ASSERT_FALSE(walked.failure.has_value());
  ASSERT_EQ(walked.events.size(), 6u);
  const RawEvent& first = walked.events[0];
  // The first delta byte carries 1 in its low seven bits and the second 0: 1 * 128 + 0 = 128.
  EXPECT_EQ(first.delta, 128u);
  EXPECT_EQ(first.delta_bytes, bytes({0x81, 0x00}));
  EXPECT_EQ(first.status, 0x90);
  // body is the event as it stands in the track after its delta, while data leaves out the status
  // byte.
  EXPECT_EQ(first.body, bytes({0x90, 60, 100}));
  EXPECT_EQ(first.data, bytes({60, 100}));
  EXPECT_EQ(walked.events[1].status, 0x90);
  // The track has no status byte for this event, so body begins with the pitch, and status still
  // reports the 0x90 carried over.
  EXPECT_EQ(walked.events[1].body, bytes({62, 90}));
  EXPECT_EQ(walked.events[2].meta_type, 0x03);
  // For a meta event data leaves out the type and length bytes too, which remain in body.
  EXPECT_EQ(walked.events[2].data, "hi");
  EXPECT_EQ(walked.events[2].body, bytes({0xFF, 0x03, 2, 'h', 'i'}));
  // The closing 0xF7 is counted in the sysex length of 2, so it belongs to data.
  EXPECT_EQ(walked.events[3].data, bytes({1, 0xF7}));
  EXPECT_EQ(walked.events[4].data, bytes({1, 2}));
  EXPECT_EQ(walked.events[5].status, 0x90);
  // The status came from an earlier event in the track and not from the caller, so it does not
  // count as supplied.
  EXPECT_FALSE(walked.events[5].status_supplied);
  // The bytes of every event, laid end to end, are the track.
  std::string joined;
  for (const RawEvent& event : walked.events)
    joined += std::string(event.delta_bytes) + std::string(event.body);
  EXPECT_EQ(joined, data);
}

TEST(TrackWalker, SuppliesTheOpeningStatusOnlyWhenGivenOne) {
  const std::string data = bytes({0, 60, 100, 5, 61, 0});
  // The first event has a delta of 0 and then data byte 60, with no status before it and none
  // passed in.
  const Walked refused = walk(data);
  ASSERT_TRUE(refused.failure.has_value());
  EXPECT_EQ(refused.failure->error, ReadError::running_status_at_track_start);
  EXPECT_EQ(refused.failure->message, "running status before any status byte in a track");

  // The same bytes now read as two events of two data bytes each: 60 and 100, then 61 and 0 after
  // a delta of 5.
  const Walked supplied = walk(data, 0xB3);
  ASSERT_FALSE(supplied.failure.has_value());
  ASSERT_EQ(supplied.events.size(), 2u);
  EXPECT_TRUE(supplied.events[0].status_supplied);
  EXPECT_EQ(supplied.events[0].status, 0xB3);
  // Once supplied it is the track's running status like any other.
  EXPECT_FALSE(supplied.events[1].status_supplied);
  EXPECT_EQ(supplied.events[1].status, 0xB3);
}

TEST(TrackWalker, NamesEveryDefectAsTheReaderDoes) {
  struct Row {
    const char* name;
    std::string data;
    ReadError error;
    std::string message;
  };
  // A delta byte with its top bit set announces another. Two such bytes and then the end of the
  // track count as truncated, whereas four in a row are already too long, whatever follows.
  const std::vector<Row> rows = {
      {"delta cut off", bytes({0x81, 0x81}), ReadError::truncated,
       "variable-length quantity runs past the track end"},
      {"five-byte delta", bytes({0x81, 0x81, 0x81, 0x81, 0}), ReadError::bad_variable_length,
       "variable-length quantity longer than 4 bytes"},
      {"nothing after the delta", bytes({0}), ReadError::truncated, "track ends right after a delta time"},
      {"channel data cut off", bytes({0, 0x90, 60}), ReadError::truncated,
       "channel message runs past the track end"},
      {"status byte as channel data", bytes({0, 0x90, 60, 0x80}), ReadError::data_byte_out_of_range,
       "data byte 0x80 of a channel message is above 127"},
      {"meta without its type", bytes({0, 0xFF}), ReadError::truncated, "meta event runs past the track end"},
      {"meta payload cut off", bytes({0, 0xFF, 1, 5, 'a'}), ReadError::truncated,
       "meta event runs past the track end"},
      {"sysex payload cut off", bytes({0, 0xF0, 3, 1}), ReadError::truncated,
       "sysex event runs past the track end"},
      {"undefined status", bytes({0, 0xF9}), ReadError::undefined_status, "undefined status byte 0xf9"},
      {"system data out of range", bytes({0, 0xF3, 0xFF}), ReadError::data_byte_out_of_range,
       "data byte 0xff of a system message is above 127"},
      {"system data cut off", bytes({0, 0xF2, 1}), ReadError::truncated,
       "system message runs past the track end"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The opening status passed here has no effect on the outcome: the rows that get past the
    // delta to an event carry their own status byte. The reader can therefore be held to the same
    // error and message.
    const Walked walked = walk(row.data, 0x90);
    // ASSERT is needed because the lines below dereference failure.
    ASSERT_TRUE(walked.failure.has_value());
    EXPECT_EQ(walked.failure->error, row.error);
    EXPECT_EQ(walked.failure->message, row.message);
    // The reader reports the same defect for a file holding the track.
    const ReadResult read = read_midi_bytes(header(0, 1, 96) + track(row.data));
    EXPECT_EQ(read.error, row.error);
    EXPECT_EQ(read.message, row.message);
    // And the repair, walking the same grammar, gives up on it.
    EXPECT_EQ(repair_track_cross_running_status(row.data, std::nullopt), std::nullopt);
  }
}

}  // namespace
}  // namespace midi
