/*
 * Turns a short English instruction, such as "transpose it up a fifth and reverse it", into one or
 * two note operations, or into nothing when the words do not fit. parse_instruction() first
 * flattens the text with normalise(), then tries the whole of it against the table in phrases(),
 * and after that tries splitting it in two at a joining word. A phrase pairs a regex with a reader
 * that checks the captured values and builds a ParsedStep, whose target is still just words.
 * resolve_targets() is the second stage: it needs the clip's payload to turn those words into a
 * track index. The phrase table is built on first use and shared by later calls.
 */
#include "transform/grammar.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <regex>
#include <sstream>

namespace transform {
namespace {

using Match = std::smatch;

// ---- Normalising the text -------------------------------------------------

const std::map<std::string, int, std::less<>> UNITS{
    {"zero", 0},     {"one", 1},      {"two", 2},        {"three", 3},     {"four", 4},
    {"five", 5},     {"six", 6},      {"seven", 7},      {"eight", 8},     {"nine", 9},
    {"ten", 10},     {"eleven", 11},  {"twelve", 12},    {"thirteen", 13}, {"fourteen", 14},
    {"fifteen", 15}, {"sixteen", 16}, {"seventeen", 17}, {"eighteen", 18}, {"nineteen", 19}};
// The tens stand apart from UNITS because a following unit is added to them: "forty" then "two"
// gives 42.
const std::map<std::string, int, std::less<>> TENS{{"twenty", 20}, {"thirty", 30}, {"forty", 40},
                                                   {"fifty", 50},  {"sixty", 60},  {"seventy", 70},
                                                   {"eighty", 80}, {"ninety", 90}};

// Extraction with >> skips runs of white space, so no empty word comes out and an all-blank text
// gives an empty list.
std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string word; in >> word;)
    words.push_back(word);
  return words;
}

// Spells number words as digits: "twenty five" -> "25", "a hundred" -> "100".
std::string digits_for_number_words(const std::string& text) {
  const std::vector<std::string> words = words_of(text);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    // Looks back at what was already written: "a hundred" has left "a" and "one hundred" has left
    // "1", and that entry is overwritten with "100". A "hundred" after anything else falls through
    // and stays a word.
    if (words[i] == "hundred" && !out.empty() && (out.back() == "a" || out.back() == "1")) {
      out.back() = "100";
      continue;
    }
    if (const auto ten = TENS.find(words[i]); ten != TENS.end()) {
      int value = ten->second;
      // A unit from 1 to 9 right after a ten is part of the same number, so "twenty five" gives 20
      // + 5 = 25, and the extra ++i keeps "five" from being written again. "twenty ten" stays two
      // numbers, "20 10". Ordinals are not in UNITS, so "thirty second" becomes "30 second", a
      // spelling note_value() knows.
      if (i + 1 < words.size())
        if (const auto unit = UNITS.find(words[i + 1]);
            unit != UNITS.end() && unit->second < 10 && unit->second > 0)
          value += unit->second, ++i;
      out.push_back(std::to_string(value));
      continue;
    }
    if (const auto unit = UNITS.find(words[i]); unit != UNITS.end()) {
      out.push_back(std::to_string(unit->second));
      continue;
    }
    out.push_back(words[i]);
  }
  // Joining with single blanks matters beyond tidiness: the phrase patterns spell one blank
  // between words and would not match two.
  std::string joined;
  for (const std::string& word : out)
    joined += (joined.empty() ? "" : " ") + word;
  return joined;
}

bool strip_prefix(std::string& text, std::string_view prefix) {
  // The <= means a text that consists of nothing but the prefix is left alone, so stripping cannot
  // empty it.
  if (text.size() <= prefix.size() || text.compare(0, prefix.size(), prefix) != 0) return false;
  text.erase(0, prefix.size());
  return true;
}

bool strip_suffix(std::string& text, std::string_view suffix) {
  // The same rule as in strip_prefix(): something must remain in front of the suffix. The size
  // test also keeps the subtraction that follows from wrapping below zero.
  if (text.size() <= suffix.size() || text.compare(text.size() - suffix.size(), suffix.size(), suffix) != 0)
    return false;
  text.erase(text.size() - suffix.size());
  return true;
}

// Lower case, one blank between words, hyphens between words as blanks,
// commas dropped, politeness and a closing full stop taken off. Nothing when
// the text is a question (a question mark after anything but a polite
// request: "could you ...?").
std::optional<std::string> normalise(std::string_view instruction) {
  // The length is checked before any other work, which bounds the text that the regexes later have
  // to search.
  if (instruction.size() > MAX_INSTRUCTION_CHARS) return std::nullopt;
  std::string text;
  for (std::size_t i = 0; i < instruction.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(instruction[i]);
    // A hyphen becomes a blank when a letter follows it and a letter or digit precedes it:
    // "half-step" reads as "half step" and "1/8-note" as "1/8 note". A hyphen before a digit is
    // kept, since there it is a sign or a range: "transpose by -5", "c-1", "bars 1-4".
    const bool joining_dash = c == '-' && i + 1 < instruction.size() &&
                              std::isalpha(static_cast<unsigned char>(instruction[i + 1])) && i > 0 &&
                              std::isalnum(static_cast<unsigned char>(instruction[i - 1]));
    if (joining_dash || c == ',' || c == ';' || c == '\t' || c == '\n' || c == '\r')
      text += ' ';
    else
      text += static_cast<char>(std::tolower(c));
  }
  text = digits_for_number_words(text);  // also collapses blanks
  bool question = false;
  // Runs before the polite words are taken off, because strip_suffix() compares the very end of
  // the text: in "reverse it, please!" the "!" would hide " please". A question mark anywhere in
  // the closing run is remembered.
  while (!text.empty() &&
         (text.back() == '.' || text.back() == '!' || text.back() == '?' || text.back() == ' ')) {
    if (text.back() == '?') question = true;
    text.pop_back();
  }
  bool polite_request = false;
  // Repeats until a whole pass strips nothing, since polite words stack in any order: "could you
  // please just reverse it for me" loses "could you ", "please ", "just " and " for me". The loop
  // ends because a pass that asks for another has shortened the text.
  for (bool again = true; again;) {
    again = false;
    for (std::string_view request : {"could you ", "can you ", "would you ", "will you "})
      if (strip_prefix(text, request)) again = polite_request = true;
    for (std::string_view prefix : {"please ", "pls ", "kindly ", "just ", "now ", "ok ", "okay ", "hey ",
                                    "i want you to ", "i'd like you to ", "go ahead and ", "then "})
      if (strip_prefix(text, prefix)) again = true;
    for (std::string_view suffix : {" please", " pls", " thanks", " thank you", " for me", " now"})
      if (strip_suffix(text, suffix)) again = true;
  }
  // "could you reverse it?" is a request and goes on as "reverse it"; "is it legato?" is a real
  // question and is refused, so that it does not edit the clip.
  if (question && !polite_request) return std::nullopt;
  return text;
}

