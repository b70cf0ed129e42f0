/*
 * Translates notes between the payload's objects, timed in ticks, and the compact arrays exchanged
 * with the model, timed in beats and carrying a note name, and checks the clips that come back.
 * Going out, unreadable notes are left out and missing fields get defaults; coming back,
 * named_tuple_to_note_dict throws at the first note that breaks a rule. check_model_clip takes an
 * answer in object form and ticks through optional duration scaling, a trial build and the
 * bar/tick check before it becomes a MidiPayload. The functions that rewrite a payload take it by
 * value and return it, so a caller keeps its own copy unless it moves it in.
 */
#include "midi/note_format.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "core/env.hpp"
#include "core/logging.hpp"
#include "core/unicode.hpp"
#include "midi/answer_fidelity.hpp"
#include "midi/numbers.hpp"
#include "midi/payload_model.hpp"
#include "midi/payload_walk.hpp"

namespace midi {
namespace {

// Guards the divisions and products below against a zero or negative resolution, with the same 480
// that payload_ticks_per_beat falls back to.
int usable_ticks_per_beat(int ticks_per_beat) {
  return ticks_per_beat > 0 ? ticks_per_beat : 480;
}

core::Json convert_note_list(const core::Json& notes, int ticks_per_beat, PitchNaming naming) {
  core::Json out = core::Json::array();
  for (const auto& note : notes) {
    if (!note.is_object()) continue;
    const auto it = note.find("pitch");
    // Without this check a note lacking a numeric pitch would go out as pitch 0, the default in
    // note_dict_to_named_tuple.
    if (it == note.end() || !json_number(*it)) continue;
    out.push_back(note_dict_to_named_tuple(note, ticks_per_beat, naming));
  }
  return out;
}

// Segments may nest to any depth. Where one holds both lists, the nested `segments` are converted
// and its `notes` stay as they are; entries that are not objects pass through in place.
core::Json convert_segments(const core::Json& segments, int ticks_per_beat, PitchNaming naming) {
  core::Json out = core::Json::array();
  for (const auto& seg : segments) {
    if (!seg.is_object()) {
      out.push_back(seg);
      continue;
    }
    // Copies the whole segment first, so its other fields survive and only the list is replaced.
    core::Json copy = seg;
    if (const auto nested = seg.find("segments"); nested != seg.end() && nested->is_array())
      copy["segments"] = convert_segments(*nested, ticks_per_beat, naming);
    else if (const auto notes = seg.find("notes"); notes != seg.end() && notes->is_array())
      copy["notes"] = convert_note_list(*notes, ticks_per_beat, naming);
    out.push_back(std::move(copy));
  }
  return out;
}

core::Json tuples_to_notes(const core::Json& list, int ticks_per_beat, PitchNaming naming) {
  core::Json out = core::Json::array();
  std::size_t index = 0;
  // The index counts from 0 within this one list, so the "note N" of an error is a position in its
  // own array, not in the clip.
  for (const auto& raw : list)
    out.push_back(named_tuple_to_note_dict(raw, index++, ticks_per_beat, naming));
  return out;
}

// Collapses runs of white space to one blank and trims.
std::string collapse(std::string_view text) {
  std::string out;
  bool pending = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      // A blank is only remembered here and written before the next visible character, so leading
      // and trailing white space leaves nothing: "  Warm \n pad " becomes "Warm pad".
      pending = !out.empty();
      continue;
    }
    if (pending) out += ' ';
    pending = false;
    out += c;
  }
  return out;
}

// Sums as double, so large tick values do not overflow an integer sum; an empty list gives 0
// instead of a division by zero.
double mean(const auto& values) {
  if (values.empty()) return 0.0;
  double sum = 0;
  for (auto v : values)
    sum += static_cast<double>(v);
  return sum / static_cast<double>(values.size());
}

template <typename T>
T max_value(const std::vector<T>& values) {
  // An empty list gives zero, so a caller that must tell "no values" from "all zero" has to check
  // for emptiness itself.
  return values.empty() ? T{} : *std::max_element(values.begin(), values.end());
}

