// Exact edits of a clip, done by a function instead of a model: transposition
// (chromatic, diatonic in a key, inversion, octave doubling), timing
// (quantize, swing, shift, double and half time, reverse), note lengths
// (legato, staccato, a fixed length), velocities (set, add, scale, compress
// or expand, ramps, accents), humanizing with a seed, and strummed chords.
//
//   const transform::Applied done = transform::apply(payload, {{transform::Transpose{7}}});
//   midi::write_midi_payload(done.payload, path);  // done.summary: "Transposed up ..."
//
// Every operation keeps what it does not change: the notes it does not
// select, every tick, velocity, channel and pitch it has no business with,
// the other tracks, the tempo and the bar length. Notes on the drum channel
// (channel 10, 9 counted from 0) are never transposed, lengthened or strummed.
// Positions are counted from the start of each bar, so grids, swing and
// accents follow the clip's meter (3/4, 6/8). Functions are pure: they
// return a new payload and never touch a file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/errors.hpp"
#include "midi/payload_model.hpp"

namespace transform {

// The drum channel, counted from 0.
inline constexpr int DRUM_CHANNEL = 9;

// An operation that cannot be done as asked (a pitch beyond the MIDI range,
// a note moved before the clip's start, a track the clip does not have).
// `field` names the operation's member at fault when one is.
class TransformError : public core::DomainError {
 public:
  explicit TransformError(const std::string& message, std::string field = {})
      : core::DomainError(core::ErrorKind::invalid_input, message), field_(std::move(field)) {}
  const std::string& field() const { return field_; }

 private:
  std::string field_;
};

// A note value: 1/denominator of a whole note, optionally a triplet (two
// thirds of it) or dotted (one and a half times it).
struct NoteValue {
  int denominator = 16;  // 1, 2, 4, 8, 16, 32 or 64
  bool triplet = false;
  bool dotted = false;

