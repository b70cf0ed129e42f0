/*
 * Applies typed operations to a clip's notes and words what was done. apply runs the steps in
 * order, each on the payload the last one returned, and joins their descriptions into a progress
 * line and a summary. For each step apply_operation builds a Selection of the notes in reach and
 * passes it to the matching detail::edit overload. The same Selection serves touches_notes, so
 * asking whether an operation reaches a note and running it agree. The rest is arithmetic and
 * ordering that edits can share: exact rounding, note lengths in ticks, note order and the clip's
 * length in bars.
 */
#include "transform/operations.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <tuple>

#include "midi/numbers.hpp"
#include "transform/edits.hpp"

namespace transform {

using midi::MidiPayload;
using midi::Note;

// Rounds to the nearest integer with ties to the even one, in integers alone so that no precision
// is lost. 5/2 gives 2 and 7/2 gives 4. The denominator must be positive.
std::int64_t round_ratio(std::int64_t numerator, std::int64_t denominator) {
  std::int64_t quotient = numerator / denominator;
  std::int64_t remainder = numerator % denominator;
  // Division truncates toward zero, so a negative remainder is moved up to get the floor. For -5/2
  // the pair -2, -1 becomes -3, 1; that is a tie on an odd quotient, which then goes up to -2.
  if (remainder < 0) remainder += denominator, --quotient;  // floor
  const std::int64_t twice = 2 * remainder;
  if (twice > denominator || (twice == denominator && quotient % 2 != 0)) ++quotient;
  return quotient;
}

// A power of two has a single bit set, so n & (n - 1) is 0 for it. 12 & 11 leaves 8, and 12 is
// refused.
bool valid_denominator(int denominator) {
  return denominator >= 1 && denominator <= 64 && (denominator & (denominator - 1)) == 0;
}

// A whole note is four beats. Triplet and dotted scale the fraction before the one division, so
// rounding happens once. At 480 ticks per beat an eighth triplet is 3840 / 24 = 160 and a dotted
// quarter 5760 / 8 = 720. The result is at least 1, so that a coarse resolution cannot give a
// length of zero: a 1/64 at 4 ticks per beat is 16 / 64, which rounds to 0 and becomes 1.
std::int64_t NoteValue::ticks(int ticks_per_beat) const {
  std::int64_t numerator = std::int64_t{4} * ticks_per_beat, denominator_ticks = denominator;
  if (triplet) numerator *= 2, denominator_ticks *= 3;
  if (dotted) numerator *= 3, denominator_ticks *= 2;
  return std::max<std::int64_t>(1, round_ratio(numerator, denominator_ticks));
}

std::string NoteValue::text() const {
  return fmt::format("1/{}{}{}", denominator, triplet ? " triplet" : "", dotted ? " dotted" : "");
}

// The names must stand in the order of the Mode enumerators, whose value is the index. The tonic
// may be any int: -1 wraps to 11.
std::string key_name(int tonic, Mode mode) {
  static constexpr std::array<std::string_view, 7> MODES{"major",  "minor",      "dorian", "phrygian",
                                                         "lydian", "mixolydian", "locrian"};
  return fmt::format("{} {}", midi::PITCH_NAMES[static_cast<std::size_t>(((tonic % 12) + 12) % 12)],
                     MODES[static_cast<std::size_t>(mode)]);
}

namespace detail {

// std::sort is not stable, so the later fields break ties: notes that start together still come
// out in one defined order whatever order they came in.
void sort_notes(std::vector<Note>& notes) {
  std::sort(notes.begin(), notes.end(), [](const Note& a, const Note& b) {
    return std::tie(a.start, a.channel, a.pitch, a.duration, a.velocity) <
           std::tie(b.start, b.channel, b.pitch, b.duration, b.velocity);
  });
}

// Each note is tested against the selection just before its own edit. `edit` may change a note but
// must not add or remove any in the track, since the loop is walking that vector.
void for_selected(MidiPayload& payload, const Selection& selection, const std::function<void(Note&)>& edit) {
  for (std::size_t t = 0; t < payload.tracks.size(); ++t) {
    std::vector<Note>& notes = payload.tracks[t].notes;
    bool any = false;
    for (Note& note : notes)
      if (selection.holds(t, note)) edit(note), any = true;
    // An edit may move starts, so the order is restored here, after the loop; sorting inside it
    // would shift notes not yet visited. A track with no selected note keeps its order untouched.
    if (any) sort_notes(notes);
  }
}

// Without a positive tempo 120 bpm is assumed. At 480 ticks per beat and 120 bpm, 30 ms is 30 *
// 480 * 120 / 60000 = 28.8, so 29 ticks.
std::int64_t ms_to_ticks(const MidiPayload& payload, double ms) {
  const double bpm = payload.bpm && *payload.bpm > 0 ? *payload.bpm : 120.0;
  return midi::round_half_even(ms * midi::payload_ticks_per_beat(payload) * bpm / 60000.0);
}

}  // namespace detail

namespace {

using detail::Selection;

// Merges several lambdas into one visitor for std::visit. Where no generic lambda is among them,
// as in word(), an Operation alternative without its own lambda does not compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// The count is printed with its sign, so callers pass a magnitude and put the direction in words.
std::string plural(std::int64_t count, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", count, std::abs(count) == 1 ? one : many);
}

std::string up_down(std::int64_t amount) {
  return amount < 0 ? "down" : "up";
}

// Interval names count both end notes, so the name is one ahead of the steps: 4 steps are a fifth
// and 7 an octave. Index 0 only pads the table; 0 steps and sizes above 7 are written as a count,
// such as "8 scale steps".
std::string steps_name(int steps) {
  static constexpr std::array<std::string_view, 8> NAMES{"",        "a second", "a third",   "a fourth",
                                                         "a fifth", "a sixth",  "a seventh", "an octave"};
  const int size = std::abs(steps);
  if (size >= 1 && size <= 7) return std::string(NAMES[static_cast<std::size_t>(size)]);
  return plural(size, "scale step", "scale steps");
}

// The last beat is joined by "and", the others by commas: 1, 2, 4 reads "1, 2 and 4".
std::string beats_list(const std::vector<int>& beats) {
  std::string out;
  for (std::size_t i = 0; i < beats.size(); ++i) {
    if (i > 0) out += i + 1 == beats.size() ? " and " : ", ";
    out += std::to_string(beats[i]);
  }
  return out;
}

// How a step reads: the imperative for the progress line, the past for the summary.
struct Wording {
  std::string what;
  std::string done;
};

// `seed` matters to Humanize alone. It is passed in because the operation's own seed may be empty
// when one was drawn at random. The texts have no closing stop, since apply() adds the track,
// joins the steps and ends the sentence.
Wording word(const Operation& operation, std::optional<std::uint64_t> seed) {
  // Puts the same ending behind both verbs, so the progress line and the summary cannot differ in
  // their numbers.
  const auto both = [](std::string_view verb_now, std::string_view verb_done, const std::string& rest) {
    return Wording{fmt::format("{} {}", verb_now, rest), fmt::format("{} {}", verb_done, rest)};
  };
  return std::visit(
      Overloaded{
          [&](const Transpose& op) {
            const std::string semis = plural(std::abs(op.semitones), "semitone", "semitones");
            const std::string rest =
                op.interval.empty() ? fmt::format("{} {}", up_down(op.semitones), semis)
                                    : fmt::format("{} {} ({})", up_down(op.semitones), op.interval, semis);
            return both("transpose", "Transposed", rest);
          },
          [&](const DiatonicTranspose& op) {
            return both("transpose", "Transposed",
                        fmt::format("{} {} in {}", up_down(op.steps), steps_name(op.steps),
                                    key_name(op.tonic, op.mode)));
          },
          [&](const Invert& op) {
            return both("invert", "Inverted", "around " + midi::midi_note_name(op.axis));
          },
          [&](const OctaveDouble& op) {
            const int size = std::abs(op.octaves);
            return both("double", "Doubled",
                        fmt::format("{} {}", size == 1 ? "an octave" : plural(size, "octave", "octaves"),
                                    op.octaves < 0 ? "below" : "above"));
          },
          [&](const Quantize& op) {
            std::string rest = "to " + op.grid.text();
            // Strength and window are mentioned only when they depart from 100 and 0, so a plain
            // quantize reads "Quantized to 1/16".
            if (op.strength != 100) rest += fmt::format(" at {} % strength", op.strength);
            if (op.window > 0)
              rest += fmt::format(", leaving notes within {} % of the grid as they were", op.window);
            return both("quantize", "Quantized", rest);
          },
          [&](const Swing& op) {
            return both(
                "swing", "Swung",
                fmt::format("the {} at {} %", op.denominator == 16 ? "sixteenths" : "eighths", op.percent));
          },
          [&](const Shift& op) {
            const std::string unit = op.unit == TimeUnit::ticks ? plural(std::abs(op.amount), "tick", "ticks")
                                     : op.unit == TimeUnit::beats
                                         ? plural(std::abs(op.amount), "beat", "beats")
                                         : plural(std::abs(op.amount), "bar", "bars");
            return both("shift", "Shifted",
                        fmt::format("{} by {}", op.amount < 0 ? "earlier" : "later", unit));
          },
          [&](const TimeScale& op) {
            return op.double_time
                       ? Wording{"double time", "Made it double time (positions and lengths halved)"}
                       : Wording{"half time", "Made it half time (positions and lengths doubled)"};
          },
          [&](const Reverse&) {
            return Wording{"reverse", "Reversed the notes (played backwards)"};
          },
          [&](const Legato&) {
            return Wording{"legato", "Made the notes legato (each runs to the next start)"};
          },
          [&](const Staccato& op) {
            return Wording{fmt::format("staccato ({} % gate)", op.gate),
                           fmt::format("Made the notes staccato ({} % of each length)", op.gate)};
          },
          [&](const FixedLength& op) {
            return Wording{"set every length to " + op.value.text(), "Set every note to " + op.value.text()};
          },
          [&](const SetVelocity& op) {
            return both("set", "Set", fmt::format("every velocity to {}", op.value));
          },
          [&](const AddVelocity& op) {
            // The verb carries the sign: a delta of -10 reads "Lowered velocities by 10".
            return op.delta < 0 ? both("lower", "Lowered", fmt::format("velocities by {}", -op.delta))
                                : both("raise", "Raised", fmt::format("velocities by {}", op.delta));
          },
          [&](const ScaleVelocity& op) {
            return both("scale", "Scaled", fmt::format("velocities to {} %", op.percent));
          },
          [&](const VelocitySpread& op) {
            const std::string centre = op.centre ? std::to_string(*op.centre) : "their average";
            return op.expand ? both("expand", "Expanded",
                                    fmt::format("velocities by {} % away from {}", op.percent, centre))
                             : both("compress", "Compressed",
                                    fmt::format("velocities by {} % toward {}", op.percent, centre));
          },
          [&](const VelocityRamp& op) {
            // Only first_bar is tested before both are read, so a ramp must have both bars set or
            // neither.
            const std::string over = op.first_bar
                                         ? fmt::format("over bars {} to {}", *op.first_bar, *op.last_bar)
                                         : std::string("over the clip");
            return both("ramp", "Ramped", fmt::format("velocities from {} to {} {}", op.from, op.to, over));
          },
          [&](const Accent& op) {
            return both("accent", "Accented",
                        fmt::format("{} {} by {}", op.beats.size() == 1 ? "beat" : "beats",
                                    beats_list(op.beats), op.amount));
          },
          [&](const Humanize& op) {
            const std::string rest = fmt::format("timing by up to {} ms and velocity by up to {} (seed {})",
                                                 op.timing_ms, op.velocity, seed.value_or(0));
            return both("humanize", "Humanized", rest);
          },
          [&](const Strum& op) {
            return both(
                "strum", "Strummed",
                fmt::format("the chords {}, {} ms between notes", op.up ? "upward" : "downward", op.ms));
          },
      },
      operation);
}

// The drum rule holds for a named track as well: transposing a track that contains nothing but
// drum notes selects nothing.
Selection selection_of(const Operation& operation, std::optional<std::size_t> track) {
  return {.track = track, .drums = !skips_drums(operation)};
}

// Drums are recognised by each note's channel, not by the track's name, so a track that mixes
// drums with other notes counts. Without a track the whole clip is searched.
bool has_drums(const MidiPayload& payload, std::optional<std::size_t> track) {
  for (std::size_t t = 0; t < payload.tracks.size(); ++t)
    if (!track || *track == t)
      for (const Note& note : payload.tracks[t].notes)
        if (note.channel == DRUM_CHANNEL) return true;
  return false;
}

std::string lower_first(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

}  // namespace

// These operations change pitch or length, or spread chords. On the drum channel a pitch picks an
// instrument, so moving it would swap one drum for another. Timing and velocity operations do
// reach drums, and so will a new operation unless it is added to this list.
bool skips_drums(const Operation& operation) {
  return std::holds_alternative<Transpose>(operation) ||
         std::holds_alternative<DiatonicTranspose>(operation) || std::holds_alternative<Invert>(operation) ||
         std::holds_alternative<OctaveDouble>(operation) || std::holds_alternative<Legato>(operation) ||
         std::holds_alternative<Staccato>(operation) || std::holds_alternative<FixedLength>(operation) ||
         std::holds_alternative<Strum>(operation);
}

// True means that at least one note is in reach, not that the edit would alter it: quantizing
// notes already on the grid still gives true.
bool touches_notes(const MidiPayload& payload, const Operation& operation, std::optional<std::size_t> track) {
  const Selection selection = selection_of(operation, track);
  for (std::size_t t = 0; t < payload.tracks.size(); ++t)
    for (const Note& note : payload.tracks[t].notes)
      if (selection.holds(t, note)) return true;
  return false;
}

// Returns whole bars that cover both the frame's length and the end of the last note, and one bar
// for an empty clip. With bars of 1920 ticks and a last note ending at 2000, (2000 + 1919) / 1920
// gives 2 bars, so 3840.
std::int64_t clip_length(const MidiPayload& payload, const ClipFrame& frame) {
  const std::int64_t bar = midi::payload_bar_ticks(payload);
  std::int64_t end = frame.length.value_or(0);
  for (const midi::PayloadTrack& track : payload.tracks)
    for (const Note& note : track.notes)
      end = std::max(end, note.start + note.duration);
  const std::int64_t bars = std::max<std::int64_t>(1, (end + bar - 1) / bar);
  return frame.length && *frame.length >= end ? std::max(*frame.length, bars * bar) : bars * bar;
}

// The input payload stays as it is and the edited one is returned. `seed_used` may be null; it is
// written only for Humanize, so a caller should not read it after other operations.
MidiPayload apply_operation(const MidiPayload& payload, const Operation& operation,
                            std::optional<std::size_t> track, const ClipFrame& frame,
                            std::uint64_t* seed_used) {
  // Must come before the selection is used: an index past the last track would otherwise match no
  // note and pass for an edit that changed nothing.
  if (track && *track >= payload.tracks.size())
    throw TransformError(fmt::format("The clip has no track {}", *track), "track");
  const Selection selection = selection_of(operation, track);
  // Reverse and Humanize need an extra argument, the clip's length and the seed. The generic
  // lambda takes the rest, because overload resolution prefers an exact non-template match over a
  // template.
  return std::visit(Overloaded{
                        [&](const Reverse& op) {
                          return detail::edit(payload, op, selection, clip_length(payload, frame));
                        },
                        [&](const Humanize& op) {
                          // A given seed is used as it is, 0 included. A drawn one is kept below
                          // 1000000 and reported through `seed_used`, so that the caller can name
                          // it.
                          const std::uint64_t seed = op.seed ? *op.seed : std::random_device{}() % 1000000;
                          if (seed_used) *seed_used = seed;
                          return detail::edit(payload, op, selection, seed);
                        },
                        [&](const auto& op) { return detail::edit(payload, op, selection); },
                    },
                    operation);
}

Applied apply(const MidiPayload& payload, const std::vector<Step>& steps, const ClipFrame& frame) {
  Applied applied{.payload = payload, .what = {}, .summary = {}};
  bool drums_kept = false;
  std::vector<Wording> words;
  for (const Step& step : steps) {
    std::uint64_t seed = 0;
    applied.payload = apply_operation(applied.payload, step.operation, step.track, frame, &seed);
    std::optional<std::uint64_t> used;
    // With several Humanize steps applied.seed ends up as the last one's, while each step's
    // wording shows its own.
    if (std::holds_alternative<Humanize>(step.operation)) used = applied.seed = seed;
    Wording wording = word(step.operation, used);
    if (step.track) {
      // The index is already checked here, since apply_operation throws for a track that does not
      // exist. A track without a name is given by its number from 1.
      const std::string& name = payload.tracks[*step.track].name;
      const std::string on = name.empty() ? fmt::format(" on track {}", *step.track + 1) : " on " + name;
      wording.what += on, wording.done += on;
    }
    words.push_back(std::move(wording));
    // Once a step that skips drums has met drum notes in its tracks, the flag stays set for the
    // steps that follow.
    drums_kept = drums_kept || (skips_drums(step.operation) && has_drums(payload, step.track));
  }
  for (std::size_t i = 0; i < words.size(); ++i) {
    applied.what += (i > 0 ? " and " : "") + words[i].what;
    // Later steps lose their capital so that the whole reads as one sentence: "Transposed up 7
    // semitones and quantized to 1/16."
    applied.summary += i > 0 ? " and " + lower_first(words[i].done) : words[i].done;
  }
  applied.summary += drums_kept ? "; drums left as they were." : ".";
  // The comparison is with the input, not step by step, so steps that cancel each other out count
  // as no change.
  applied.changed = applied.payload.tracks != payload.tracks;
  return applied;
}

}  // namespace transform