// Applies `change` to every track's `notes` list (maps with a list only),
// where it stands.
template <typename Change>
core::Json map_track_notes(core::Json payload, Change change) {
  for_each_note_list(payload, [&](core::Json&, core::Json& notes) { change(notes); });
  return payload;
}

// Snaps the notes of one list where they stand; see snap_notes_to_grid.
void snap_in_place(core::Json& notes, int ticks_per_beat, int beats_per_bar, int snap_division) {
  if (snap_division <= 0) return;
  // The exact grid step: at a resolution that is not a multiple of the
  // division (256 ticks per beat gives 10 2/3), a whole-tick step would drift
  // and move even notes that sit on the beat; each position is rounded to the
  // nearest tick instead.
  const double step = static_cast<double>(ticks_per_beat) * beats_per_bar / snap_division;
  // A step below one tick means the grid is finer than the ticks themselves, so the notes stay as
  // they are.
  if (step < 1 || !notes.is_array()) return;
  // Starts on the editor's grid (a 24th of a beat) may also take quintuplet
  // and septuplet positions; another bar or division keeps its plain grid.
  const bool editor_grid = beats_per_bar * 24 == snap_division;
  // Rounds to a whole number of steps first and to a tick last. With 256 ticks per beat, 4 beats
  // and 96 divisions the step is 10 2/3: tick 20 is 1.875 steps, becomes 2 steps, 21.33, and lands
  // on 21.
  const auto plain_grid = [&](double ticks) {
    return std::llround(static_cast<double>(round_half_even(ticks / step)) * step);
  };
  const auto start_grid = [&](double ticks) {
    return editor_grid ? snap_tick(ticks, ticks_per_beat) : plain_grid(ticks);
  };
  // One step is the shortest duration left after snapping. With a step of 20, a duration of 7
  // rounds to 0 steps and is raised to 20, so no note vanishes.
  const std::int64_t min_duration = std::llround(step);
  for (auto& note : notes) {
    if (!note.is_object()) continue;
    // A missing or non-numeric field throws instead of being skipped. Both fields are looked up
    // before either is written, so a note is not left half snapped.
    const auto read = [&](const char* key) -> core::Json& {
      const auto it = note.find(key);
      if (it == note.end() || !json_number(*it))
        throw std::runtime_error(
            fmt::format("Invalid note object returned by model: {}", core::text_literal(key)));
      return *it;
    };
    core::Json& start = read("start");
    core::Json& duration = read("duration");
    const std::int64_t snapped_start = start_grid(*json_number(start));
    // Durations keep to the plain grid even where starts may take quintuplet or septuplet
    // positions.
    const std::int64_t snapped_duration =
        std::max<std::int64_t>(min_duration, plain_grid(*json_number(duration)));
    start = snapped_start;
    duration = snapped_duration;
  }
}

}  // namespace

// A missing, fractional, non-positive or too large value yields 480; the upper bound keeps the
// cast to int from overflowing.
int payload_ticks_per_beat(const core::Json& payload) {
  const auto it = payload.find("ticks_per_beat");
  if (it == payload.end()) return 480;
  const auto v = json_integral(*it);
  if (!v || *v <= 0 || *v > INT32_MAX) return 480;
  return static_cast<int>(*v);
}

core::Json fmt_beats(double ticks, int ticks_per_beat) {
  // Three decimals bring whole ticks back exactly below 1000 ticks per beat: at 480, tick 160 goes
  // out as 0.333, and 0.333 * 480 = 159.84 rounds to 160. At finer resolutions neighbouring ticks
  // can merge.
  return json_number_value(round_decimals(ticks / usable_ticks_per_beat(ticks_per_beat), 3));
}

