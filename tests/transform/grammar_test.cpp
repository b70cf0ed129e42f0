// The instruction grammar as a table: the phrases it takes, with the
// operation each gives, and the near-misses it must leave to a model.
#include "transform/grammar.hpp"

#include <gtest/gtest.h>

namespace transform {
namespace {

using Kind = Target::Kind;

// One row: the words and the steps they must parse to, in the order they are said. A phrase joined
// by "and" gives two steps, each with its own target: "quantize the drums and then add swing" aims
// the first at the drums and leaves the second without a target.
struct Phrase {
  const char* said;
  std::vector<ParsedStep> steps;
};

// The empty target is what the parser gives when the words point at no part of the clip;
// resolve_targets later turns it into a step without a track.
ParsedStep all(Operation operation) {
  return {std::move(operation), {}};
}
// A role is a musical part such as bass or melody, kept as the word said. Whether a track plays it
// is settled by resolve_targets, so these rows can name a part without having a clip.
ParsedStep role(Operation operation, const char* word) {
  return {std::move(operation), {Kind::role, word}};
}
// Wording like "the Keys track" gives a name, expected here in lower case ("keys"). Finding the
// track "Keys" from it therefore has to ignore case.
ParsedStep named(Operation operation, const char* name) {
  return {std::move(operation), {Kind::name, name}};
}

// The text in a Transpose is the interval's name, used in the summary and empty when the words
// count semitones. A DiatonicTranspose holds scale steps, then the tonic as a pitch class: a third
// up is 2 steps, a fifth down is -4, and F# is 6. Relative percentages become scales: "reduce the
// velocity by 20%" gives 80, "10% louder" gives 110.
TEST(Grammar, TakesTheExactPhrases) {
  // Phrases that leave a value out pin the defaults: swing 60 on eighths, staccato 50, accents of
  // 20, compression of 50, a strum of 25 ms upwards, humanizing by 10 ms and 8. Naming one side of
  // humanize sets the other to 0, so "the timing by 15 ms" leaves velocities alone. "Push it back
  // a beat" is read as earlier, -1 beat.
  const std::vector<Phrase> phrases = {
      // Pitch.
      {"transpose up a fifth", {all(Transpose{7, "a perfect fifth"})}},
      {"Please transpose it up a fifth.", {all(Transpose{7, "a perfect fifth"})}},
      {"could you transpose the clip up a perfect fifth?", {all(Transpose{7, "a perfect fifth"})}},
      {"  Transpose   it  DOWN an octave please ", {all(Transpose{-12, "an octave"})}},
      {"transpose the bass down two octaves", {role(Transpose{-24, "2 octaves"}, "bass")}},
      {"transpose up 3 semitones", {all(Transpose{3, ""})}},
      {"transpose up three semitones", {all(Transpose{3, ""})}},
      {"transpose by -5", {all(Transpose{-5, ""})}},
      {"shift it up a minor third", {all(Transpose{3, "a minor third"})}},
      {"raise the melody a whole step", {role(Transpose{2, "a whole tone"}, "melody")}},
      {"lower it by a semitone", {all(Transpose{-1, "a semitone"})}},
      {"move the Keys track up a tritone", {named(Transpose{6, "a tritone"}, "keys")}},
      {"transpose up a third in D minor", {all(DiatonicTranspose{2, 2, Mode::minor})}},
      {"transpose it down a fifth in the key of F# major", {all(DiatonicTranspose{-4, 6, Mode::major})}},
      {"transpose up a second in Bb dorian", {all(DiatonicTranspose{1, 10, Mode::dorian})}},
      {"invert it around C4", {all(Invert{60})}},
      {"invert the melody around middle C", {role(Invert{60}, "melody")}},
      {"double it an octave up", {all(OctaveDouble{1})}},
      {"double the chords an octave below", {role(OctaveDouble{-1}, "chords")}},
      {"add an octave above", {all(OctaveDouble{1})}},
      // Time.
      {"quantize", {all(Quantize{})}},
      {"quantize to 1/16", {all(Quantize{{16}, 100, 0})}},
      {"quantise it to sixteenths", {all(Quantize{{16}, 100, 0})}},
      {"quantize the drums to 1/8", {role(Quantize{{8}, 100, 0}, "drums")}},
      {"quantize to eighth-note triplets", {all(Quantize{{8, true}, 100, 0})}},
      {"quantize to 1/16t at 50%", {all(Quantize{{16, true}, 50, 0})}},
      {"quantize to 1/32 with 75 percent strength", {all(Quantize{{32}, 75, 0})}},
      {"quantize to dotted eighths", {all(Quantize{{8, false, true}, 100, 0})}},
      {"quantize to 1/16 with a 20% window", {all(Quantize{{16}, 100, 20})}},
      {"quantize to 1/16 at fifty percent with a window of 10%", {all(Quantize{{16}, 50, 10})}},
      {"snap to the grid", {all(Quantize{})}},
      {"add swing", {all(Swing{60, 8})}},
      {"add 58% swing on the sixteenths", {all(Swing{58, 16})}},
      {"swing it 66%", {all(Swing{66, 8})}},
      {"swing the 16ths 55%", {all(Swing{55, 16})}},
      {"shift it later by 1 beat", {all(Shift{1, TimeUnit::beats})}},
      {"move the clip one bar later", {all(Shift{1, TimeUnit::bars})}},
      {"nudge it earlier by 10 ticks", {all(Shift{-10, TimeUnit::ticks})}},
      {"delay the hats by 5 ticks", {role(Shift{5, TimeUnit::ticks}, "hats")}},
      {"push it back a beat", {all(Shift{-1, TimeUnit::beats})}},
      {"make it double time", {all(TimeScale{true})}},
      {"half-time", {all(TimeScale{false})}},
      {"double the speed", {all(TimeScale{true})}},
      {"reverse it", {all(Reverse{})}},
      {"play it backwards", {all(Reverse{})}},
      // Length.
      {"make it legato", {all(Legato{})}},
      {"legato", {all(Legato{})}},
      {"make the bass staccato", {role(Staccato{50}, "bass")}},
      {"staccato 30%", {all(Staccato{30})}},
      {"shorten the notes to 75%", {all(Staccato{75})}},
      {"set the note length to 1/8", {all(FixedLength{{8}})}},
      {"make every note a sixteenth", {all(FixedLength{{16}})}},
      // Velocity.
      {"set the velocity to 100", {all(SetVelocity{100})}},
      {"set velocities of the drums to 90", {role(SetVelocity{90}, "drums")}},
      {"velocity 64", {all(SetVelocity{64})}},
      {"raise the velocity by 10", {all(AddVelocity{10})}},
      {"lower the velocities by twenty", {all(AddVelocity{-20})}},
      {"reduce the velocity by 20%", {all(ScaleVelocity{80})}},
      {"make it 10% louder", {all(ScaleVelocity{110})}},
      {"make it softer by 15", {all(AddVelocity{-15})}},
      {"scale the velocities to 90%", {all(ScaleVelocity{90})}},
      {"compress the velocities", {all(VelocitySpread{50, false, std::nullopt})}},
      {"compress the dynamics by 30% toward 80", {all(VelocitySpread{30, false, 80})}},
      {"expand the velocity range by 25%", {all(VelocitySpread{25, true, std::nullopt})}},
      {"crescendo from 40 to 100", {all(VelocityRamp{40, 100, {}, {}})}},
      {"add a decrescendo from 110 to 50 over bars 5 to 8", {all(VelocityRamp{110, 50, 5, 8})}},
      {"ramp the velocity from 30 to 90 over the whole clip", {all(VelocityRamp{30, 90, {}, {}})}},
      {"accent beats 2 and 4", {all(Accent{{2, 4}, 20})}},
      {"accent the downbeats by 15", {all(Accent{{1}, 15})}},
      {"accent beat 1 and 3 by 10", {all(Accent{{1, 3}, 10})}},
      // Feel.
      {"humanize", {all(Humanize{})}},
      {"humanise the timing by 15 ms", {all(Humanize{15, 0, std::nullopt})}},
      {"humanize the velocity by 12", {all(Humanize{0, 12, std::nullopt})}},
      {"humanize it with seed 42", {all(Humanize{10, 8, 42})}},
      {"strum the chords", {all(Strum{25, true})}},
      {"strum the chords down 40 ms apart", {all(Strum{40, false})}},
      {"strum it 30ms between notes", {all(Strum{30, true})}},
      // Two exact operations.
      {"transpose up an octave and quantize to 1/16",
       {all(Transpose{12, "an octave"}), all(Quantize{{16}, 100, 0})}},
      {"quantize the drums and then add swing", {role(Quantize{}, "drums"), all(Swing{60, 8})}},
  };
  for (const Phrase& phrase : phrases) {
    SCOPED_TRACE(phrase.said);
    const std::optional<std::vector<ParsedStep>> parsed = parse_instruction(phrase.said);
    // Guards the dereference below. ASSERT leaves the whole test, so the rows after a phrase that
    // fails to parse are not tried; a wrong step only fails its own row.
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, phrase.steps);
  }
}

// Parsing is all or nothing: an unknown half ("and add a harmony") refuses the whole sentence, and
// so does a third operation, though two are taken. A question mark passes after "could you" but
// not after a bare command. Values out of range are refused, not clamped, as with a swing of 90%
// or a velocity of 200.
TEST(Grammar, LeavesEverythingElseToAModel) {
  for (const char* said : {
           "what if I transpose up a fifth?",
           "transpose up a fifth and add a harmony",
           "make it happier",
           "make it jazzier",
           "make it better",
           "transpose up a fifth?",
           "transpose up a third",  // major or minor: the key decides
           "transpose it up a bit",
           "can you transpose up a fifth and make it jazzier?",
           "quantize to 1/12",
           "quantize to 1/16 at 150%",
           "swing it 90%",
           "add some swing",
           "make it louder",
           "louder",
           "crescendo from 100 to 40",  // that falls
           "set the velocity to 200",
           "invert it",
           "reverse a linked list",
           "what key is this in?",
           "add drums and a bassline",
           "transpose up a fifth and quantize to 1/16 and add swing",
           "make the line rise",
           "",
           "   ",
       }) {
    SCOPED_TRACE(said);
    EXPECT_EQ(parse_instruction(said), std::nullopt);
  }
}

// The two namings put the same key an octave apart: C4 in one and C3 in the other are both pitch
// 60. F#2 in the first is two octaves below C4, 36, plus 6 semitones, 42.
TEST(Grammar, ReadsNoteNamesUnderTheRequestsNaming) {
  // Give it only phrases that parse to an Invert first: the arrow needs a filled optional, and
  // std::get throws on another operation. The axis is returned by value, since the parsed steps
  // are gone when the lambda ends.
  const auto axis = [](const char* said, midi::PitchNaming naming) {
    return std::get<Invert>(parse_instruction(said, naming)->at(0).operation).axis;
  };
  EXPECT_EQ(axis("invert around C4", midi::PitchNaming::ableton), 60);
  EXPECT_EQ(axis("invert around C3", midi::PitchNaming::logic), 60);
  EXPECT_EQ(axis("invert around F#2", midi::PitchNaming::ableton), 42);
}

// One identical note per track, so that tracks differ in name and channel alone. Channel 9,
// counted from zero, is General MIDI's percussion channel.
midi::MidiPayload tracks(std::vector<std::pair<std::string, int>> named_channels) {
  midi::MidiPayload payload;
  for (const auto& [name, channel] : named_channels)
    payload.tracks.push_back(
        {name, {{.pitch = 40, .start = 0, .duration = 10, .velocity = 80, .channel = channel}}, {}});
  return payload;
}

TEST(ResolveTargets, FindsTheTrackAnInstructionNames) {
  // The order here gives the indexes expected below: drums 0, bass 1, keys 2. Words count tracks
  // from one, so "track 2" is index 1.
  const midi::MidiPayload band = tracks({{"Drum Kit", 9}, {"Bass", 0}, {"Keys", 1}});
  const midi::MidiPayload solo = tracks({{"Untitled", 0}});
  struct Row {
    const char* said;
    // A reference, so band and solo must outlive the rows.
    const midi::MidiPayload& clip;
    std::optional<std::optional<std::size_t>> track;  // outer nothing: not local
  };
  // An empty inner optional means the step covers the whole clip. It has to be spelled
  // std::optional<std::size_t>(), because a plain nullopt would empty the outer one and mean a
  // refusal. With a single track, "the bass" needs no match and resolves to the whole clip.
  const std::vector<Row> rows = {
      {"transpose up a fifth", band, std::optional<std::size_t>()},
      {"transpose the bass up a fifth", band, std::optional<std::size_t>(1)},
      {"quantize the drums", band, std::optional<std::size_t>(0)},
      {"quantize the keys track", band, std::optional<std::size_t>(2)},
      {"quantize track 2", band, std::optional<std::size_t>(1)},
      {"quantize the strings track", band, std::nullopt},
      {"quantize the melody", band, std::nullopt},             // no track plays it
      {"transpose the drums up a fifth", band, std::nullopt},  // drums are never transposed
      {"transpose the bass up a fifth", solo, std::optional<std::size_t>()},
      {"accent beat 4", band, std::optional<std::size_t>()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.said);
    // The phrase is dereferenced unchecked, so a row must use words the grammar takes; what is
    // under test is the refusal by resolve_targets.
    const std::optional<std::vector<Step>> steps = resolve_targets(*parse_instruction(row.said), row.clip);
    // Once both sides agree on having a value, row.track can be dereferenced below whenever steps
    // is filled.
    ASSERT_EQ(steps.has_value(), row.track.has_value());
    if (steps) {
      EXPECT_EQ(steps->at(0).track, *row.track);
    }
  }
  // The same phrase resolves on the band above, but a bar of three beats has no beat 4 to accent,
  // so the request is refused as a whole.
  midi::MidiPayload waltz = solo;
  waltz.beats_per_bar = 3;
  EXPECT_EQ(resolve_targets(*parse_instruction("accent beat 4"), waltz), std::nullopt);
}

}  // namespace
}  // namespace transform
