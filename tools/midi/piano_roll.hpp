// A piano roll of a clip: bars across, pitches down (highest first, each row
// named), as text for a terminal or as an SVG document for a browser. Notes
// can carry what an edit did to them (from a clip diff), which the roll marks:
// in text by the letter a note starts with, in SVG by its class and colour.
//
//   const auto diff = midi::diff_clips(before, after);
//   std::cout << midi_view::text_roll(midi_view::roll_of(diff, midi_view::RollSide::both, naming), colour);
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "midi/clip_diff.hpp"
#include "midi/payload_model.hpp"

namespace midi_view {

// What a note of the roll shows; a matched note that changed in several
// ways shows the first of transposed, moved, resized, revelocitied.
enum class RollMark { plain, unchanged, added, removed, moved, resized, transposed, revelocitied };

struct RollNote {
  midi::Note note{};
  RollMark mark = RollMark::plain;
  bool operator==(const RollNote&) const = default;
};

struct Roll {
  int ticks_per_beat = 480;
  int beats_per_bar = 4;
  midi::PitchNaming naming = midi::PitchNaming::ableton;
  std::vector<RollNote> notes{};
};

// Which notes of a diff a roll draws: the input's (removed ones marked),
// the answer's (added ones marked), or the answer's with the removed notes
// of the input drawn where they were.
enum class RollSide { before, after, both };

// The roll of one clip, every note plain.
Roll roll_of(const midi::MidiPayload& payload);
// The roll of one side of a diff, each note marked with what became of it.
Roll roll_of(const midi::ClipDiff& diff, RollSide side, midi::PitchNaming naming);

// Returns the roll as lines of text: a header of bar numbers, one row per
// pitch from the highest to the lowest note, a sixteenth per column, and a
// legend of the marks used. Escape sequences colour the marks when `colour`.
std::string text_roll(const Roll& roll, bool colour);

// Returns the roll as a standalone SVG document.
std::string svg_roll(const Roll& roll);

}  // namespace midi_view