core::Json note_dict_to_named_tuple(const core::Json& note, int ticks_per_beat, PitchNaming naming) {
  const auto number = [&](const char* key, double fallback) {
    const auto it = note.find(key);
    return it == note.end() ? fallback : json_number(*it).value_or(fallback);
  };
  const auto pitch = static_cast<std::int64_t>(std::trunc(number("pitch", 0)));
  std::string name;
  // A non-empty name on the note is passed on unchecked; otherwise the name is derived from the
  // pitch, clamped first so that the narrowing to int cannot overflow.
  if (const auto it = note.find("name");
      it != note.end() && it->is_string() && !it->get<std::string>().empty())
    name = it->get<std::string>();
  else
    name = midi_note_name(static_cast<int>(std::clamp<std::int64_t>(pitch, -1000, 1000)), naming);
  // The order of the elements is the contract with named_tuple_to_note_dict, which reads them by
  // position; change both together, along with the wording of named_tuple_note_spec.
  core::Json tuple = core::Json::array();
  tuple.push_back(pitch);
  tuple.push_back(name);
  tuple.push_back(fmt_beats(number("start", 0), ticks_per_beat));
  tuple.push_back(fmt_beats(number("duration", 0), ticks_per_beat));
  const auto velocity = note.find("velocity");
  tuple.push_back(velocity == note.end() ? core::Json(64) : *velocity);
  const auto channel = note.find("channel");
  // The sixth element appears only for a nonzero channel; a missing one on the way back therefore
  // means channel 0.
  if (channel != note.end() && json_number(*channel).value_or(0) != 0) tuple.push_back(*channel);
  return tuple;
}

core::Json midi_payload_with_named_tuple_notes(core::Json payload, PitchNaming naming) {
  if (!track_list(payload)) return payload;
  const int tpb = payload_ticks_per_beat(payload);
  // A track with a `segments` list has that list converted and its own `notes` left alone; only a
  // track without one has its `notes` converted.
  for_each_track(payload, [&](core::Json& track) {
    if (const auto segments = track.find("segments"); segments != track.end() && segments->is_array())
      *segments = convert_segments(*segments, tpb, naming);
    else if (core::Json* notes = note_list(track))
      *notes = convert_note_list(*notes, tpb, naming);
  });
  return payload;
}

