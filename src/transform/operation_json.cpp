/*
 * Turns one JSON operation object into a typed Operation, and finds the track a caller names.
 * operation_from_json takes the "op" text and hands it with the whole object to read, which picks
 * the branch for that name and fetches its members through integer, text and note_value. Those
 * helpers share one scheme: an absent member takes its fallback or is an error, and a present one
 * must have the right type and range. Bad input is thrown as a TransformError carrying the member
 * at fault. The track name is only carried along by the reader; find_track resolves it against a
 * payload.
 */
#include "transform/operation_json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>

#include "transform/grammar.hpp"

namespace transform {
namespace {

using core::Json;

// A JSON null counts as absent, so {"strength": null} takes the default just as leaving the member
// out does. The pointer aims into `object` and is valid only as long as that lives.
const Json* member(const Json& object, const char* name) {
  const auto found = object.find(name);
  return found == object.end() || found->is_null() ? nullptr : &*found;
}

// std::nullopt as fallback makes the member required. A fallback is returned without a range
// check, so a caller must pass one that lies within low and high.
int integer(const Json& object, const char* name, std::optional<int> fallback, int low, int high) {
  const Json* value = member(object, name);
  if (!value) {
    if (fallback) return *fallback;
    throw TransformError(fmt::format("{} is required", name), name);
  }
  // A float without a fraction passes: 7.0 reads as 7, while 7.5 is refused. NaN is refused too,
  // since it does not equal its own floor.
  if (!value->is_number_integer() &&
      !(value->is_number_float() && value->get<double>() == std::floor(value->get<double>())))
    throw TransformError(fmt::format("{} must be an integer", name), name);
  // The range is tested on the double, before the cast, because casting a value that an int cannot
  // hold is undefined behaviour.
  const double number = value->get<double>();
  if (number < low || number > high)
    throw TransformError(fmt::format("{} must be between {} and {}", name, low, high), name);
  return static_cast<int>(number);
}

std::string text(const Json& object, const char* name, std::optional<std::string> fallback) {
  const Json* value = member(object, name);
  if (!value) {
    if (fallback) return *fallback;
    throw TransformError(fmt::format("{} is required", name), name);
  }
  // A present member of another type is an error even when there is a fallback; the default stands
  // in only for an absent one.
  if (!value->is_string()) throw TransformError(fmt::format("{} must be text", name), name);
  return value->get<std::string>();
}

// The fallback goes through the same parser as the caller's text, so it must itself be a spelling
// that parse_note_value accepts.
NoteValue note_value(const Json& object, const char* name, std::optional<std::string> fallback) {
  const std::string said = text(object, name, std::move(fallback));
  const std::optional<NoteValue> value = parse_note_value(said);
  if (!value)
    throw TransformError(fmt::format("{} must be a note value from 1/1 to 1/64 (\"1/16\", \"1/8 triplet\", "
                                     "\"1/4 dotted\"), not '{}'",
                                     name, said),
                         name);
  return *value;
}

// Members that a branch does not ask for are ignored. Those fetched inside one pair of braces are
// read from left to right, so when several are wrong the error names the first.
Operation read(const std::string& op, const Json& o) {
  if (op == "transpose") {
    const int semitones = integer(o, "semitones", std::nullopt, -127, 127);
    return Transpose{semitones, ""};
  }
  if (op == "transpose_diatonic") {
    const int steps = integer(o, "steps", std::nullopt, -49, 49);
    const std::string key = text(o, "key", std::nullopt);
    const std::optional<int> tonic = parse_pitch_class(key);
    if (!tonic)
      throw TransformError(fmt::format("key must be a tonic such as \"D\", \"F#\" or \"Bb\", not '{}'", key),
                           "key");
    // Only the mode has a default: {"steps": 2, "key": "D"} moves the notes in D major.
    const std::string named = text(o, "mode", "major");
    const std::optional<Mode> scale = parse_mode(named);
    if (!scale)
      throw TransformError(fmt::format("mode must name a mode (major, minor, dorian, ...), not '{}'", named),
                           "mode");
    return DiatonicTranspose{steps, *tonic, *scale};
  }
  if (op == "invert") return Invert{integer(o, "axis", std::nullopt, 0, 127)};
  if (op == "double_octave") {
    const int octaves = integer(o, "octaves", 1, -4, 4);
    // 0 lies inside the range -4 to 4, so it needs a check of its own.
    if (octaves == 0) throw TransformError("octaves must not be 0", "octaves");
    return OctaveDouble{octaves};
  }
  if (op == "quantize")
    return Quantize{note_value(o, "grid", "1/16"), integer(o, "strength", 100, 1, 100),
                    integer(o, "window", 0, 0, 50)};
  if (op == "swing") {
    const NoteValue grid = note_value(o, "grid", "1/8");
    // Swing carries only the denominator, so a triplet or dotted flag would be lost without a word
    // if it were let through here.
    if ((grid.denominator != 8 && grid.denominator != 16) || grid.triplet || grid.dotted)
      throw TransformError("grid must be \"1/8\" or \"1/16\" for swing", "grid");
    return Swing{integer(o, "percent", 60, 50, 75), grid.denominator};
  }
  if (op == "shift") {
    const std::string unit = text(o, "unit", "ticks");
    if (unit != "ticks" && unit != "beats" && unit != "bars")
      throw TransformError("unit must be \"ticks\", \"beats\" or \"bars\"", "unit");
    const int amount = integer(o, "amount", std::nullopt, -1000000, 1000000);
    return Shift{amount, unit == "ticks"   ? TimeUnit::ticks
                         : unit == "beats" ? TimeUnit::beats
                                           : TimeUnit::bars};
  }
  if (op == "double_time") return TimeScale{true};
  if (op == "half_time") return TimeScale{false};
  if (op == "reverse") return Reverse{};
  if (op == "legato") return Legato{};
  if (op == "staccato") return Staccato{integer(o, "gate", 50, 1, 100)};
  if (op == "fixed_length") return FixedLength{note_value(o, "length", std::nullopt)};
  if (op == "set_velocity") return SetVelocity{integer(o, "value", std::nullopt, 1, 127)};
  if (op == "add_velocity") return AddVelocity{integer(o, "amount", std::nullopt, -126, 126)};
  if (op == "scale_velocity") return ScaleVelocity{integer(o, "percent", std::nullopt, 1, 400)};
  if (op == "compress_velocity" || op == "expand_velocity") {
    const bool expand = op == "expand_velocity";
    // The upper bound depends on the direction: compression ends at 100 %, expansion at 200 %.
    VelocitySpread spread{integer(o, "percent", 50, 1, expand ? 200 : 100), expand, std::nullopt};
    // An absent centre stays empty instead of getting a number; word() then describes it as the
    // notes' average.
    if (member(o, "centre")) spread.centre = integer(o, "centre", std::nullopt, 1, 127);
    return spread;
  }
  if (op == "velocity_ramp") {
    VelocityRamp ramp{
        integer(o, "from", std::nullopt, 1, 127), integer(o, "to", std::nullopt, 1, 127), {}, {}};
    const bool first = member(o, "first_bar") != nullptr, last = member(o, "last_bar") != nullptr;
    // One bar without the other is refused, and the error names the missing one. word() relies on
    // this pairing, as it tests first_bar and then reads both.
    if (first != last)
      throw TransformError("first_bar and last_bar come together", first ? "last_bar" : "first_bar");
    if (first) {
      ramp.first_bar = integer(o, "first_bar", std::nullopt, 1, 100000);
      // The first bar is the lower bound of the last, so a ramp over bars 5 to 3 fails on
      // last_bar, while 5 to 5 is accepted.
      ramp.last_bar = integer(o, "last_bar", std::nullopt, *ramp.first_bar, 100000);
    }
    return ramp;
  }
  if (op == "accent") {
    const Json* beats = member(o, "beats");
    Accent accent{{}, integer(o, "amount", 20, -126, 126)};
    if (!beats) {
      accent.beats = {1};
    } else {
      if (!beats->is_array() || beats->empty())
        throw TransformError("beats must be a list of beat numbers", "beats");
      for (const Json& beat : *beats) {
        // Beats are stricter than integer(): a float such as 2.0 is refused here.
        if (!beat.is_number_integer() || beat.get<int>() < 1 || beat.get<int>() > 64)
          throw TransformError("beats must be beat numbers from 1", "beats");
        accent.beats.push_back(beat.get<int>());
      }
      // std::unique drops only neighbouring equals, so the sort must come first: [3, 1, 3] becomes
      // 1, 3, 3 and then 1, 3.
      std::sort(accent.beats.begin(), accent.beats.end());
      accent.beats.erase(std::unique(accent.beats.begin(), accent.beats.end()), accent.beats.end());
    }
    return accent;
  }
  if (op == "humanize") {
    Humanize humanize{integer(o, "timing_ms", 10, 0, 200), integer(o, "velocity", 8, 0, 64), std::nullopt};
    if (const Json* seed = member(o, "seed")) {
      // The seed does not go through integer(), whose int bounds and detour over double could not
      // carry a full 64-bit value. The second test accepts non-negative numbers that the JSON
      // value holds as signed.
      if (!seed->is_number_unsigned() && !(seed->is_number_integer() && seed->get<std::int64_t>() >= 0))
        throw TransformError("seed must be a whole number of 0 or more", "seed");
      humanize.seed = seed->get<std::uint64_t>();
    }
    return humanize;
  }
  if (op == "strum") {
    const std::string way = text(o, "direction", "up");
    if (way != "up" && way != "down")
      throw TransformError("direction must be \"up\" or \"down\"", "direction");
    return Strum{integer(o, "ms", 25, 1, 500), way == "up"};
  }
  // A new operation needs a branch above as well as an entry in OPERATION_NAMES; a name that is
  // only listed there ends up here.
  throw TransformError(fmt::format("op must name an operation, not '{}'", op), "op");
}

}  // namespace

std::vector<std::string> operation_names() {
  return {OPERATION_NAMES.begin(), OPERATION_NAMES.end()};
}

OperationSpec operation_from_json(const Json& object) {
  if (!object.is_object()) throw TransformError("an operation must be an object", "op");
  // The operation is read before the track, so an error in its members is reported ahead of one in
  // "track".
  OperationSpec parsed{read(text(object, "op", std::nullopt), object), std::nullopt};
  if (member(object, "track")) parsed.track = text(object, "track", std::nullopt);
  return parsed;
}

std::size_t find_track(const midi::MidiPayload& payload, const std::string& name) {
  const auto lowered = [](std::string s) {
    for (char& c : s)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  // Names are tried on all tracks before numbers, so "2" finds a track called "2" even if it
  // stands first. Among tracks of the same name the first wins.
  for (std::size_t t = 0; t < payload.tracks.size(); ++t)
    if (lowered(payload.tracks[t].name) == lowered(name)) return t;
  // The length limit keeps std::stoul within range, and the test for empty is needed because
  // all_of is true for no characters. Numbers count from 1 and the result from 0: "3" gives index
  // 2, and "0" falls through to the error.
  if (!name.empty() && std::all_of(name.begin(), name.end(), ::isdigit) && name.size() < 6) {
    const std::size_t number = std::stoul(name);
    if (number >= 1 && number <= payload.tracks.size()) return number - 1;
  }
  throw TransformError(fmt::format("The clip has no track named '{}'", name), "track");
}

}  // namespace transform
