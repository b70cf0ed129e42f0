// Which instructions ask for a clip to grow past its bars.
#include "midi/answer_fidelity.hpp"

#include <gtest/gtest.h>

namespace midi {
namespace {

TEST(InstructionExtendsClip, NamesMoreBarsThanTheClipHoldsOrAsksToGrow) {
  MidiPayload four_bars;
  four_bars.length_ticks = 4 * 4 * 480;
  struct Case {
    const char* instruction;
    bool extends;
  };
  const Case cases[] = {
      {"make it 8 bars long", true},
      {"write eight bars of drums", true},
      {"keep it 4 bars", false},
      {"transpose the first two bars", false},
      {"extend it", true},
      // A count past every integer asks for more bars than any clip holds.
      {"repeat it for 99999999999999999999999 bars", true},
      {"make it more syncopated", false},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.instruction);
    EXPECT_EQ(instruction_extends_clip(row.instruction, four_bars), row.extends);
  }
}

}  // namespace
}  // namespace midi