// The strict counterpart of note_dict_to_named_tuple: shape first, then types, name, ranges and
// channel, each failure a PayloadError that names the note's index. The result is in ticks.
core::Json named_tuple_to_note_dict(const core::Json& raw_note, std::size_t index, int ticks_per_beat,
                                    PitchNaming naming) {
  const auto fail = [&](std::string message) {
    return PayloadError(fmt::format("note {}: {}", index, message));
  };
  if (!raw_note.is_array() || (raw_note.size() != 5 && raw_note.size() != 6))
    throw fail(fmt::format("expected a 5- or 6-element array, got {}", value_literal(raw_note)));
  if (!raw_note[1].is_string())
    throw fail(fmt::format("name must be a string in {}", value_literal(raw_note)));
  const auto pitch_value = json_number(raw_note[0]);
  const auto start = json_number(raw_note[2]);
  const auto duration = json_number(raw_note[3]);
  const auto velocity_value = json_number(raw_note[4]);
  if (!pitch_value || !start || !duration || !velocity_value)
    throw fail(fmt::format("non-numeric value in {}", value_literal(raw_note)));
  // Must come before the casts below, since converting a double outside the range of int64 is
  // undefined behaviour.
  if (std::fabs(*pitch_value) > 1e15 || std::fabs(*velocity_value) > 1e15)
    throw fail(fmt::format("non-numeric value in {}", value_literal(raw_note)));
  // Fractions are cut, not rounded: pitch 60.9 is read as 60, and its name must then match 60.
  const auto pitch = static_cast<std::int64_t>(std::trunc(*pitch_value));
  const auto velocity = static_cast<std::int64_t>(std::trunc(*velocity_value));
  if (pitch < 0 || pitch > 127) throw fail(fmt::format("pitch {} out of range", pitch));
  const std::string name = core::trim(raw_note[1].get<std::string>());
  const std::string expected = midi_note_name(static_cast<int>(pitch), naming);
  bool name_ok = false;
  // Under logic naming the octave number is not compared: any digits, with or without a minus
  // sign, will do once the pitch class matches. For pitch 60 both \"C3\" and \"C4\" pass, but
  // \"C#3\" fails because \"#\" is left where digits must stand.
  if (naming == PitchNaming::logic) {
    const std::string_view pc = PITCH_NAMES[pitch % 12];
    std::string_view rest = name;
    if (rest.substr(0, pc.size()) == pc) {
      rest.remove_prefix(pc.size());
      if (!rest.empty() && rest.front() == '-') rest.remove_prefix(1);
      name_ok =
          !rest.empty() && std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
    }
  } else {
    // Every other naming must match exactly, octave included.
    name_ok = name == expected;
  }
  // Pitch and name say the same thing twice on purpose of the format: a mismatch shows that one of
  // them is wrong, and as nothing tells which, the note is refused instead of corrected.
  if (!name_ok)
    throw fail(
        fmt::format("name {} does not match pitch {} ({})", core::text_literal(name), pitch, expected));
  if (velocity < 1 || velocity > 127) throw fail(fmt::format("velocity {} out of range", velocity));
  if (*start < 0) throw fail("negative start");
  if (*duration <= 0) throw fail("non-positive duration");
  const double tpb = usable_ticks_per_beat(ticks_per_beat);
  core::Json note = core::Json::object();
  note["pitch"] = pitch;
  // round_half_even may throw for a product it cannot turn into ticks; catching it here adds the
  // note's index and contents to the message.
  try {
    note["start"] = round_half_even(*start * tpb);
    note["duration"] = round_half_even(*duration * tpb);
  } catch (const std::runtime_error&) {
    throw fail(fmt::format("non-numeric value in {}", value_literal(raw_note)));
  }
  note["velocity"] = velocity;
  if (raw_note.size() == 6) {
    const auto channel = json_integral(raw_note[5]);
    // Booleans are refused separately, so that `true` cannot stand for channel 1.
    if (!channel || raw_note[5].is_boolean())
      throw fail(fmt::format("channel must be an integer in {}", value_literal(raw_note)));
    if (*channel < 0 || *channel > 15) throw fail(fmt::format("channel {} out of range", *channel));
    // Channel 0 is left out, so a note that spells it out and one that omits it give the same
    // object.
    if (*channel != 0) note["channel"] = *channel;
  }
  return note;
}

// The resolution comes from the caller, not from any `ticks_per_beat` inside `midi_json`. A
// missing `tracks` list is an error here, whereas the outward conversion returns such a payload
// unchanged.
core::Json convert_named_tuple_midi_json(core::Json midi_json, int ticks_per_beat, PitchNaming naming) {
  if (!midi_json.is_object()) throw PayloadError("midi_json is not an object");
  const auto tracks = midi_json.find("tracks");
  if (tracks == midi_json.end() || !tracks->is_array())
    throw PayloadError("midi_json 'tracks' missing or not a list");
  for_each_track(midi_json, [&](core::Json& track) {
    if (const auto segments = track.find("segments"); segments != track.end() && segments->is_array()) {
      for (auto& seg : *segments)
        if (core::Json* notes = note_list(seg)) *notes = tuples_to_notes(*notes, ticks_per_beat, naming);
      return;
    }
    if (core::Json* notes = note_list(track)) *notes = tuples_to_notes(*notes, ticks_per_beat, naming);
  });
  return midi_json;
}

// Describes to the model the rules that named_tuple_to_note_dict enforces, so the two must stay in
// step. The example name comes from midi_note_name under the same naming, which keeps it in
// agreement with the check.
std::string named_tuple_note_spec(PitchNaming naming) {
  return fmt::format(
      "Each note in every `notes` array is a 5-element array [pitch, name, start_beats, duration_beats, "
      "velocity]: pitch (int 0-127), name (string, the note name for that exact pitch, e.g. 60 -> \"{}\"; "
      "the "
      "name MUST match the pitch number), start in BEATS from the clip start (number), duration in BEATS "
      "(number), velocity (int 1-127). A note may carry an optional 6th element, channel (int 0-15), ONLY "
      "when "
      "its MIDI channel is nonzero (e.g. drum clips); omit it for channel 0 and preserve each input note's "
      "channel in your output.",
      midi_note_name(60, naming));
}

