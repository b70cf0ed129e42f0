// The instructions that name an exact operation, in the words producers use:
// "transpose up a fifth", "quantize the drums to 1/16 at 50 %", "swing the
// sixteenths 58 %", "make it staccato", "crescendo from 40 to 100 over bars
// 1 to 4", "humanize with seed 7", "strum the chords 30 ms apart". The whole
// instruction must match: letter case, blanks, "please", "could you", a
// closing full stop and object words ("it", "the clip", "the bass", "the
// Keys track") are allowed around it; numbers come in digits or words. Two
// operations joined by "and" match when both do. Anything else (a question,
// a judgement such as "make it happier", a request mixing an exact operation
// with another) matches nothing and goes to a model.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "midi/payload.hpp"
#include "transform/operations.hpp"

namespace transform {

// Longest instruction the grammar reads; longer ones are never exact.
inline constexpr std::size_t MAX_INSTRUCTION_CHARS = 240;

// The tracks an instruction speaks of.
struct Target {
  enum class Kind { all, role, name };
  Kind kind = Kind::all;
  std::string text{};  // the role word ("bass") or the track's name as said
  bool operator==(const Target&) const = default;
};

struct ParsedStep {
  Operation operation;
  Target target{};
  bool operator==(const ParsedStep&) const = default;
};

// Reads a note value: "1/16", "1/8t", "1/8 triplet", "1/8 dotted",
// "sixteenths", "eighth note triplets", "dotted quarter".
std::optional<NoteValue> parse_note_value(std::string_view text);

// Reads a key's tonic ("d", "f#", "bb", "e flat") as a pitch class, and a
// mode's name ("minor", "dorian", "ionian").
std::optional<int> parse_pitch_class(std::string_view text);
std::optional<Mode> parse_mode(std::string_view text);

// Returns the one or two operations `instruction` names exactly, or nothing.
// Note names ("invert around C4") count octaves as `naming` does.
std::optional<std::vector<ParsedStep>> parse_instruction(
    std::string_view instruction, midi::PitchNaming naming = midi::PitchNaming::ableton);

// Returns the steps with their targets found among the clip's tracks, or
// nothing when the clip does not fit them: a named track it lacks, a role
// that several tracks (or none of several tracks) fill, an operation that
// would touch no note (a transposition of a drum track), a beat the bar
// does not have.
std::optional<std::vector<Step>> resolve_targets(const std::vector<ParsedStep>& steps,
                                                 const midi::MidiPayload& payload);

}  // namespace transform