  // Its length in ticks at `ticks_per_beat` (a beat is a quarter note),
  // rounded half to even, at least 1.
  std::int64_t ticks(int ticks_per_beat) const;
  // "1/16", "1/8 triplet", "1/8 dotted".
  std::string text() const;
  bool operator==(const NoteValue&) const = default;
};

// Returns true when `denominator` is one of the note values above.
bool valid_denominator(int denominator);

enum class Mode { major, minor, dorian, phrygian, lydian, mixolydian, locrian };

// Pitch.
struct Transpose {
  int semitones = 0;
  std::string interval{};  // how it was asked ("a perfect fifth"); empty: in semitones
  bool operator==(const Transpose&) const = default;
};
struct DiatonicTranspose {
  int steps = 0;  // scale steps: +2 is up a third
  int tonic = 0;  // pitch class, 0 = C
  Mode mode = Mode::major;
  bool operator==(const DiatonicTranspose&) const = default;
};
struct Invert {
  int axis = 60;  // the pitch each note is mirrored around
  bool operator==(const Invert&) const = default;
};
struct OctaveDouble {
  int octaves = 1;  // +1: an octave above; -1: an octave below
  bool operator==(const OctaveDouble&) const = default;
};

// Time.
struct Quantize {
  NoteValue grid{};
  int strength = 100;  // percent of the way to the grid
  int window = 0;      // percent of the grid: notes this close are left alone
  bool operator==(const Quantize&) const = default;
};
struct Swing {
  int percent = 60;     // where the off-beat lands in its pair: 50 straight, 66 a triplet feel
  int denominator = 8;  // 8: eighths, 16: sixteenths
  bool operator==(const Swing&) const = default;
};
enum class TimeUnit { ticks, beats, bars };
struct Shift {
  std::int64_t amount = 0;  // later when positive
  TimeUnit unit = TimeUnit::ticks;
  bool operator==(const Shift&) const = default;
};
struct TimeScale {
  bool double_time = true;  // double: every position and length halved; half: doubled
  bool operator==(const TimeScale&) const = default;
};
struct Reverse {
  bool operator==(const Reverse&) const = default;
};

// Length.
struct Legato {
  bool operator==(const Legato&) const = default;
};
struct Staccato {
  int gate = 50;  // percent of each length kept
  bool operator==(const Staccato&) const = default;
};
struct FixedLength {
  NoteValue value{};
  bool operator==(const FixedLength&) const = default;
};

// Velocity.
struct SetVelocity {
  int value = 100;
  bool operator==(const SetVelocity&) const = default;
};
struct AddVelocity {
  int delta = 0;
  bool operator==(const AddVelocity&) const = default;
};
struct ScaleVelocity {
  int percent = 100;
  bool operator==(const ScaleVelocity&) const = default;
};
struct VelocitySpread {
  int percent = 50;  // how far each distance to the centre shrinks (or grows)
  bool expand = false;
  std::optional<int> centre;  // absent: the mean of the selected notes
  bool operator==(const VelocitySpread&) const = default;
};
struct VelocityRamp {
  int from = 40;
  int to = 100;
  std::optional<int> first_bar;  // absent: the whole clip
  std::optional<int> last_bar;
  bool operator==(const VelocityRamp&) const = default;
};
struct Accent {
  std::vector<int> beats{1};  // beats of the bar, from 1
  int amount = 20;
  bool operator==(const Accent&) const = default;
};

// Feel.
struct Humanize {
  int timing_ms = 10;                 // each start moves by up to this much either way
  int velocity = 8;                   // each velocity moves by up to this much either way
  std::optional<std::uint64_t> seed;  // absent: a fresh one, reported
  bool operator==(const Humanize&) const = default;
};
struct Strum {
  int ms = 25;     // between one note of a chord and the next
  bool up = true;  // up: lowest note first; down: highest first
  bool operator==(const Strum&) const = default;
};

using Operation = std::variant<Transpose, DiatonicTranspose, Invert, OctaveDouble, Quantize, Swing, Shift,
                               TimeScale, Reverse, Legato, Staccato, FixedLength, SetVelocity, AddVelocity,
                               ScaleVelocity, VelocitySpread, VelocityRamp, Accent, Humanize, Strum>;

// An operation and the track it is limited to (by index; absent: every
// track it suits).
struct Step {
  Operation operation;
  std::optional<std::size_t> track{};
  bool operator==(const Step&) const = default;
};

// What the clip around the notes says.
struct ClipFrame {
  // The clip's length in ticks (its end of track); absent: the last note's
  // end, rounded up to a whole bar.
  std::optional<std::int64_t> length{};
};

struct Applied {
  midi::MidiPayload payload;
  std::string what;     // "transpose up a perfect fifth (7 semitones)"
  std::string summary;  // "Transposed up a perfect fifth (7 semitones); drums left as they were."
  std::optional<std::uint64_t> seed{};  // the seed a humanize step used
  bool changed = false;                 // false when no note differs from the input
};

// Applies the steps in order. Throws TransformError when one cannot be done.
Applied apply(const midi::MidiPayload& payload, const std::vector<Step>& steps, const ClipFrame& frame = {});

// One operation on one payload (the steps above are made of these).
// `seed_used` receives the seed of a humanize step.
midi::MidiPayload apply_operation(const midi::MidiPayload& payload, const Operation& operation,
                                  std::optional<std::size_t> track, const ClipFrame& frame = {},
                                  std::uint64_t* seed_used = nullptr);

// Returns true when the operation leaves drum-channel notes alone.
bool skips_drums(const Operation& operation);

// Returns true when the operation would touch at least one note of the
// payload (a transposition of a drum track touches none).
bool touches_notes(const midi::MidiPayload& payload, const Operation& operation,
                   std::optional<std::size_t> track);

// The clip's length as `frame` gives it or as the notes end, in whole bars.
std::int64_t clip_length(const midi::MidiPayload& payload, const ClipFrame& frame = {});

// "C", "C#", ... and the mode's name, for summaries.
std::string key_name(int tonic, Mode mode);

// Half-to-even rounding of numerator / denominator (denominator > 0).
std::int64_t round_ratio(std::int64_t numerator, std::int64_t denominator);

}  // namespace transform