core::Json strip_bar_field_from_payload(core::Json payload) {
  return map_track_notes(std::move(payload), [](core::Json& notes) {
    for (auto& note : notes)
      if (note.is_object()) note.erase("bar");
  });
}

// A quick test of shape, not a validation: it looks at the first track alone and only asks whether
// a `notes` key exists. A first track with nothing but `segments` is not recognised, nor is a
// resolution written as 480.0.
bool looks_like_midi_payload(const core::Json& candidate) {
  if (!candidate.is_object()) return false;
  const auto type = candidate.find("type");
  const auto tpb = candidate.find("ticks_per_beat");
  const auto tracks = candidate.find("tracks");
  if (type == candidate.end() || !type->is_number_integer()) return false;
  if (tpb == candidate.end() || !tpb->is_number_integer()) return false;
  if (tracks == candidate.end() || !tracks->is_array() || tracks->empty()) return false;
  const auto& first = tracks->front();
  return first.is_object() && first.contains("notes");
}

core::Json snap_notes_to_grid(core::Json notes, int ticks_per_beat, int beats_per_bar, int snap_division) {
  snap_in_place(notes, ticks_per_beat, beats_per_bar, snap_division);
  return notes;
}

core::Json apply_quantize_policy_to_midi_payload(core::Json payload, QuantizePolicy policy,
                                                 int ticks_per_beat) {
  if (policy != QuantizePolicy::snap_to_grid) return payload;
  // 96 divisions of a 4-beat bar are 24 per beat, 20 ticks at 480. This pair is also what turns on
  // the quintuplet and septuplet starts in snap_in_place.
  return map_track_notes(std::move(payload),
                         [&](core::Json& notes) { snap_in_place(notes, ticks_per_beat, 4, 96); });
}

NoteStats extract_note_stats(const core::Json& payload) {
  NoteStats stats;
  for_each_note(payload, [&](const core::Json& note) {
    ++stats.note_count;
    // Each field is read on its own, so `starts` and `durations` can be shorter than `note_count`
    // and differ in length. The 9e18 bound keeps the cast within int64, whose maximum is about
    // 9.22e18.
    const auto cut = [&](const char* key) -> std::optional<std::int64_t> {
      const auto it = note.find(key);
      if (it == note.end()) return std::nullopt;
      const auto v = json_number(*it);
      if (!v || std::fabs(*v) > 9e18) return std::nullopt;
      return static_cast<std::int64_t>(std::trunc(*v));
    };
    if (const auto s = cut("start")) stats.starts.push_back(*s);
    if (const auto d = cut("duration")) stats.durations.push_back(*d);
  });
  return stats;
}

// Keeps fractions, which extract_note_stats cuts off: a duration of 0.5 stays 0.5 here and would
// be 0 there. The beat detection depends on seeing them.
std::vector<double> get_raw_durations_from_payload(const core::Json& payload) {
  std::vector<double> out;
  for_each_note(payload, [&](const core::Json& note) {
    const auto it = note.find("duration");
    if (it == note.end()) return;
    if (const auto v = json_number(*it)) out.push_back(*v);
  });
  return out;
}

