// A clip diff told in a producer's words: "Moved 8 notes an eighth earlier;
// shortened 16 notes to half; no notes added or removed". A shift or a new
// length that every changed note shares is named as a note value (or bars)
// when it is one, in ticks otherwise; shifts that differ are given as a range.
#pragma once

#include <cstdint>
#include <string>

#include "midi/clip_diff.hpp"

namespace midi_view {

// Returns "an eighth", "a dotted quarter", "a bar", "2 bars" for a span of
// `ticks`, or "" when it is no such value.
std::string note_value_name(std::int64_t ticks, int ticks_per_beat, int beats_per_bar);

// The sentence for a whole diff, without a final full stop.
std::string describe_diff(const midi::ClipDiff& diff);

}  // namespace midi_view