// ---- Values inside a phrase ---------------------------------------------

// Object words: any of these stands for the clip or one of its tracks.
const std::string OBJECT =
    "((?:it|this|that|them|everything|all of it|all tracks|every track|all (?:the )?notes|the notes"
    "|(?:the|this) (?:whole |entire )?(?:clip|riff|loop|pattern|part|phrase|midi|sequence|groove|line|region)"
    "|the (?:chords|melody|bass|bassline|bass line|drums|lead|keys|piano|pads?|strings|arp|hats|hi "
    "hats|synth|"
    "guitar)|the [a-z0-9#'&_. ]+? track|track [a-z0-9#'&_.]+))";
// Inner groups here and in OBJECT are non-capturing, so the object takes exactly one group number
// whichever words match. The readers below address captures by number; a new capturing group in
// any of these shared pieces would shift the numbers in the patterns that use it.
const std::string OBJ = "(?: " + OBJECT + ")?";  // " it", optional; one group
const std::string PERCENT = "(\\d+) ?(?:%|percent)";
// Lazy on purpose: the class admits letters and blanks, so a greedy match would swallow the words
// that follow. In "1/16 at 80 percent" the lazy form stops after "1/16" and leaves the strength to
// its own group.
const std::string VALUE = "([a-z0-9/. ]+?)";  // a note value, read by note_value()

// Tells a track called by its name from a part called by its role. "the bass track" gives the name
// "bass" and "track 2" the name "2", while "the bass" gives the role "bass"; track_for() looks
// these up differently. Words for the clip itself, such as "it" or "the whole loop", and a missing
// object give a default Target.
std::optional<Target> object_target(const std::ssub_match& group) {
  if (!group.matched) return Target{};
  std::string text = group.str();
  static const std::regex NAMED("^(?:the (.+) track|track (.+))$");
  Match named;
  if (std::regex_match(text, named, NAMED))
    return Target{Target::Kind::name, named[1].matched ? named[1].str() : named[2].str()};
  static const std::regex ROLE(
      "^the (chords|melody|bass|bassline|bass line|drums|lead|keys|piano|pads?|strings|arp|hats|hi "
      "hats|synth|"
      "guitar)$");
  Match role;
  if (std::regex_match(text, role, ROLE)) return Target{Target::Kind::role, role[1].str()};
  return Target{};
}

// Reads a captured count. A group that took no part in the match gives `otherwise`, and "a" or
// "an" counts as 1, so "a beat" is one beat. Digits too large for an int give -1, which falls
// outside the ranges that callers such as shift() and swing() test for.
int number(const std::ssub_match& group, int otherwise = 0) {
  if (!group.matched) return otherwise;
  const std::string text = group.str();
  if (text == "a" || text == "an") return 1;
  try {
    return std::stoi(text);
  } catch (const std::exception&) {
    return -1;
  }
}