namespace {

// How much shorter than the input's notes an answer's may sound, on
// average, before its durations read as beats: a staccato or plucked
// rewrite of a held part stays well within it.
constexpr double SHORTER_THAN_PLAYED = 4.0;

// Durations in beats under starts in ticks sound at most a ticks_per_beat-th
// of the answer's time; short hits, plucks and staccato notes sound at least
// this many times more.
constexpr double SOUNDING_MORE_THAN_BEATS = 2.0;

// The share of an answer's time its notes sound: the union of their times
// over the span from the first start to the last end. Nothing when the notes
// share one start (a chord tells nothing by its spacing).
std::optional<double> sounding_share(const core::Json& payload) {
  std::vector<std::pair<double, double>> times;
  for_each_note(payload, [&](const core::Json& note) {
    const auto start = note.find("start");
    const auto duration = note.find("duration");
    if (start == note.end() || duration == note.end()) return;
    const auto s = json_number(*start);
    const auto d = json_number(*duration);
    if (s && d && std::isfinite(*s) && std::isfinite(*d) && *d >= 0) times.emplace_back(*s, *s + *d);
  });
  if (times.size() < 2) return std::nullopt;
  // Sorted by start, so one pass can build the union; afterwards the first and last entries show
  // whether all the notes share one start.
  std::sort(times.begin(), times.end());
  if (times.front().first == times.back().first) return std::nullopt;
  double sounding = 0, reached = times.front().first, last_end = times.front().first;
  for (const auto& [start, end] : times) {
    // Adds only the part beyond what already sounds: 0-4 followed by 2-6 adds 4 and then 2, giving
    // 6 rather than 8.
    if (end > reached) sounding += end - std::max(start, reached), reached = end;
    last_end = std::max(last_end, end);
  }
  const double span = last_end - times.front().first;
  if (span <= 0) return std::nullopt;
  return sounding / span;
}

// Durations written in beats, not ticks: fractional ones (ticks are whole),
// or short whole ones in an answer that would sound implausibly short
// against the input (under SHORTER_THAN_PLAYED / ticks_per_beat of its
// time) and that leaves its own time almost silent. Short notes alone
// (staccato, a plucked arpeggio, drum hits beside a held part) never count.
core::Json fix_beat_fraction_durations(const std::vector<std::int64_t>& input, core::Json output_payload,
                                       int ticks_per_beat) {
  const std::vector<double> output = get_raw_durations_from_payload(output_payload);
  // With no durations on either side there is nothing to compare, so the answer is returned as it
  // came.
  if (input.empty() || output.empty()) return output_payload;
  const double input_avg = mean(input);
  const double output_avg = mean(output);
  const double output_max = max_value(output);
  const double eighth = static_cast<double>(ticks_per_beat / 2);
  // Beats read as ticks sound about ticks_per_beat times shorter than the
  // notes they stand for; a staccato answer sounds a few times shorter.
  const std::optional<double> share = sounding_share(output_payload);
  // All the conditions must hold. At 480 ticks per beat, an input averaging 480 and an answer of
  // notes lasting 1 at starts 0, 480 and 960 qualifies: 1 * 480 is below 480 * 4, and the share
  // 3/961 times 480 is about 1.5, under 2. When no share can be computed, as for a single chord,
  // the other conditions decide.
  const bool looks_like_beats = output_max <= 8 && input_avg >= eighth &&
                                output_avg * ticks_per_beat < input_avg * SHORTER_THAN_PLAYED &&
                                !(share && *share * ticks_per_beat >= SOUNDING_MORE_THAN_BEATS);
  // Fractions are stronger evidence, so the ceiling is higher and neither the input's average nor
  // the sounding share is consulted. A single fractional duration is enough.
  const bool has_fractions = output_max <= 16 && std::any_of(output.begin(), output.end(),
                                                             [](double d) { return std::floor(d) != d; });
  if (!looks_like_beats && !has_fractions) return output_payload;
  const std::string reason =
      has_fractions
          ? fmt::format("output has fractions and max={:.2f} (<=16)", output_max)
          : fmt::format("output_max={:.2f} (<=8, looks like beats), input_avg={:.1f}", output_max, input_avg);
  core::log_warning("Detected likely beat-fraction durations: {}. Will scale by ticks_per_beat={}", reason,
                    ticks_per_beat);
  core::Json fixed = map_track_notes(std::move(output_payload), [&](core::Json& notes) {
    for (auto& note : notes) {
      if (!note.is_object()) continue;
      const auto it = note.find("duration");
      if (it == note.end()) continue;
      // Once the answer is judged to be in beats, every numeric duration is scaled, the whole ones
      // too: 0.5 becomes 240 and 2 becomes 960 at 480 ticks per beat. Starts are not touched.
      if (const auto v = json_number(*it)) *it = round_half_even(*v * ticks_per_beat);
    }
  });
  const std::vector<double> corrected = get_raw_durations_from_payload(fixed);
  if (!corrected.empty())
    core::log_warning("Duration scaling complete: original_avg={:.2f}, corrected_avg={:.1f} (ticks)",
                      output_avg, mean(corrected));
  return fixed;
}

// Bar numbers written as starts: several small distinct starts, and the
// answer over within half the input's span. All notes at one start (a held
// chord, a drone) or notes that still sound to the clip's end are no such
// thing.
bool starts_look_like_bar_numbers(const NoteStats& in, const NoteStats& out) {
  // Works on a sorted copy without duplicates, because only distinct starts count as evidence; the
  // original order is still needed below to pair starts with durations.
  std::vector<std::int64_t> starts = out.starts;
  std::sort(starts.begin(), starts.end());
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
  if (starts.size() < 2) return false;
  std::int64_t in_span = 0, out_span = 0;
  for (std::size_t i = 0; i < in.starts.size() && i < in.durations.size(); ++i)
    in_span = std::max(in_span, in.starts[i] + in.durations[i]);
  for (std::size_t i = 0; i < out.starts.size() && i < out.durations.size(); ++i)
    out_span = std::max(out_span, out.starts[i] + out.durations[i]);
  // An input ending at tick 7680 and an answer with starts 0 to 3 and durations of 480 ends at
  // 483, and 966 <= 7680 marks it as suspect. An answer that holds a note to the end of the clip
  // does not pass this test.
  return out_span * 2 <= in_span;
}

void check_editor_output(const NoteStats& in, const core::Json& output_payload, int ticks_per_beat) {
  const NoteStats out = extract_note_stats(output_payload);
  const std::int64_t in_max_start = max_value(in.starts);
  const std::int64_t out_max_start = max_value(out.starts);
  core::log_warning(
      "MIDI EDITOR VALIDATION: input_notes={}, output_notes={}, input_avg_duration={:.1f}, "
      "output_avg_duration={:.1f}, input_max_duration={}, output_max_duration={}, input_max_start={}, "
      "output_max_start={}, ticks_per_beat={}",
      in.note_count, out.note_count, mean(in.durations), mean(out.durations), max_value(in.durations),
      max_value(out.durations), in_max_start, out_max_start, ticks_per_beat);
  // The cheap conditions come first: the input must have a start beyond two beats and the answer
  // none at tick 50 or later. A short input, or an answer with no readable start, is therefore not
  // refused here.
  if (!in.starts.empty() && !out.starts.empty() && in_max_start > 2 * std::int64_t{ticks_per_beat} &&
      out_max_start < 50 && starts_look_like_bar_numbers(in, out)) {
    core::log_error(
        "Editor output validation FAILED: suspected bar/tick confusion. Input max_start={}, output "
        "max_start={}",
        in_max_start, out_max_start);
    throw std::runtime_error(
        "AI edit failed: the model appears to have confused bar numbers with tick values. Please try the "
        "edit "
        "again.");
  }
}

}  // namespace

