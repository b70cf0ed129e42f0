/*
 * Checks the visitors for tracks, note lists and note objects against a table of JSON payloads,
 * then checks that a note can be edited through the reference a visitor hands out. The walk helper
 * gathers what the three visitors yield as compact JSON text. The table test runs it on a const
 * and on a mutable copy of the same payload, so both forms must match one set of expected texts.
 */
#include "midi/payload_walk.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace midi {
namespace {

struct Visited {
  std::vector<std::string> tracks;
  std::vector<std::string> note_lists;
  std::vector<std::string> notes;
};

// J is deduced as const core::Json for a const argument and as core::Json otherwise, so one body
// covers both forms.
template <PayloadValue J>
Visited walk(J& payload) {
  Visited out;
  for_each_track(payload, [&](J& track) { out.tracks.push_back(core::compact_json(track)); });
  for_each_note_list(payload, [&](J& track, J& notes) {
    // Compares addresses: the callback must get the list inside the track itself, since an equal
    // copy would lose edits.
    EXPECT_EQ(&notes, note_list(track));
    out.note_lists.push_back(core::compact_json(notes));
  });
  for_each_note(payload, [&](J& note) { out.notes.push_back(core::compact_json(note)); });
  return out;
}

TEST(PayloadWalk, VisitsTrackObjectsNoteListsAndNoteObjectsOnly) {
  struct Row {
    std::string name;
    std::string payload;
    std::vector<std::string> tracks;
    std::vector<std::string> note_lists;
    std::vector<std::string> notes;
  };
  const std::vector<Row> rows = {
      {"not an object", R"([{"notes":[{"pitch":1}]}])", {}, {}, {}},
      {"no tracks", R"({"notes":[{"pitch":1}]})", {}, {}, {}},
      {"tracks that are no list", R"({"tracks":{"notes":[{"pitch":1}]}})", {}, {}, {}},
      {"tracks null", R"({"tracks":null})", {}, {}, {}},
      {"entries of every kind",
       R"({"tracks":[1,"t",null,[{"pitch":1}],{"name":"a"},{"notes":null},{"notes":{"pitch":2}},)"
       R"({"notes":[]},{"notes":[{"pitch":3},4,[5],null,{"pitch":6}]},{"segments":[{"notes":[{"pitch":7}]}]}]})",
       {R"({"name":"a"})", R"({"notes":null})", R"({"notes":{"pitch":2}})", R"({"notes":[]})",
        R"({"notes":[{"pitch":3},4,[5],null,{"pitch":6}]})", R"({"segments":[{"notes":[{"pitch":7}]}]})"},
       {"[]", R"([{"pitch":3},4,[5],null,{"pitch":6}])"},
       {R"({"pitch":3})", R"({"pitch":6})"}},
      {"notes across tracks in order",
       R"({"tracks":[{"notes":[{"p":1},{"p":2}]},{"notes":[{"p":3}]}]})",
       {R"({"notes":[{"p":1},{"p":2}]})", R"({"notes":[{"p":3}]})"},
       {R"([{"p":1},{"p":2}])", R"([{"p":3}])"},
       {R"({"p":1})", R"({"p":2})", R"({"p":3})"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const core::Json fixed = core::Json::parse(row.payload);
    core::Json changeable = fixed;
    for (const Visited& visited : {walk(fixed), walk(changeable)}) {
      EXPECT_EQ(visited.tracks, row.tracks);
      EXPECT_EQ(visited.note_lists, row.note_lists);
      EXPECT_EQ(visited.notes, row.notes);
    }
    // The order of the && terms matters: "tracks" is looked up only once the value is known to be
    // an object holding that key.
    EXPECT_EQ(track_list(fixed) != nullptr,
              fixed.is_object() && fixed.contains("tracks") && fixed["tracks"].is_array());
  }
}

TEST(PayloadWalk, ChangesNotesInPlace) {
  core::Json payload = core::Json::parse(
      R"({"tracks":[{"notes":[{"pitch":60,"bar":1},"x"]},{"notes":[{"pitch":62,"bar":2}]}]})");
  // The erase reaches the payload because note is a reference into it. The "x" entry is no object,
  // so it is passed over and stays.
  for_each_note(payload, [](core::Json& note) { note.erase("bar"); });
  EXPECT_EQ(core::compact_json(payload),
            R"({"tracks":[{"notes":[{"pitch":60},"x"]},{"notes":[{"pitch":62}]}]})");
}

}  // namespace
}  // namespace midi
