// Pitch operations: chromatic and diatonic transposition, inversion and
// octave doubling. None of them touches a start, a length or a velocity.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>
#include <tuple>

#include "transform/edits.hpp"

namespace transform::detail {
namespace {

using midi::MidiPayload;
using midi::Note;

// Returns `pitch` after `change`, or throws when it leaves the MIDI range.
int checked_pitch(int pitch, int moved, std::string_view what) {
  if (moved < 0 || moved > 127)
    throw TransformError(fmt::format("{} would take {} (pitch {}) out of the MIDI range (0 to 127)", what,
                                     midi::midi_note_name(pitch), pitch));
  return moved;
}

MidiPayload map_pitches(const MidiPayload& in, const Selection& selection, std::string_view what,
                        const std::function<int(int)>& map) {
  MidiPayload out = in;
  for_selected(out, selection,
               [&](Note& note) { note.pitch = checked_pitch(note.pitch, map(note.pitch), what); });
  return out;
}

constexpr std::array<std::array<int, 7>, 7> MODE_STEPS{{
    {0, 2, 4, 5, 7, 9, 11},  // major
    {0, 2, 3, 5, 7, 8, 10},  // minor
    {0, 2, 3, 5, 7, 9, 10},  // dorian
    {0, 1, 3, 5, 7, 8, 10},  // phrygian
    {0, 2, 4, 6, 7, 9, 11},  // lydian
    {0, 2, 4, 5, 7, 9, 10},  // mixolydian
    {0, 1, 3, 5, 6, 8, 10},  // locrian
}};

int floor_div(int a, int b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

}  // namespace

MidiPayload edit(const MidiPayload& in, const Transpose& op, const Selection& selection) {
  return map_pitches(in, selection, fmt::format("Transposing by {} semitones", op.semitones),
                     [&](int pitch) { return pitch + op.semitones; });
}

MidiPayload edit(const MidiPayload& in, const DiatonicTranspose& op, const Selection& selection) {
  const std::array<int, 7>& scale = MODE_STEPS[static_cast<std::size_t>(op.mode)];
  // A note outside the scale moves with the scale note below it and keeps
  // its distance to it.
  return map_pitches(in, selection, fmt::format("Transposing by {} scale steps", op.steps), [&](int pitch) {
    const int from_tonic = pitch - op.tonic;
    int octave = floor_div(from_tonic, 12);
    const int within = from_tonic - octave * 12;
    int degree = 6;
    while (scale[static_cast<std::size_t>(degree)] > within)
      --degree;
    const int offset = within - scale[static_cast<std::size_t>(degree)];
    const int moved = degree + op.steps;
    octave += floor_div(moved, 7);
    const int landed = moved - floor_div(moved, 7) * 7;
    return op.tonic + octave * 12 + scale[static_cast<std::size_t>(landed)] + offset;
  });
}

MidiPayload edit(const MidiPayload& in, const Invert& op, const Selection& selection) {
  return map_pitches(in, selection, fmt::format("Inverting around {}", midi::midi_note_name(op.axis)),
                     [&](int pitch) { return 2 * op.axis - pitch; });
}

MidiPayload edit(const MidiPayload& in, const OctaveDouble& op, const Selection& selection) {
  MidiPayload out = in;
  const int shift = 12 * op.octaves;
  for (std::size_t t = 0; t < out.tracks.size(); ++t) {
    std::vector<Note>& notes = out.tracks[t].notes;
    // A copy that would leave the MIDI range, or land on a note already
    // there, is left out.
    std::set<std::tuple<int, std::int64_t, int>> present;
    for (const Note& note : notes)
      present.insert({note.channel, note.start, note.pitch});
    std::vector<Note> copies;
    for (const Note& note : notes) {
      if (!selection.holds(t, note)) continue;
      Note copy = note;
      copy.pitch += shift;
      if (copy.pitch < 0 || copy.pitch > 127) continue;
      if (!present.insert({copy.channel, copy.start, copy.pitch}).second) continue;
      copies.push_back(copy);
    }
    notes.insert(notes.end(), copies.begin(), copies.end());
    sort_notes(notes);
  }
  return out;
}

}  // namespace transform::detail