core::Json maybe_fix_beat_fraction_durations(const core::Json& input_payload, core::Json output_payload,
                                             int ticks_per_beat) {
  // Of the input only the durations matter, so this overload and the MidiPayload one below share
  // the same detection and differ just in how they collect them.
  return fix_beat_fraction_durations(extract_note_stats(input_payload).durations, std::move(output_payload),
                                     ticks_per_beat);
}

core::Json maybe_fix_beat_fraction_durations(const MidiPayload& input_payload, core::Json output_payload,
                                             int ticks_per_beat) {
  return fix_beat_fraction_durations(extract_note_stats(input_payload).durations, std::move(output_payload),
                                     ticks_per_beat);
}

void validate_editor_output(const core::Json& input_payload, const core::Json& output_payload,
                            int ticks_per_beat) {
  check_editor_output(extract_note_stats(input_payload), output_payload, ticks_per_beat);
}

void validate_editor_output(const MidiPayload& input_payload, const core::Json& output_payload,
                            int ticks_per_beat) {
  check_editor_output(extract_note_stats(input_payload), output_payload, ticks_per_beat);
}

// Adds one start and one duration for each note, so the same index names the same note in both
// lists, which the JSON overload does not promise when fields are missing.
NoteStats extract_note_stats(const MidiPayload& payload) {
  NoteStats stats;
  stats.note_count = payload.note_count();
  stats.starts.reserve(stats.note_count);
  stats.durations.reserve(stats.note_count);
  for (const PayloadTrack& track : payload.tracks)
    for (const Note& note : track.notes) {
      stats.starts.push_back(note.start);
      stats.durations.push_back(note.duration);
    }
  return stats;
}

