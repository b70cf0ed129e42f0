/*
 * Turns a clip diff into one sentence. The changed notes are first sorted into lists by kind of
 * change, and each list that is not empty yields one phrase; a phrase about added and removed
 * notes closes the sentence. Each phrase builder looks for the simplest statement that holds for
 * its whole list, such as one shared shift or ratio, and falls back to a range or a count per
 * direction. Lengths of time pass through span(), which prefers note values to ticks.
 */
#include "change_words.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <vector>

namespace midi_view {
namespace {

using midi::ChangeCounts;
using midi::NoteChange;

std::string notes(std::size_t count) {
  return fmt::format("{} note{}", count, count == 1 ? "" : "s");
}

// "an eighth", "about an eighth" within a 1/24 beat of one (a played or
// staccato length), else "120 ticks".
std::string span(std::int64_t ticks, const midi::ClipDiff& diff) {
  const std::string value = note_value_name(ticks, diff.ticks_per_beat, diff.beats_per_bar);
  if (!value.empty()) return value;
  // At 480 ticks a beat the tolerance is 20, so 230 ticks finds 240 at a distance of 10 and
  // becomes "about an eighth". Below 24 ticks a beat it is 0 and the search is skipped.
  const std::int64_t near = diff.ticks_per_beat / 24;
  // Searching outwards makes the nearest note value win; at equal distance the shorter one is
  // tried first.
  for (std::int64_t off = 1; off <= near; ++off)
    for (const std::int64_t candidate : {ticks - off, ticks + off}) {
      const std::string close = note_value_name(candidate, diff.ticks_per_beat, diff.beats_per_bar);
      if (!close.empty()) return "about " + close;
    }
  return fmt::format("{} tick{}", ticks, ticks == 1 ? "" : "s");
}

// The values `of` gives for the changes that show `shows`.
std::vector<std::int64_t> values(const std::vector<const NoteChange*>& changes,
                                 const std::function<std::int64_t(const NoteChange&)>& of) {
  std::vector<std::int64_t> out;
  for (const NoteChange* change : changes)
    out.push_back(of(*change));
  return out;
}

// False for an empty list, so a true result also tells the caller that the first element exists.
bool uniform(const std::vector<std::int64_t>& v) {
  return !v.empty() && std::all_of(v.begin(), v.end(), [&](std::int64_t x) { return x == v.front(); });
}

std::size_t count_if(const std::vector<std::int64_t>& v, bool (*test)(std::int64_t)) {
  return static_cast<std::size_t>(std::count_if(v.begin(), v.end(), test));
}

bool negative(std::int64_t x) {
  return x < 0;
}
bool positive(std::int64_t x) {
  return x > 0;
}

// "by 10 to 240 ticks" over the sizes of `v`.
std::string range_of(const std::vector<std::int64_t>& v) {
  // Needs a list that is not empty. Signs are dropped: -10 and 240 give "by 10 to 240 ticks".
  std::int64_t low = std::abs(v.front()), high = low;
  for (const std::int64_t x : v) {
    low = std::min(low, std::abs(x));
    high = std::max(high, std::abs(x));
  }
  return fmt::format("by {} to {} ticks", low, high);
}

// "(5 earlier, 3 later)", or "" when all go one way.
std::string split(const std::vector<std::int64_t>& v, const char* down, const char* up) {
  // Zeros count for neither side. The result starts with its own blank, so callers append it
  // directly: -30, -10 and 20 give " (2 earlier, 1 later)".
  const std::size_t downs = count_if(v, negative), ups = count_if(v, positive);
  if (downs == 0 || ups == 0) return "";
  return fmt::format(" ({} {}, {} {})", downs, down, ups, up);
}

std::string moved_words(const std::vector<const NoteChange*>& moved, const midi::ClipDiff& diff) {
  const auto shifts = values(moved, [](const NoteChange& c) { return c.start_shift(); });
  // The sign of the first shift can speak for all, because `way` is used only when the shifts are
  // equal or split() found no mix of directions.
  const char* way = shifts.front() < 0 ? "earlier" : "later";
  if (uniform(shifts))
    return fmt::format("moved {} {} {}", notes(moved.size()), span(std::abs(shifts[0]), diff), way);
  const std::string directions = split(shifts, "earlier", "later");
  // Shifts of -120 and -240 read "moved 2 notes earlier by 120 to 240 ticks"; -120 and 240 read
  // "moved 2 notes by 120 to 240 ticks (1 earlier, 1 later)".
  return fmt::format("moved {} {}{}{}", notes(moved.size()), directions.empty() ? std::string(way) + " " : "",
                     range_of(shifts), directions);
}

// New length to old length as whole numbers, with the words that end the phrase.
struct Ratio {
  int after, before;
  const char* words;
};
constexpr Ratio RATIOS[] = {{1, 2, "to half"},
                            {1, 3, "to a third"},
                            {1, 4, "to a quarter"},
                            {2, 3, "to two thirds"},
                            {3, 4, "to three quarters"},
                            {2, 1, "to double"},
                            {3, 2, "by half again"},
                            {3, 1, "to three times their length"},
                            {4, 1, "to four times their length"}};

std::string resized_words(const std::vector<const NoteChange*>& resized, const midi::ClipDiff& diff) {
  const auto changes = values(resized, [](const NoteChange& c) { return c.duration_change(); });
  const std::size_t shorter = count_if(changes, negative), longer = count_if(changes, positive);
  const char* verb = shorter == 0 ? "lengthened" : longer == 0 ? "shortened" : "resized";
  // Ratios are tried first because they can cover notes of different lengths: 480 to 240 and 240
  // to 120 are both "to half".
  for (const Ratio& ratio : RATIOS) {
    const bool all = std::all_of(resized.begin(), resized.end(), [&](const NoteChange* c) {
      // Multiplying crosswise avoids division, so only exact ratios match: 240 * 2 == 480 * 1 is a
      // half, while 100 to 33 is not a third, as 99 != 100.
      return c->after->duration * ratio.before == c->before->duration * ratio.after;
    });
    if (all) return fmt::format("{} {} {}", verb, notes(resized.size()), ratio.words);
  }
  const auto lengths = values(resized, [](const NoteChange& c) { return c.after->duration; });
  // Notes of different lengths may all end at the same one. If some grew and others shrank,
  // neither verb fits and the phrase becomes "made ... long".
  if (uniform(lengths)) {
    const std::string value = span(lengths[0], diff);
    return shorter && longer ? fmt::format("made {} {} long", notes(resized.size()), value)
                             : fmt::format("{} {} to {} each", verb, notes(resized.size()), value);
  }
  if (uniform(changes))
    return fmt::format("{} {} by {}", verb, notes(resized.size()), span(std::abs(changes[0]), diff));
  return fmt::format("{} {} {}{}", verb, notes(resized.size()), range_of(changes),
                     split(changes, "shorter", "longer"));
}

std::string interval_words(int semitones) {
  const int size = std::abs(semitones);
  const char* way = semitones < 0 ? "down" : "up";
  // Whole octaves get their own words: 12 is "an octave" and 24 is "2 octaves", while 19 stays "19
  // semitones".
  if (size % 12 == 0)
    return size == 12 ? fmt::format("{} an octave", way) : fmt::format("{} {} octaves", way, size / 12);
  return fmt::format("{} {} semitone{}", way, size, size == 1 ? "" : "s");
}

std::string transposed_words(const std::vector<const NoteChange*>& transposed) {
  const auto shifts = values(transposed, [](const NoteChange& c) { return c.pitch_shift(); });
  if (uniform(shifts))
    return fmt::format("transposed {} {}", notes(transposed.size()),
                       interval_words(static_cast<int>(shifts[0])));
  return fmt::format("transposed {} by different intervals{}", notes(transposed.size()),
                     split(shifts, "down", "up"));
}

std::string velocity_words(const std::vector<const NoteChange*>& changed) {
  const auto changes = values(changed, [](const NoteChange& c) { return c.velocity_change(); });
  if (uniform(changes))
    return fmt::format("{} the velocity of {} by {}", changes[0] < 0 ? "lowered" : "raised",
                       notes(changed.size()), std::abs(changes[0]));
  // Different changes can still reach one level: 90 to 64 and 70 to 64 read "set the velocity of 2
  // notes to 64".
  const auto levels = values(changed, [](const NoteChange& c) { return c.after->velocity; });
  if (uniform(levels)) return fmt::format("set the velocity of {} to {}", notes(changed.size()), levels[0]);
  return fmt::format("changed the velocity of {}{}", notes(changed.size()),
                     split(changes, "softer", "louder"));
}

}  // namespace

std::string note_value_name(std::int64_t ticks, int ticks_per_beat, int beats_per_bar) {
  // Besides rejecting empty spans, this keeps `bar` above zero for the remainder and division
  // below.
  if (ticks <= 0 || ticks_per_beat <= 0) return "";
  // Widened to 64 bits before multiplying; a beat count below 1 is taken as 1.
  const std::int64_t bar = std::int64_t{ticks_per_beat} * std::max(1, beats_per_bar);
  // Bars are tested before note values. At 480 ticks a beat, 1920 ticks is "a bar" with four beats
  // to the bar but "a whole note" with three.
  if (ticks % bar == 0) return ticks == bar ? "a bar" : fmt::format("{} bars", ticks / bar);
  // Spans in quarter notes, as a fraction.
  const struct {
    int quarters, per;
    const char* name;
  } VALUES[] = {{4, 1, "a whole note"},      {3, 1, "a dotted half"},     {2, 1, "a half note"},
                {3, 2, "a dotted quarter"},  {1, 1, "a quarter"},         {3, 4, "a dotted eighth"},
                {1, 2, "an eighth"},         {1, 4, "a sixteenth"},       {1, 8, "a thirty-second"},
                {2, 3, "a quarter triplet"}, {1, 3, "an eighth triplet"}, {1, 6, "a sixteenth triplet"}};
  // Compared crosswise to stay in whole numbers: 160 ticks at 480 a beat is "an eighth triplet",
  // since 160 * 3 == 480 * 1.
  for (const auto& value : VALUES)
    if (ticks * value.per == std::int64_t{ticks_per_beat} * value.quarters) return value.name;
  return "";
}

std::string describe_diff(const midi::ClipDiff& diff) {
  if (diff.counts.none_changed()) return "No notes changed";
  std::vector<const NoteChange*> moved, resized, transposed, revelocitied;
  for (const NoteChange& change : diff.notes) {
    // The tests are independent, so a note that was both moved and transposed is counted in both
    // phrases.
    if (change.moved()) moved.push_back(&change);
    if (change.resized()) resized.push_back(&change);
    if (change.transposed()) transposed.push_back(&change);
    if (change.revelocitied()) revelocitied.push_back(&change);
  }
  std::vector<std::string> parts;
  if (!transposed.empty()) parts.push_back(transposed_words(transposed));
  if (!moved.empty()) parts.push_back(moved_words(moved, diff));
  if (!resized.empty()) parts.push_back(resized_words(resized, diff));
  if (!revelocitied.empty()) parts.push_back(velocity_words(revelocitied));
  const ChangeCounts& counts = diff.counts;
  // Each branch adds a phrase, so the sentence has a first character to capitalise below.
  if (counts.added == 0 && counts.removed == 0)
    parts.push_back("no notes added or removed");
  else if (counts.removed == 0)
    parts.push_back("added " + notes(counts.added));
  else if (counts.added == 0)
    parts.push_back("removed " + notes(counts.removed));
  else
    parts.push_back(fmt::format("added {} and removed {}", notes(counts.added), notes(counts.removed)));
  std::string sentence;
  for (const std::string& part : parts)
    sentence += (sentence.empty() ? "" : "; ") + part;
  // The cast to unsigned char is needed because toupper() is undefined for negative values other
  // than EOF.
  sentence[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(sentence[0])));
  return sentence;
}

}  // namespace midi_view