// Reads a note length in any of its spellings. The words "triplet" and "dotted" may stand anywhere
// and set flags, filler words are dropped, and what is left must be a fraction or a known name:
// "dotted 1/8 notes" leaves "1/8" with the dotted flag set, and "a quarter note" leaves "quarter".
std::optional<NoteValue> note_value(std::string text) {
  NoteValue value;
  std::vector<std::string> kept;
  for (const std::string& word : words_of(text)) {
    if (word == "triplet" || word == "triplets") {
      value.triplet = true;
    } else if (word == "dotted") {
      value.dotted = true;
    } else if (word != "note" && word != "notes" && word != "a" && word != "an") {
      kept.push_back(word);
    }
  }
  std::string core;
  for (const std::string& word : kept)
    core += (core.empty() ? "" : " ") + word;
  // The short suffixes: "1/16t" sets the triplet flag and "1/8d" the dotted one, and the letter is
  // removed so that the digits can be parsed. The "1/" test keeps words such as "eighth" from
  // being cut.
  if (core.size() > 2 && core.rfind("1/", 0) == 0 && (core.back() == 't' || core.back() == 'd')) {
    (core.back() == 't' ? value.triplet : value.dotted) = true;
    core.pop_back();
  }
  if (core.size() > 2 && core.rfind("1/", 0) == 0 && core.back() == '.') value.dotted = true, core.pop_back();
  // "30 second" and "60 fourth" look odd because digits_for_number_words() has already rewritten
  // the first half of "thirty second" and "sixty fourth".
  static const std::map<std::string, int, std::less<>> NAMES{
      {"whole", 1},       {"wholes", 1},        {"half", 2},    {"halves", 2}, {"quarter", 4},
      {"quarters", 4},    {"eighth", 8},        {"eighths", 8}, {"8th", 8},    {"8ths", 8},
      {"sixteenth", 16},  {"sixteenths", 16},   {"16th", 16},   {"16ths", 16}, {"30 second", 32},
      {"30 seconds", 32}, {"thirtysecond", 32}, {"32nd", 32},   {"32nds", 32}, {"60 fourth", 64},
      {"60 fourths", 64}, {"64th", 64},         {"64ths", 64}};
  if (core.rfind("1/", 0) == 0) {
    try {
      std::size_t used = 0;
      value.denominator = std::stoi(core.substr(2), &used);
      // std::stoi stops quietly at the first character that is not a digit, so the count of
      // characters used is compared with the length: "1/8x" uses 1 of 2 and is refused. "1/" alone
      // has nothing to parse, throws, and is refused as well.
      if (used != core.size() - 2) return std::nullopt;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  } else if (const auto named = NAMES.find(core); named != NAMES.end()) {
    value.denominator = named->second;
  } else {
    return std::nullopt;
  }
  // A length that is both triplet and dotted is refused rather than having one of the two dropped.
  if (!valid_denominator(value.denominator) || (value.triplet && value.dotted)) return std::nullopt;
  return value;
}

// One size can be read in two ways. transposition() uses the semitones and diatonic() the scale
// steps, and each refuses an interval that lacks its reading. "a fourth" has both: 5 semitones
// without a key, 3 scale steps in one.
struct Interval {
  int semitones = 0;
  std::string name{};                // for the summary; empty: plain semitones
  std::optional<int> scale_steps{};  // in a key: "a third" is two steps
  bool chromatic = true;             // a size without a key ("a third" is not)
};

// Looks the text up as a named interval, then as a count with a unit. The text must already be
// normalised, which is why "1 octave" is listed: "one octave" arrives in that form.
std::optional<Interval> interval(const std::string& text) {
  static const std::map<std::string, Interval, std::less<>> NAMED{
      {"a semitone", {1, "a semitone"}},
      {"a half step", {1, "a semitone"}},
      {"half a step", {1, "a semitone"}},
      {"a whole step", {2, "a whole tone"}},
      {"a whole tone", {2, "a whole tone"}},
      {"a tone", {2, "a whole tone"}},
      {"a minor second", {1, "a minor second"}},
      {"a major second", {2, "a major second"}},
      {"a minor third", {3, "a minor third"}},
      {"a major third", {4, "a major third"}},
      {"a perfect fourth", {5, "a perfect fourth"}},
      {"a fourth", {5, "a perfect fourth", 3}},
      {"a tritone", {6, "a tritone"}},
      {"an augmented fourth", {6, "an augmented fourth"}},
      {"a diminished fifth", {6, "a diminished fifth"}},
      {"a perfect fifth", {7, "a perfect fifth"}},
      {"a fifth", {7, "a perfect fifth", 4}},
      {"a minor sixth", {8, "a minor sixth"}},
      {"a major sixth", {9, "a major sixth"}},
      {"a minor seventh", {10, "a minor seventh"}},
      {"a major seventh", {11, "a major seventh"}},
      {"an octave", {12, "an octave", 7}},
      {"1 octave", {12, "an octave", 7}},
      {"a second", {0, "", 1, false}},
      {"a third", {0, "", 2, false}},
      {"a sixth", {0, "", 5, false}},
      {"a seventh", {0, "", 6, false}},
  };
  if (const auto found = NAMED.find(text); found != NAMED.end()) return found->second;
  static const std::regex COUNTED("^(\\d+) (semitones?|half steps?|octaves|steps|scale steps|degrees)$");
  Match counted;
  if (!std::regex_match(text, counted, COUNTED)) return std::nullopt;
  const int count = number(counted[1]);
  const std::string unit = counted[2].str();
  // A count too large for an int came back from number() as -1 and is refused here too.
  if (count < 0 || count > 127) return std::nullopt;
  // An octave is 12 semitones and 7 scale steps, so "2 octaves" gives 24 and 14 and works with or
  // without a key. Plain "steps" have no size until a key is named, so they are marked as not
  // chromatic.
  if (unit == "octaves") return Interval{12 * count, fmt::format("{} octaves", count), 7 * count};
  if (unit == "steps" || unit == "scale steps" || unit == "degrees") return Interval{0, "", count, false};
  return Interval{count, ""};
}

// Gives -1 for the words that mean lower or earlier and 1 for anything else. An unmatched group
// has an empty string and so gives 1, which the "delay" phrase relies on.
int direction(const std::ssub_match& group) {
  const std::string word = group.str();
  return word == "down" || word == "lower" || word == "below" || word == "earlier" || word == "back" ||
                 word == "backward" || word == "backwards" || word == "downward" || word == "downwards"
             ? -1
             : 1;
}

// Returns 0 to 11 with c as 0. What follows the letter must be nothing or a single accidental,
// written as a sign or as a word after a blank, so "c##" is refused.
std::optional<int> pitch_class(std::string text) {
  static const std::map<char, int> LETTERS{{'c', 0}, {'d', 2}, {'e', 4}, {'f', 5},
                                           {'g', 7}, {'a', 9}, {'b', 11}};
  if (text.empty() || !LETTERS.count(text[0])) return std::nullopt;
  int pc = LETTERS.at(text[0]);
  const std::string rest = text.substr(1);
  if (rest == "#" || rest == " sharp")
    ++pc;
  else if (rest == "b" || rest == " flat")
    --pc;
  else if (!rest.empty())
    return std::nullopt;
  // Adding 12 before the remainder keeps a flattened c from going negative: "cb" is 0 - 1 = -1,
  // and (-1 + 12) % 12 = 11. "b#" wraps the other way, from 12 to 0.
  return (pc + 12) % 12;
}

std::optional<Mode> mode(const std::string& text) {
  static const std::map<std::string, Mode, std::less<>> MODES{
      {"major", Mode::major},   {"ionian", Mode::major},          {"minor", Mode::minor},
      {"aeolian", Mode::minor}, {"dorian", Mode::dorian},         {"phrygian", Mode::phrygian},
      {"lydian", Mode::lydian}, {"mixolydian", Mode::mixolydian}, {"locrian", Mode::locrian}};
  const auto found = MODES.find(text);
  return found == MODES.end() ? std::nullopt : std::optional(found->second);
}

std::optional<int> note_pitch(const std::string& text, midi::PitchNaming naming) {
  // Middle c is note 60 whichever way octaves are numbered, so it skips the naming that the octave
  // digits below depend on.
  if (text == "middle c") return 60;
  static const std::regex NOTE("^([a-g])(#|b)?(-?\\d+)$");
  Match note;
  if (!std::regex_match(text, note, NOTE)) return std::nullopt;
  // The pattern has let through just a letter from a to g with at most one accidental, so
  // pitch_class() has a value here and can be dereferenced without a test.
  const std::optional<int> pc = pitch_class(note[1].str() + note[2].str());
  const int octave = number(note[3]);
  const int pitch = (octave + (naming == midi::PitchNaming::logic ? 2 : 1)) * 12 + *pc;
  if (pitch < 0 || pitch > 127) return std::nullopt;
  return pitch;
}

bool in_range(int value, int low, int high) {
  return value >= low && value <= high;
}

// ---- The phrases ---------------------------------------------------------

struct Phrase {
  std::regex pattern;
  // Gets the captures of a full match. Returning nothing means the words had the right shape but a
  // value did not fit; parse_clause() then goes on to the later phrases.
  std::function<std::optional<ParsedStep>(const Match&, midi::PitchNaming)> read;
};

Phrase phrase(const std::string& pattern,
              std::function<std::optional<ParsedStep>(const Match&, midi::PitchNaming)> read) {
  return {std::regex("^" + pattern + "$"), std::move(read)};
}

std::optional<ParsedStep> step(const std::ssub_match& object, Operation operation) {
  const std::optional<Target> target = object_target(object);
  if (!target) return std::nullopt;
  return ParsedStep{std::move(operation), *target};
}

// Builds a chromatic transposition from the signed size: "lower it by a fifth" gives -1 * 7 = -7.
// Sizes that need a key, such as "a third", are refused here because without one they could be
// major or minor, and a size of zero is refused because it would change nothing.
std::optional<ParsedStep> transposition(const std::ssub_match& object, const std::ssub_match& way,
                                        const std::string& size) {
  const std::optional<Interval> found = interval(size);
  if (!found || !found->chromatic || found->semitones == 0) return std::nullopt;
  return step(object, Transpose{direction(way) * found->semitones, found->name});
}

// `first` is the group of the interval; the tonic and the mode are the next two groups, as KEY
// captures them straight after it. "transpose it up a third in a minor" gives 2 steps up, tonic 9
// and the minor mode. An interval given in semitones has no scale steps and is refused.
std::optional<ParsedStep> diatonic(const Match& m, std::size_t object, std::size_t way, std::size_t first) {
  const std::optional<Interval> found = interval(m[first].str());
  const std::optional<int> tonic = pitch_class(m[first + 1].str());
  const std::optional<Mode> scale = mode(m[first + 2].str());
  if (!found || !found->scale_steps || !tonic || !scale || *found->scale_steps == 0) return std::nullopt;
  return step(m[object], DiatonicTranspose{direction(m[way]) * *found->scale_steps, *tonic, *scale});
}

// Of the shared pieces from here on, MOVE_VERB, SHIFT_VERB and VELOCITY capture nothing,
// SWING_UNIT and SHIFT_WAY capture one group, and KEY and SHIFT_UNIT capture two. Count them when
// working out the group numbers of a phrase.
const std::string MOVE_VERB = "(?:transpose|shift|move|pitch|take|put|bring)";
const std::string KEY = "(?:in|within) (?:the key of )?([a-g](?:#|b| sharp| flat)?) ([a-z]+)";
const std::string SWING_UNIT = "(8ths|eighths|eighth notes|16ths|sixteenths|sixteenth notes)";
const std::string SHIFT_VERB = "(?:shift|move|nudge|push|pull|slide|offset)";
const std::string SHIFT_WAY = "(later|earlier|forward|forwards|back|backward|backwards|ahead)";
const std::string SHIFT_UNIT = "(\\d+|an?) (ticks?|beats?|bars?|measures?)";
const std::string VELOCITY = "(?:the )?(?:velocity|velocities|vel|dynamics)";

std::optional<ParsedStep> shift(const std::ssub_match& object, const std::ssub_match& way,
                                const std::ssub_match& amount, const std::string& unit) {
  const int count = number(amount);
  if (!in_range(count, 1, 100000)) return std::nullopt;
  // The pattern admits ticks, beats, bars and measures, so whatever is neither a tick nor a beat
  // is a bar. "move it back 2 beats" becomes a shift of -2 beats.
  const TimeUnit time = unit.rfind("tick", 0) == 0   ? TimeUnit::ticks
                        : unit.rfind("beat", 0) == 0 ? TimeUnit::beats
                                                     : TimeUnit::bars;
  return step(object, Shift{direction(way) * count, time});
}

std::optional<ParsedStep> swing(const std::ssub_match& object, const std::ssub_match& unit,
                                std::optional<int> percent) {
  // 60 stands in when no percentage was said. A percentage that was said but lies outside 50 to 75
  // is refused, not pulled into range.
  const int value = percent.value_or(60);
  if (!in_range(value, 50, 75)) return std::nullopt;
  // The unit comes in digits or in words, hence two searches. Anything else, including no unit at
  // all, means eighths.
  const bool sixteenths = unit.matched && unit.str().find("16") != std::string::npos;
  const bool sixteenth_words = unit.matched && unit.str().find("sixteenth") != std::string::npos;
  return step(object, Swing{value, sixteenths || sixteenth_words ? 16 : 8});
}

// Keeps "not said" apart from "said as 0", so that swing() fills in its default for the first and
// refuses the second.
std::optional<int> optional_number(const std::ssub_match& group) {
  return group.matched ? std::optional(number(group)) : std::nullopt;
}

// `sign` is 1 or -1 and `amount` is the size as spoken. "20% softer" becomes a scale of 100 - 20 =
// 80. A decrease stops at 99 so that the scale stays at 1 or more. Without a percentage the bound
// is 126, the distance between the velocities 1 and 127.
std::optional<ParsedStep> velocity_change(const std::ssub_match& object, int sign, int amount, bool percent) {
  if (percent) {
    if (!in_range(amount, 1, sign < 0 ? 99 : 400)) return std::nullopt;
    return step(object, ScaleVelocity{100 + sign * amount});
  }
  if (!in_range(amount, 1, 126)) return std::nullopt;
  return step(object, AddVelocity{sign * amount});
}

// Groups: 1 object, 2 aspect, 3 amount, 4 unit, 5 seed. Fields the text does not speak of keep the
// defaults of Humanize.
std::optional<ParsedStep> humanize(const Match& m) {
  Humanize op;
  const std::string aspect = m[2].matched ? m[2].str() : "";
  if (m[3].matched) {
    const int amount = number(m[3]);
    // A bare amount counts as timing: "humanize by 10" sets 10 ms and leaves the velocity at its
    // default. The pattern lets "ticks" through, but timing is held in milliseconds, so that unit
    // is refused here.
    if (aspect == "timing" || aspect.empty()) {
      if (m[4].matched && m[4].str() != "ms" && m[4].str() != "milliseconds") return std::nullopt;
      if (!in_range(amount, 1, 200)) return std::nullopt;
      op.timing_ms = amount;
    } else {
      if (m[4].matched || !in_range(amount, 1, 64)) return std::nullopt;
      op.velocity = amount;
    }
  }
  // Naming one aspect switches the other off: "humanize velocity by 8" gives velocity 8 and timing
  // 0. This comes after the amount is stored and touches just the aspect that was not named.
  if (aspect == "timing") op.velocity = 0;
  if (!aspect.empty() && aspect != "timing") op.timing_ms = 0;
  if (m[5].matched) {
    try {
      op.seed = std::stoull(m[5].str());
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return step(m[1], op);
}

// Groups: 1 kind, 2 object, 3 and 4 the velocities, 5 and 6 the bars. The word must agree with the
// numbers, so "fade out from 40 to 100" is refused, while a plain "ramp" may go either way. "over
// the whole clip" captures no bars and so reads the same as leaving the range out.
std::optional<ParsedStep> ramp(const Match& m) {
  const std::string kind = m[1].str();
  const int from = number(m[3]), to = number(m[4]);
  if (!in_range(from, 1, 127) || !in_range(to, 1, 127) || from == to) return std::nullopt;
  const bool rising = kind == "crescendo" || kind == "fade in";
  const bool falling = kind == "decrescendo" || kind == "diminuendo" || kind == "fade out";
  if ((rising && from > to) || (falling && from < to)) return std::nullopt;
  VelocityRamp op{from, to, std::nullopt, std::nullopt};
  if (m[5].matched) {
    const int first = number(m[5]), last = number(m[6]);
    // Bars count from 1 and the range includes both ends, so a first bar equal to the last is one
    // bar.
    if (first < 1 || last < first) return std::nullopt;
    op.first_bar = first, op.last_bar = last;
  }
  return step(m[2], op);
}

// `list` is the text between the verb and the amount, such as "4 and 2"; its digits are picked out
// and the joining words skipped, giving the beats 2 and 4. The amount is 20 when none is said.
std::optional<ParsedStep> accent(const std::ssub_match& object, const std::string& list,
                                 const std::ssub_match& amount) {
  Accent op{{}, amount.matched ? number(amount) : 20};
  if (!in_range(op.amount, 1, 126)) return std::nullopt;
  static const std::regex DIGITS("\\d+");
  for (auto it = std::sregex_iterator(list.begin(), list.end(), DIGITS); it != std::sregex_iterator(); ++it) {
    const int beat = std::stoi(it->str());
    // 16 is an outer bound that needs no clip. Whether the beat exists in the clip's own bar is
    // tested later, in resolve_targets().
    if (!in_range(beat, 1, 16)) return std::nullopt;
    if (std::find(op.beats.begin(), op.beats.end(), beat) == op.beats.end()) op.beats.push_back(beat);
  }
  // resolve_targets() takes the last entry as the highest beat, so the list has to leave here
  // sorted.
  std::sort(op.beats.begin(), op.beats.end());
  return step(object, op);
}

// The table is a function-local static, so the regexes are compiled once, at the first call, and
// the returned reference stays valid. Adding a phrase means giving its reader the right group
// numbers: optional groups keep their number even when they do not match.
const std::vector<Phrase>& phrases() {
  static const std::vector<Phrase> all = [] {
    std::vector<Phrase> p;
    // Pitch.
    p.push_back(phrase(MOVE_VERB + OBJ + " (up|down)(?: by)? ([a-z0-9 ]+?) " + KEY,
                       [](const Match& m, auto) { return diatonic(m, 1, 2, 3); }));
    // Here the verb itself is the direction, so it is group 1 and the object group 2, the reverse
    // of the phrase above.
    p.push_back(phrase("(raise|lower)" + OBJ + "(?: by)? ([a-z0-9 ]+?) " + KEY,
                       [](const Match& m, auto) { return diatonic(m, 2, 1, 3); }));
    p.push_back(phrase(MOVE_VERB + OBJ + " (up|down)(?: by)? ([a-z0-9 ]+?)",
                       [](const Match& m, auto) { return transposition(m[1], m[2], m[3].str()); }));
    p.push_back(phrase("(raise|lower)" + OBJ + "(?: by)? ([a-z0-9 ]+?)",
                       [](const Match& m, auto) { return transposition(m[2], m[1], m[3].str()); }));
    // The signed form, with no "up" or "down": "transpose it by -5" takes its direction from the
    // sign, which normalise() has kept.
    p.push_back(phrase("transpose" + OBJ + "(?: by)? ([+-]?\\d+)(?: semitones?| half steps?)?",
                       [](const Match& m, auto) -> std::optional<ParsedStep> {
                         const int semitones = number(m[2]);
                         if (semitones == 0 || !in_range(semitones, -127, 127)) return std::nullopt;
                         return step(m[1], Transpose{semitones, ""});
                       }));
    // The one phrase that uses the pitch naming, because an octave number such as the 3 in "c3"
    // means nothing without it.
    p.push_back(
        phrase("invert" + OBJ + " (?:around|about) (?:the )?(?:pitch |note )?(middle c|[a-g][#b]?-?\\d+)",
               [](const Match& m, midi::PitchNaming naming) -> std::optional<ParsedStep> {
                 const std::optional<int> axis = note_pitch(m[2].str(), naming);
                 if (!axis) return std::nullopt;
                 return step(m[1], Invert{*axis});
               }));
    p.push_back(phrase(
        "(?:double|layer)" + OBJ +
            "(?: (?:with a copy )?(an|1|2) octaves?)? (up|down|above|below|higher|lower)",
        [](const Match& m, auto) {
          // With no count the copy lies one octave away: "double it below" gives -1, "double it 2
          // octaves up" gives 2.
          return step(m[1], OctaveDouble{direction(m[3]) * (m[2].matched ? std::max(1, number(m[2])) : 1)});
        }));
    p.push_back(phrase(
        "add an? (?:octave|octave double) (above|below|up|down|higher|lower)(?: (?:to|on) " + OBJECT + ")?",
        [](const Match& m, auto) { return step(m[2], OctaveDouble{direction(m[1])}); }));
    // Time.
    p.push_back(phrase("(?:quantize|quantise|snap)" + OBJ + "(?: to(?: the)? " + VALUE +
                           ")?(?: (?:at|with) " + PERCENT + "(?: strength)?| " + PERCENT +
                           " strength| with (?:a )?strength (?:of )?(\\d+) ?(?:%|percent)?)?" +
                           "(?: (?:with an?|and an?)(?: window of " + PERCENT + "| " + PERCENT + " window))?",
                       [](const Match& m, auto) -> std::optional<ParsedStep> {
                         Quantize op;
                         // "to the grid" names no length, so Quantize keeps its default grid, just
                         // as when the "to" part is missing.
                         if (m[2].matched && m[2].str() != "grid") {
                           const std::optional<NoteValue> grid = note_value(m[2].str());
                           if (!grid) return std::nullopt;
                           op.grid = *grid;
                         }
                         // Groups 3, 4 and 5 are three spellings of the strength ("at 80%", "80%
                         // strength", "with strength 80") and 6 and 7 two of the window. They are
                         // alternatives in the pattern, so at most one of each set has matched. In
                         // "quantize to 1/16 at 80% with a window of 10%", groups 3 and 6 carry 80
                         // and 10.
                         for (std::size_t g : {3u, 4u, 5u})
                           if (m[g].matched) op.strength = number(m[g]);
                         for (std::size_t g : {6u, 7u})
                           if (m[g].matched) op.window = number(m[g]);
                         if (!in_range(op.strength, 1, 100) || !in_range(op.window, 0, 50))
                           return std::nullopt;
                         return step(m[1], op);
                       }));
    p.push_back(phrase("(?:add|apply|put)(?: " + PERCENT + ")? swing(?: (?:to|on) " + OBJECT +
                           ")?(?: (?:on|to) (?:the )?" + SWING_UNIT + ")?(?: (?:at|of) " + PERCENT + ")?",
                       [](const Match& m, auto) {
                         // The percentage may stand before "swing" (group 1) or at the end (group
                         // 4); the first wins if both are given.
                         return swing(m[2], m[3],
                                      m[1].matched ? optional_number(m[1]) : optional_number(m[4]));
                       }));
    p.push_back(phrase(
        "swing" + OBJ + "(?: (?:on )?(?:the )?" + SWING_UNIT + ")?(?: (?:by |at |to )?" + PERCENT + ")?",
        [](const Match& m, auto) { return swing(m[1], m[2], optional_number(m[3])); }));
    // This phrase and the next differ in word order alone: "nudge it later by 10 ticks" and "nudge
    // it 10 ticks later". The groups move with the words, so the readers pass them in a different
    // order.
    p.push_back(phrase(SHIFT_VERB + OBJ + " " + SHIFT_WAY + "(?: by)? " + SHIFT_UNIT,
                       [](const Match& m, auto) { return shift(m[1], m[2], m[3], m[4].str()); }));
    p.push_back(phrase(SHIFT_VERB + OBJ + "(?: by)? " + SHIFT_UNIT + " " + SHIFT_WAY,
                       [](const Match& m, auto) { return shift(m[1], m[4], m[2], m[3].str()); }));
    p.push_back(phrase("delay" + OBJ + " by " + SHIFT_UNIT, [](const Match& m, auto) {
      // "delay" has no direction word. The empty sub-match reads as 1 in direction(), which means
      // later.
      return shift(m[1], std::ssub_match(), m[2], m[3].str());
    }));
    p.push_back(phrase("(?:(?:make|play|put|turn) " + OBJECT + " (?:in |into )?)?(double|half) ?time",
                       [](const Match& m, auto) { return step(m[1], TimeScale{m[2].str() == "double"}); }));
    p.push_back(phrase("(double|halve) the speed(?: of " + OBJECT + ")?",
                       [](const Match& m, auto) { return step(m[2], TimeScale{m[1].str() == "double"}); }));
    p.push_back(phrase("(?:reverse|retrograde)" + OBJ + "(?: in time)?",
                       [](const Match& m, auto) { return step(m[1], Reverse{}); }));
    p.push_back(phrase("(?:make )?(?:play )?" + std::string("(?:") + OBJECT +
                           " )?(?:play )?(?:backwards|backward|in reverse)",
                       [](const Match& m, auto) { return step(m[1], Reverse{}); }));
    // Length.
    p.push_back(phrase("(?:(?:make|play|set)" + OBJ + "(?: to)? )?legato",
                       [](const Match& m, auto) { return step(m[1], Legato{}); }));
    p.push_back(phrase(
        "(?:(?:make|play|set)" + OBJ + "(?: to)? )?staccato(?: (?:at |with an? )?" + PERCENT + "(?: gate)?)?",
        [](const Match& m, auto) -> std::optional<ParsedStep> {
          const int gate = m[2].matched ? number(m[2]) : 50;
          // The gate is a percentage below 100, since staccato has to shorten; 50 is used when
          // none is said.
          if (!in_range(gate, 1, 99)) return std::nullopt;
          return step(m[1], Staccato{gate});
        }));
    p.push_back(
        phrase("(?:shorten|cut)" + OBJ + " to " + PERCENT + "(?: of (?:their|its) (?:length|lengths))?",
               [](const Match& m, auto) -> std::optional<ParsedStep> {
                 const int gate = number(m[2]);
                 if (!in_range(gate, 1, 99)) return std::nullopt;
                 return step(m[1], Staccato{gate});
               }));
    p.push_back(phrase("(?:set|make|change)(?: the)? (?:note )?(?:length|lengths|durations?)(?: of " +
                           OBJECT + ")? to (?:an? )?" + VALUE + "(?: long)?",
                       [](const Match& m, auto) -> std::optional<ParsedStep> {
                         const std::optional<NoteValue> value = note_value(m[2].str());
                         if (!value) return std::nullopt;
                         return step(m[1], FixedLength{*value});
                       }));
    p.push_back(phrase("make (?:all (?:the )?notes|every note|each note)(?: of " + OBJECT + ")? (?:an? )?" +
                           VALUE + "(?: long)?",
                       [](const Match& m, auto) -> std::optional<ParsedStep> {
                         const std::optional<NoteValue> value = note_value(m[2].str());
                         if (!value) return std::nullopt;
                         return step(m[1], FixedLength{*value});
                       }));
    // Velocity.
    const auto set_velocity = [](const std::ssub_match& object,
                                 const std::ssub_match& value) -> std::optional<ParsedStep> {
      const int v = number(value);
      // Velocity 0 is refused because in MIDI a note-on with velocity 0 acts as a note-off.
      if (!in_range(v, 1, 127)) return std::nullopt;
      return step(object, SetVelocity{v});
    };
    // These readers capture by value because set_velocity is a local of the lambda that builds the
    // table and is gone once the table is returned; a reference would dangle.
    p.push_back(phrase("set " + VELOCITY + "(?: of " + OBJECT + ")? to (\\d+)",
                       [=](const Match& m, auto) { return set_velocity(m[1], m[2]); }));
    p.push_back(phrase("set " + OBJECT + " to velocity (\\d+)",
                       [=](const Match& m, auto) { return set_velocity(m[1], m[2]); }));
    // There is no object in this phrase, so an empty sub-match is passed and the step gets the
    // default target.
    p.push_back(phrase("(?:set )?(?:all (?:the )?notes |every note )?(?:to )?velocity (\\d+)",
                       [=](const Match& m, auto) { return set_velocity(std::ssub_match(), m[1]); }));
    p.push_back(phrase("(raise|increase|boost|lift|turn up|lower|decrease|reduce|cut|drop|turn down) " +
                           VELOCITY + "(?: of " + OBJECT + ")? by (\\d+)( ?(?:%|percent))?",
                       [](const Match& m, auto) {
                         const std::string verb = m[1].str();
                         // The verbs not listed here, such as "raise" and "boost", go up. "lower
                         // the velocity of the bass by 10%" ends as a scale of 100 - 10 = 90.
                         const bool down = verb == "lower" || verb == "decrease" || verb == "reduce" ||
                                           verb == "cut" || verb == "drop" || verb == "turn down";
                         return velocity_change(m[2], down ? -1 : 1, number(m[3]), m[4].matched);
                       }));
    p.push_back(phrase("add (\\d+) to " + VELOCITY + "(?: of " + OBJECT + ")?",
                       [](const Match& m, auto) { return velocity_change(m[2], 1, number(m[1]), false); }));
    p.push_back(phrase("(?:subtract|take) (\\d+) (?:from|off) " + VELOCITY + "(?: of " + OBJECT + ")?",
                       [](const Match& m, auto) { return velocity_change(m[2], -1, number(m[1]), false); }));
    p.push_back(phrase("make" + OBJ + " " + PERCENT + " (louder|softer|quieter)", [](const Match& m, auto) {
      return velocity_change(m[1], m[3].str() == "louder" ? 1 : -1, number(m[2]), true);
    }));
    p.push_back(phrase(
        "make" + OBJ + " (louder|softer|quieter) by (\\d+)( ?(?:%|percent))?", [](const Match& m, auto) {
          return velocity_change(m[1], m[2].str() == "louder" ? 1 : -1, number(m[3]), m[4].matched);
        }));
    p.push_back(phrase("scale " + VELOCITY + "(?: of " + OBJECT + ")? (?:by |to )?" + PERCENT,
                       [](const Match& m, auto) -> std::optional<ParsedStep> {
                         const int percent = number(m[2]);
                         if (!in_range(percent, 1, 400)) return std::nullopt;
                         return step(m[1], ScaleVelocity{percent});
                       }));
    p.push_back(
        phrase("(compress|expand) " + VELOCITY + "(?: range)?(?: of " + OBJECT + ")?(?: by " + PERCENT +
                   ")?(?: (?:around|toward|towards|to|from|away from) (\\d+))?",
               [](const Match& m, auto) -> std::optional<ParsedStep> {
                 VelocitySpread op{m[3].matched ? number(m[3]) : 50, m[1].str() == "expand", std::nullopt};
                 // Compressing stops at 100 percent, while expanding may go to 200. The amount is
                 // 50 when none is said, and the centre stays unset unless a number is given for
                 // it.
                 if (!in_range(op.percent, 1, op.expand ? 200 : 100)) return std::nullopt;
                 if (m[4].matched) {
                   op.centre = number(m[4]);
                   if (!in_range(*op.centre, 1, 127)) return std::nullopt;
                 }
                 return step(m[2], op);
               }));
    p.push_back(phrase(
        "(?:add an? |apply an? |make an? )?(crescendo|decrescendo|diminuendo|fade in|fade out|velocity ramp|"
        "ramp(?: the velocit(?:y|ies))?)(?: (?:on |to |for |across |of )?" +
            OBJECT +
            ")? from (\\d+) to (\\d+)(?: over (?:the (?:whole |entire )?clip|(?:bars?|measures?) (\\d+) "
            "?(?:to|through|and|-) ?(\\d+)))?",
        [](const Match& m, auto) { return ramp(m); }));
    p.push_back(phrase(
        "accent" + OBJ + "(?: on)?(?: the)? (?:beats? )?(\\d+(?:(?: and | or | |&| & )\\d+)*)(?: by (\\d+))?",
        [](const Match& m, auto) { return accent(m[1], m[2].str(), m[3]); }));
    // "the downbeat" is passed on as the list "1", so it takes the same path as a numbered beat.
    p.push_back(phrase("accent" + OBJ + "(?: on)? the downbeats?(?: by (\\d+))?",
                       [](const Match& m, auto) { return accent(m[1], "1", m[2]); }));
    // Feel.
    p.push_back(phrase(
        "humani[sz]e" + OBJ +
            "(?: (?:the )?(timing|velocity|velocities|dynamics))?(?: by (\\d+) ?(ms|milliseconds|ticks)?)?" +
            "(?: (?:with|using) (?:a |the )?seed (?:of )?(\\d+))?",
        [](const Match& m, auto) { return humanize(m); }));
    p.push_back(phrase("strum" + OBJ +
                           "(?: (?:the )?chords?)?(?: (up|down|upwards?|downwards?))?(?: (?:by |with |at "
                           ")?(\\d+) ?(?:ms|milliseconds)(?: (?:apart|between notes|per note|between each "
                           "note))?)?(?: (up|down|upwards?|downwards?))?",
                       [](const Match& m, auto) -> std::optional<ParsedStep> {
                         Strum op;
                         if (m[3].matched) op.ms = number(m[3]);
                         if (!in_range(op.ms, 1, 500)) return std::nullopt;
                         // The direction may come before or after the milliseconds. The earlier
                         // one wins, and with neither Strum keeps its default.
                         const std::ssub_match& way = m[2].matched ? m[2] : m[4];
                         if (way.matched) op.up = direction(way) > 0;
                         std::optional<ParsedStep> parsed = step(m[1], op);
                         // "strum the chords" speaks of chords, not of a track.
                         if (parsed && parsed->target.kind == Target::Kind::role &&
                             parsed->target.text == "chords")
                           parsed->target = {};
                         return parsed;
                       }));
    return p;
  }();
  return all;
}

// The first phrase that both matches and yields a step wins. A match whose reader refuses does not
// end the search: "lower the velocity by 10" also fits the pitch phrase for "lower", where "the
// velocity by 10" is no interval, and goes on to the velocity phrase.
std::optional<ParsedStep> parse_clause(const std::string& clause, midi::PitchNaming naming) {
  for (const Phrase& candidate : phrases()) {
    Match m;
    if (!std::regex_match(clause, m, candidate.pattern)) continue;
    if (std::optional<ParsedStep> parsed = candidate.read(m, naming)) return parsed;
  }
  return std::nullopt;
}

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// bytes above 127 have where char is signed.
std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The words of a role as track names spell them.
std::vector<std::string> role_stems(const std::string& role) {
  // The stems are searched for inside a lower-case track name, so they are cut short enough to fit
  // its variants: "melod" is found in both "melody" and "melodic". A role without an entry, such
  // as "piano", is searched for as it stands.
  if (role == "bass" || role == "bassline" || role == "bass line") return {"bass"};
  if (role == "drums") return {"drum", "beat", "kit", "perc"};
  if (role == "chords") return {"chord"};
  if (role == "keys") return {"key"};
  if (role == "pad" || role == "pads") return {"pad"};
  if (role == "hats" || role == "hi hats") return {"hat"};
  if (role == "melody") return {"melod", "lead"};
  return {role};
}

// The result has two layers. An empty outer value means the target is unknown or ambiguous; a set
// outer value holding an empty inner one means all tracks; otherwise the inner value is a track
// index counted from 0.
std::optional<std::optional<std::size_t>> track_for(const Target& target, const midi::MidiPayload& payload) {
  if (target.kind == Target::Kind::all) return std::optional<std::size_t>();
  std::vector<std::size_t> found;
  const std::string said = lowered(target.text);
  for (std::size_t t = 0; t < payload.tracks.size(); ++t) {
    const std::string name = lowered(payload.tracks[t].name);
    if (target.kind == Target::Kind::name) {
      // A spoken name must equal the track's whole name, apart from case. Two tracks of the same
      // name give two hits, which ends in a refusal below.
      if (name == said) found.push_back(t);
      continue;
    }
    bool fits = false;
    for (const std::string& stem : role_stems(said))
      fits = fits || name.find(stem) != std::string::npos;
    // Drums are also known by their channel, so a track called "Loop" counts as drums when one of
    // its notes is on the drum channel.
    if (said == "drums")
      for (const midi::Note& note : payload.tracks[t].notes)
        fits = fits || note.channel == DRUM_CHANNEL;
    // Tracks without notes are passed over for a role, so an empty "Bass 2" does not make "the
    // bass" ambiguous.
    if (fits && !payload.tracks[t].notes.empty()) found.push_back(t);
  }
  if (target.kind == Target::Kind::name && found.empty()) {
    // "track 2": the second track.
    if (!said.empty() && std::all_of(said.begin(), said.end(), ::isdigit)) {
      const std::size_t index = std::stoul(said);
      if (index >= 1 && index <= payload.tracks.size()) return std::optional<std::size_t>(index - 1);
    }
    return std::nullopt;
  }
  if (found.size() == 1) return std::optional<std::size_t>(found[0]);
  if (found.empty() && target.kind == Target::Kind::role) {
    // A one-part clip: the word describes the clip itself.
    std::size_t with_notes = 0;
    for (const midi::PayloadTrack& track : payload.tracks)
      with_notes += track.notes.empty() ? 0 : 1;
    // With at most one track holding notes, "the melody" can mean nothing but the clip, whatever
    // its track is called. With more, guessing could edit the wrong part, so the target stays
    // unresolved.
    if (with_notes <= 1) return std::optional<std::size_t>();
  }
  return std::nullopt;
}

}  // namespace

// This and the next two functions give other callers the same readers the phrases use. They lower
// the case first because the tables behind them hold lower-case keys.
std::optional<NoteValue> parse_note_value(std::string_view text) {
  return note_value(lowered(text));
}

std::optional<int> parse_pitch_class(std::string_view text) {
  return pitch_class(lowered(text));
}

std::optional<Mode> parse_mode(std::string_view text) {
  return mode(lowered(text));
}

std::optional<std::vector<ParsedStep>> parse_instruction(std::string_view instruction,
                                                         midi::PitchNaming naming) {
  const std::optional<std::string> text = normalise(instruction);
  if (!text || text->empty()) return std::nullopt;
  // The whole text goes first because "and" can belong to a single phrase: "accent beats 2 and 4"
  // is one step and must not be cut in two.
  if (std::optional<ParsedStep> one = parse_clause(*text, naming))
    return std::vector<ParsedStep>{std::move(*one)};
  // " and then " needs its own entry: cutting "reverse it and then swing it" at " then " leaves
  // "reverse it and", and cutting at " and " leaves "then swing it", neither of which is a phrase.
  for (std::string_view joint : {" and then ", " then ", " and "}) {
    // Tries the later places as well when a cut fails. In "accent beats 2 and 4 and reverse it"
    // the first "and" leaves "4 and reverse it", which no phrase reads; the second gives two good
    // halves. There is one cut, so an instruction holds at most two steps.
    for (std::size_t at = text->find(joint); at != std::string::npos; at = text->find(joint, at + 1)) {
      const std::optional<ParsedStep> first = parse_clause(text->substr(0, at), naming);
      if (!first) continue;
      const std::optional<ParsedStep> second = parse_clause(text->substr(at + joint.size()), naming);
      if (second) return std::vector<ParsedStep>{*first, *second};
    }
  }
  return std::nullopt;
}

// All or nothing: one step that cannot be placed makes the whole result empty, so half an
// instruction is not carried out. The steps keep their order, and each is checked against the
// payload as passed in, not as an earlier step would leave it.
std::optional<std::vector<Step>> resolve_targets(const std::vector<ParsedStep>& steps,
                                                 const midi::MidiPayload& payload) {
  std::vector<Step> resolved;
  for (const ParsedStep& parsed : steps) {
    const std::optional<std::optional<std::size_t>> track = track_for(parsed.target, payload);
    if (!track || !touches_notes(payload, parsed.operation, *track)) return std::nullopt;
    if (const auto* accent = std::get_if<Accent>(&parsed.operation)) {
      // Falls back to 4 beats when the payload has no usable count. As the beats are sorted,
      // testing the last one is enough: "accent beats 2 and 4" in a clip with 3 beats to the bar
      // is refused because 4 > 3.
      const int beats = payload.beats_per_bar > 0 ? payload.beats_per_bar : 4;
      if (accent->beats.empty() || accent->beats.back() > beats) return std::nullopt;
    }
    resolved.push_back({parsed.operation, *track});
  }
  return resolved;
}

}  // namespace transform
