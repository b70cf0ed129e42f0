// What an edit changed, note by note: each note of the answer is matched to
// the note of the input it came from, and every note is classified as
// unchanged, moved, resized, transposed, re-velocitied, added or removed.
//
//   const midi::ClipDiff diff = midi::diff_clips(read_midi_payload(input), read_midi_payload(output));
//   if (diff.counts.moved > 0) ...
//
// Matching is staged, most certain first, and never crosses a MIDI channel:
// identical notes; when one interval explains most of a track's notes, the
// notes transposed by it; the same pitch at the same start (a new length or
// velocity); the same pitch a little off its start; the same start with
// another pitch (a transposition); the same pitch moved up to a bar. Notes
// left over are added or removed. Tracks are paired in order among the
// tracks that hold notes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "midi/payload_model.hpp"

namespace midi {

// The kinds of change a note can show. A matched note may show several
// (moved and resized, say); `unchanged`, `added` and `removed` stand alone.
enum class NoteChangeKind { unchanged, moved, resized, transposed, revelocitied, added, removed };

// One note of either clip and what became of it. `track` counts the input's
// tracks (the answer's for an added note that has no partner track).
struct NoteChange {
  std::size_t track = 0;
  std::optional<Note> before{};  // absent: added
  std::optional<Note> after{};   // absent: removed
  // Where the notes stand: the answer's track, and each note's position in
  // its track's `notes` (meaningful only where the note is present).
  std::size_t answer_track = 0;
  std::size_t before_index = 0;
  std::size_t after_index = 0;

  bool added() const { return !before && after; }
  bool removed() const { return before && !after; }
  bool moved() const { return before && after && before->start != after->start; }
  bool resized() const { return before && after && before->duration != after->duration; }
  bool transposed() const { return before && after && before->pitch != after->pitch; }
  bool revelocitied() const { return before && after && before->velocity != after->velocity; }
  bool unchanged() const { return before && after && *before == *after; }
  // Returns true when the note shows `kind`.
  bool shows(NoteChangeKind kind) const;

  // Differences after minus before; 0 for an added or removed note.
  std::int64_t start_shift() const { return before && after ? after->start - before->start : 0; }
  std::int64_t duration_change() const { return before && after ? after->duration - before->duration : 0; }
  int pitch_shift() const { return before && after ? after->pitch - before->pitch : 0; }
  int velocity_change() const { return before && after ? after->velocity - before->velocity : 0; }

  bool operator==(const NoteChange&) const = default;
};

// How many notes show each kind; a note moved and resized counts in both.
struct ChangeCounts {
  std::size_t unchanged = 0;
  std::size_t moved = 0;
  std::size_t resized = 0;
  std::size_t transposed = 0;
  std::size_t revelocitied = 0;
  std::size_t added = 0;
  std::size_t removed = 0;

  std::size_t of(NoteChangeKind kind) const;
  // Returns true when no note changed at all.
  bool none_changed() const { return moved + resized + transposed + revelocitied + added + removed == 0; }
  bool operator==(const ChangeCounts&) const = default;
};

struct ClipDiff {
  int ticks_per_beat = 480;  // the input's; the answer's ticks are scaled to it
  int beats_per_bar = 4;
  // Matched and removed notes in the input's order (track, then note),
  // then the added notes in the answer's order.
  std::vector<NoteChange> notes{};
  ChangeCounts counts{};

  bool operator==(const ClipDiff&) const = default;
};

// Compares an input clip with the answer made from it.
ClipDiff diff_clips(const MidiPayload& before, const MidiPayload& after);

}  // namespace midi