MidiPayload check_model_clip(const MidiPayload& input_payload, core::Json payload,
                             const AnswerReading& reading, bool repair_beat_fractions) {
  // The input's resolution is used for the whole check, whatever the answer claims.
  const int ticks_per_beat = payload_ticks_per_beat(input_payload);
  // Scaling has to come before the later steps, since they read durations as ticks; the spans
  // compared in validate_editor_output would otherwise be far too short.
  if (repair_beat_fractions)
    payload = maybe_fix_beat_fraction_durations(input_payload, std::move(payload), ticks_per_beat);
  (void)build_midi_payload_tracks(payload);
  validate_editor_output(input_payload, payload, ticks_per_beat);
  // The answer is read under the input's naming and then handed, with the input and `reading`, to
  // keep_unasked, whose result is what the caller gets. A clip refused by an earlier step does not
  // reach this point.
  return keep_unasked(input_payload, payload_from_json(payload, input_payload.naming), reading);
}

std::optional<core::Json> normalize_track_creation_request(const core::Json& candidate) {
  if (!candidate.is_object()) return std::nullopt;
  // Only an explicit false declines; a missing `requested` still counts as a request if a reason
  // is given.
  if (const auto it = candidate.find("requested"); it != candidate.end() && *it == false) return std::nullopt;
  const auto reason_it = candidate.find("reason");
  if (reason_it == candidate.end() || !reason_it->is_string()) return std::nullopt;
  const std::string reason = collapse(reason_it->get<std::string>());
  // Tested after collapsing, so a reason made of white space alone is treated like a missing one.
  if (reason.empty()) return std::nullopt;
  std::string track_name;
  if (const auto it = candidate.find("track_name"); it != candidate.end() && it->is_string())
    track_name = collapse(it->get<std::string>());
  if (track_name.empty()) track_name = AI_TRACK_NAME_FALLBACK;
  std::string role = "keys";
  if (const auto it = candidate.find("role"); it != candidate.end() && it->is_string())
    role = core::normalized(it->get<std::string>());
  // An unknown role falls back to "keys" instead of failing the request, so the result holds one
  // of three values.
  if (role != "bass" && role != "keys" && role != "drums") role = "keys";
  core::Json out = core::Json::object();
  out["requested"] = true;
  // Cut after collapsing, so surplus white space does not use up the permitted length.
  out["track_name"] = std::string(core::utf8_prefix(track_name, AI_TRACK_NAME_MAX_LENGTH));
  out["reason"] = std::string(core::utf8_prefix(reason, AI_TRACK_REASON_MAX_LENGTH));
  out["role"] = role;
  // Placement and the write flag are fixed here; whatever the candidate says about them is
  // ignored, as is any key not read above or below.
  out["placement"] = "after_source_track";
  out["write_midi_to_new_track"] = true;
  if (const auto it = candidate.find("sound"); it != candidate.end() && it->is_string()) {
    // Optional: the key is left out when blank, so a reader of the result need not handle an empty
    // sound.
    const std::string sound = collapse(it->get<std::string>());
    if (!sound.empty()) out["sound"] = sound;
  }
  return out;
}

}  // namespace midi
