#include "midi/answer_fidelity.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <tuple>

#include <fmt/format.h>

#include "core/env.hpp"
#include "midi/clip_diff.hpp"
#include "midi/numbers.hpp"
#include "midi/segments.hpp"

namespace midi {
namespace {

// Grid lines per beat, in the order a tie is settled: 24ths (the editor's
// grid), then quintuplets and septuplets.
constexpr double GRID_DIVISIONS[] = {24, 5, 7};

double grid_step(int ticks_per_beat) {
  return static_cast<double>(ticks_per_beat) / GRID_DIVISIONS[0];
}

// Ticks a time sent as beats rounded to a thousandth comes back as.
std::int64_t through_beats(std::int64_t ticks, int ticks_per_beat) {
  const double beats = round_decimals(static_cast<double>(ticks) / ticks_per_beat, 3);
  return static_cast<std::int64_t>(round_half_even(beats * ticks_per_beat));
}

std::int64_t end_of(const Note& note) {
  return note.start + note.duration;
}

// The channel most of a track's notes use (the lowest on a tie); 0 for a
// track without notes.
int track_channel(const std::vector<Note>& notes) {
  std::map<int, std::size_t> counts;
  for (const Note& note : notes)
    ++counts[note.channel];
  int best = 0;
  std::size_t most = 0;
  for (const auto& [channel, count] : counts)
    if (count > most) best = channel, most = count;
  return best;
}

// Returns true when `tick` is the tick nearest to a multiple of a
// `division`th of a beat.
bool on_division(std::int64_t tick, int ticks_per_beat, int division) {
  const double step = static_cast<double>(ticks_per_beat) / division;
  return std::fabs(std::round(static_cast<double>(tick) / step) * step - static_cast<double>(tick)) <= 0.5;
}

// The tuplet division (5 or 7) `tick` sits on and the 24th grid does not; 0
// for none.
int tuplet_division(std::int64_t tick, int ticks_per_beat) {
  if (on_division(tick, ticks_per_beat, static_cast<int>(GRID_DIVISIONS[0]))) return 0;
  for (const int division : {5, 7})
    if (on_division(tick, ticks_per_beat, division)) return division;
  return 0;
}

// One note of the answer on its way out, and which of its times the grid
// may move.
struct Placed {
  Note note;
  bool snap_start = false;
  bool snap_end = false;
};

// Starts the model gave and the grid moves; ends follow as below.
void snap_track(std::vector<Placed>& notes, int ticks_per_beat) {
  const double step = grid_step(ticks_per_beat);
  const std::int64_t min_duration = std::max<std::int64_t>(1, std::llround(step));
  // Flams and grace notes: shorter than a grid step and within this many
  // ticks of another note, they keep their distance to it.
  const std::int64_t window = std::max<std::int64_t>(min_duration, ticks_per_beat / 16);
  const auto ornament = [&](const Placed& p) { return p.snap_start && p.note.duration < min_duration; };
  std::vector<std::size_t> by_start(notes.size());
  for (std::size_t i = 0; i < notes.size(); ++i)
    by_start[i] = i;
  std::stable_sort(by_start.begin(), by_start.end(),
                   [&](std::size_t a, std::size_t b) { return notes[a].note.start < notes[b].note.start; });
  // The nearest note an ornament leans on, by the answer's starts.
  std::vector<std::optional<std::size_t>> anchor(notes.size());
  for (std::size_t k = 0; k < by_start.size(); ++k) {
    const std::size_t i = by_start[k];
    if (!ornament(notes[i])) continue;
    std::int64_t best = window + 1;
    for (std::size_t j = k; j-- > 0;) {
      const std::int64_t distance = notes[i].note.start - notes[by_start[j]].note.start;
      if (distance > window) break;
      if (!ornament(notes[by_start[j]]) && distance < best) anchor[i] = by_start[j], best = distance;
    }
    for (std::size_t j = k + 1; j < by_start.size(); ++j) {
      const std::int64_t distance = notes[by_start[j]].note.start - notes[i].note.start;
      if (distance > window) break;
      if (!ornament(notes[by_start[j]]) && distance < best) anchor[i] = by_start[j], best = distance;
    }
  }
  std::vector<std::int64_t> answer_start(notes.size());
  for (std::size_t i = 0; i < notes.size(); ++i)
    answer_start[i] = notes[i].note.start;
  // Tuplets: two or more notes of one beat on the quintuplet or septuplet
  // positions (and off the 24ths) stay there, and so do their ends on them.
  std::map<std::pair<std::int64_t, int>, std::size_t> tuplet_notes;
  const auto beat_of = [&](std::int64_t tick) { return tick / ticks_per_beat; };
  for (const Placed& p : notes)
    if (const int division = tuplet_division(p.note.start, ticks_per_beat))
      ++tuplet_notes[{beat_of(p.note.start), division}];
  const auto in_group = [&](std::int64_t tick) {
    const int division = tuplet_division(tick, ticks_per_beat);
    return division != 0 && tuplet_notes[{beat_of(tick), division}] >= 2;
  };
  const auto place = [&](std::int64_t tick) {
    return in_group(tick) ? tick : snap_tick(static_cast<double>(tick), ticks_per_beat, /*tuplets=*/false);
  };
  for (std::size_t i = 0; i < notes.size(); ++i) {
    Placed& p = notes[i];
    if (anchor[i] || (!p.snap_start && !p.snap_end)) continue;
    const bool tuplet = in_group(p.note.start);
    const std::int64_t start = p.snap_start ? place(p.note.start) : p.note.start;
    // A tuplet note keeps the length the model gave it.
    const std::int64_t end = p.snap_end && !tuplet ? place(end_of(p.note)) : start + p.note.duration;
    p.note.start = start;
    p.note.duration = end > start ? end - start : min_duration;
  }
  for (std::size_t i = 0; i < notes.size(); ++i)
    if (anchor[i])
      notes[i].note.start = std::max<std::int64_t>(
          0, notes[*anchor[i]].note.start + answer_start[i] - answer_start[*anchor[i]]);

  // A note whose times the grid moved never runs into the next note of its
  // pitch, nor does the one before it run into it.
  std::vector<std::size_t> order(notes.size());
  for (std::size_t i = 0; i < notes.size(); ++i)
    order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const Note& x = notes[a].note;
    const Note& y = notes[b].note;
    return std::tie(x.channel, x.pitch, x.start) < std::tie(y.channel, y.pitch, y.start);
  });
  for (std::size_t k = 0; k + 1 < order.size(); ++k) {
    Placed& here = notes[order[k]];
    const Placed& next = notes[order[k + 1]];
    if (here.note.channel != next.note.channel || here.note.pitch != next.note.pitch) continue;
    const bool snapped = here.snap_start || here.snap_end || next.snap_start || next.snap_end;
    if (snapped && next.note.start > here.note.start && end_of(here.note) > next.note.start)
      here.note.duration = next.note.start - here.note.start;
  }
}

// Restores, note by note, what the model left as it was shown, and settles
// the channel and timing of the notes it added.
void restore_from_input(const MidiPayload& input, const MidiPayload& answer, const AnswerReading& reading,
                        std::vector<std::vector<Placed>>& placed) {
  const MidiPayload shown = clip_as_shown(input, reading);
  const ClipDiff diff = diff_clips(shown, answer);
  // A track whose changed notes all come back at one velocity from several
  // the model was shown was set to it; otherwise a change of velocity is
  // carried over to each repetition as a change (a repeated bar was shown
  // with its first occurrence's velocities).
  std::map<std::size_t, std::pair<std::set<int>, std::set<int>>> velocities;  // answer, shown
  for (const NoteChange& change : diff.notes)
    if (change.before && change.after && change.after->velocity != change.before->velocity) {
      velocities[change.answer_track].first.insert(change.after->velocity);
      velocities[change.answer_track].second.insert(change.before->velocity);
    }
  // An answer that gives every repetition the velocity it really has (one
  // not written from the loop-compressed view) is taken as it stands.
  std::map<std::size_t, bool> knows_hidden;
  for (const NoteChange& change : diff.notes)
    if (change.before && change.after) {
      const Note& i = input.tracks[change.track].notes[change.before_index];
      if (change.before->velocity == i.velocity) continue;
      const auto [it, first] = knows_hidden.try_emplace(change.answer_track, true);
      it->second = it->second && change.after->velocity == i.velocity;
    }
  const auto set_flat = [&](std::size_t track) {
    const auto found = velocities.find(track);
    return found != velocities.end() && found->second.first.size() == 1 && found->second.second.size() > 1;
  };
  for (const NoteChange& change : diff.notes) {
    if (!change.after || change.answer_track >= placed.size()) continue;
    Placed& out = placed[change.answer_track][change.after_index];
    const Note& a = answer.tracks[change.answer_track].notes[change.after_index];
    if (change.before) {
      const Note& s = shown.tracks[change.track].notes[change.before_index];
      const Note& i = input.tracks[change.track].notes[change.before_index];
      const bool moved = a.start != s.start;
      const bool resized = a.duration != s.duration;
      out.note.start = moved ? a.start : i.start;
      // A note moved as a whole keeps its length; a new length ends where
      // the model put the end.
      out.note.duration = resized ? end_of(a) - out.note.start : i.duration;
      if (a.velocity == s.velocity)
        out.note.velocity = i.velocity;
      else if (!set_flat(change.answer_track) && !knows_hidden[change.answer_track])
        out.note.velocity = std::clamp(i.velocity + a.velocity - s.velocity, 1, 127);
      out.note.channel = i.channel;
      out.snap_start = moved;
      out.snap_end = resized;
      continue;
    }
    if (change.track >= input.tracks.size()) continue;
    const std::vector<Note>& originals = input.tracks[change.track].notes;
    const bool has_channel_zero =
        std::any_of(originals.begin(), originals.end(), [](const Note& n) { return n.channel == 0; });
    if (!originals.empty() && (!reading.carries_channels || (a.channel == 0 && !has_channel_zero)))
      out.note.channel = track_channel(originals);
    // A doubling (an octave, a harmony) at an original's start and end as
    // the model was shown them (its note format's rounding included) takes
    // that original's exact timing; of a chord's notes, the one whose
    // velocity (and channel) the model copied is the original.
    const std::vector<Note>& seen = shown.tracks[change.track].notes;
    std::optional<std::size_t> original;
    for (std::size_t k = 0; k < seen.size(); ++k) {
      if (seen[k].start != a.start || end_of(seen[k]) != end_of(a)) continue;
      const bool copied =
          seen[k].velocity == a.velocity && (!reading.carries_channels || seen[k].channel == a.channel);
      if (!original || copied) original = k;
      if (copied) break;
    }
    if (original) {
      const std::size_t k = *original;
      out.note.start = originals[k].start;
      out.note.duration = originals[k].duration;
      if (a.velocity == seen[k].velocity) out.note.velocity = originals[k].velocity;
      if (!reading.carries_channels) out.note.channel = originals[k].channel;
      out.snap_start = out.snap_end = false;
    }
  }
}

// Cuts the answer to the clip's length, or lets it grow to the bar line
// after its last note when the instruction asks for more bars.
void keep_length(const MidiPayload& input, MidiPayload& answer, const AnswerReading& reading) {
  const std::optional<std::int64_t> length = reading.length_ticks ? reading.length_ticks : input.length_ticks;
  if (!length || *length <= 0) return;
  if (reading.may_extend) {
    std::int64_t last = *length;
    for (const PayloadTrack& track : answer.tracks)
      for (const Note& note : track.notes)
        last = std::max(last, end_of(note));
    const std::int64_t bar = payload_bar_ticks(input);
    answer.length_ticks = bar > 0 ? (last + bar - 1) / bar * bar : last;
    return;
  }
  cut_to_length(answer, *length);
}

// The input's meter and tempo events; the answer's own tempo replaces the
// input's tempo events only when it differs from the input's.
void keep_timing(const MidiPayload& input, MidiPayload& answer) {
  answer.beats_per_bar = input.beats_per_bar;
  answer.timing = input.timing;
  if (!answer.bpm) {
    answer.bpm = input.bpm;
  } else if (answer.bpm != input.bpm) {
    std::erase_if(answer.timing, [](const TimingEvent& t) { return t.event.kind == EventKind::set_tempo; });
  }
}

int number_word(const std::string& word) {
  static const std::map<std::string, int> WORDS = {
      {"one", 1},         {"two", 2},      {"three", 3},   {"four", 4},        {"five", 5},
      {"six", 6},         {"seven", 7},    {"eight", 8},   {"nine", 9},        {"ten", 10},
      {"twelve", 12},     {"sixteen", 16}, {"twenty", 20}, {"thirty-two", 32}, {"thirty two", 32},
      {"sixty-four", 64}, {"a", 1},        {"an", 1}};
  const auto found = WORDS.find(word);
  return found != WORDS.end() ? found->second : 0;
}

}  // namespace

void cut_to_length(MidiPayload& payload, std::int64_t length) {
  for (PayloadTrack& track : payload.tracks) {
    std::erase_if(track.notes, [&](const Note& note) { return note.start >= length; });
    for (Note& note : track.notes)
      note.duration = std::min(note.duration, length - note.start);
  }
  payload.length_ticks = length;
}

std::int64_t snap_tick(double ticks, int ticks_per_beat, bool tuplets) {
  if (grid_step(ticks_per_beat) < 1) return std::llround(ticks);
  std::int64_t best = 0;
  double best_distance = -1;
  for (const double division : GRID_DIVISIONS) {
    if (!tuplets && division != GRID_DIVISIONS[0]) break;
    const double step = static_cast<double>(ticks_per_beat) / division;
    const std::int64_t position = std::llround(static_cast<double>(round_half_even(ticks / step)) * step);
    const double distance = std::fabs(static_cast<double>(position) - ticks);
    if (best_distance < 0 || distance < best_distance) best = position, best_distance = distance;
  }
  return best;
}

MidiPayload clip_as_shown(const MidiPayload& input, const AnswerReading& reading) {
  MidiPayload shown = input;
  const int ticks_per_beat = payload_ticks_per_beat(input);
  const std::int64_t bar = payload_bar_ticks(input);
  const core::Json expanded =
      bar > 0 ? expand_payload(to_json(input, {.bar = false, .compressed = true}), bar) : core::Json();
  for (std::size_t t = 0; t < shown.tracks.size(); ++t) {
    std::vector<Note>& notes = shown.tracks[t].notes;
    if (expanded.is_object()) {
      // Loop compression shows each repetition with the velocities of the
      // unit's first occurrence.
      using Key = std::tuple<int, int, std::int64_t, std::int64_t>;
      std::map<Key, std::deque<int>> velocities;
      for (const core::Json& note : expanded.at("tracks").at(t).value("notes", core::Json::array()))
        velocities[{note.value("channel", 0), note.value("pitch", 0), note.value("start", std::int64_t{0}),
                    note.value("duration", std::int64_t{0})}]
            .push_back(note.value("velocity", 64));
      for (Note& note : notes) {
        auto found = velocities.find({note.channel, note.pitch, note.start, note.duration});
        if (found == velocities.end() || found->second.empty()) continue;
        note.velocity = found->second.front();
        found->second.pop_front();
      }
    }
    for (Note& note : notes) {
      if (reading.beats) {
        note.start = through_beats(note.start, ticks_per_beat);
        note.duration = through_beats(note.duration, ticks_per_beat);
      }
      if (!reading.carries_channels) note.channel = 0;
    }
  }
  return shown;
}

MidiPayload keep_unasked(const MidiPayload& input, MidiPayload answer, const AnswerReading& reading) {
  const int ticks_per_beat = payload_ticks_per_beat(input);
  const bool snap = reading.quantize_policy == QuantizePolicy::snap_to_grid && grid_step(ticks_per_beat) >= 1;
  std::vector<std::vector<Placed>> placed(answer.tracks.size());
  for (std::size_t t = 0; t < answer.tracks.size(); ++t)
    for (const Note& note : answer.tracks[t].notes)
      placed[t].push_back({note, true, true});
  if (reading.edit) restore_from_input(input, answer, reading, placed);
  for (std::size_t t = 0; t < answer.tracks.size(); ++t) {
    if (snap) {
      snap_track(placed[t], ticks_per_beat);
    }
    std::vector<Note>& notes = answer.tracks[t].notes;
    notes.clear();
    for (const Placed& p : placed[t])
      notes.push_back(p.note);
    std::sort(notes.begin(), notes.end(), [](const Note& a, const Note& b) {
      return std::tie(a.start, a.channel, a.pitch, a.duration, a.velocity) <
             std::tie(b.start, b.channel, b.pitch, b.duration, b.velocity);
    });
  }
  keep_length(input, answer, reading);
  keep_timing(input, answer);
  return answer;
}

std::optional<std::string> note_past_its_unit(const core::Json& midi_json, const MidiPayload& shown) {
  const std::int64_t bar = payload_bar_ticks(shown);
  const auto tracks = midi_json.find("tracks");
  if (bar <= 0 || tracks == midi_json.end() || !tracks->is_array()) return std::nullopt;
  std::set<std::tuple<int, std::int64_t, std::int64_t>> seen;
  for (const PayloadTrack& track : shown.tracks)
    for (const Note& note : track.notes)
      seen.insert({note.pitch, note.start, note.duration});
  const auto integer = [](const core::Json& object, const char* key) -> std::optional<std::int64_t> {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_number_integer()) return std::nullopt;
    return found->get<std::int64_t>();
  };
  for (std::size_t t = 0; t < tracks->size(); ++t) {
    const core::Json& track = (*tracks)[t];
    const auto segments = track.is_object() ? track.find("segments") : track.end();
    if (!track.is_object() || segments == track.end() || !segments->is_array()) continue;
    for (std::size_t k = 0; k < segments->size(); ++k) {
      const core::Json& segment = (*segments)[k];
      if (!segment.is_object() || !segment.contains("notes") || !segment["notes"].is_array()) continue;
      const auto unit_bars = integer(segment, "unit_bars");
      const auto repeats = integer(segment, "repeats");
      if (!unit_bars || !repeats || *unit_bars < 1 || *repeats < 1 ||
          *unit_bars * *repeats > MAX_EXPANDED_TOTAL_BARS)
        continue;
      const std::int64_t first =
          (std::max<std::int64_t>(1, integer(segment, "start_bar").value_or(1)) - 1) * bar;
      const std::int64_t unit = *unit_bars * bar;
      for (const core::Json& note : segment["notes"]) {
        const auto start = integer(note, "start");
        const auto duration = integer(note, "duration");
        const auto pitch = integer(note, "pitch");
        if (!start || !duration || !pitch || (*start >= 0 && *start + *duration <= unit)) continue;
        for (std::int64_t r = 0; r < *repeats; ++r)
          if (!seen.contains({static_cast<int>(*pitch), first + r * unit + *start, *duration}))
            return fmt::format(
                "track {} segment {}: a note at {} lasting {} ticks does not fit its unit of {} ticks", t, k,
                *start, *duration, unit);
      }
    }
  }
  return std::nullopt;
}

bool instruction_extends_clip(std::string_view instruction, const MidiPayload& input) {
  const std::string text = core::lower(std::string(instruction));
  static const std::regex GROW(
      R"(\b(extend|extends|extended|lengthen|longer|continue|continuation|more bars?|more measures?|another bars?|additional bars?|extra bars?|twice as long|double (the|its) length)\b)");
  if (std::regex_search(text, GROW)) return true;
  static const std::regex ADD(R"(\badd(ing)? (\w+|\d+) (new )?(bars?|measures?)\b)");
  if (std::regex_search(text, ADD)) return true;
  const std::int64_t bar = payload_bar_ticks(input);
  if (bar <= 0 || !input.length_ticks) return false;
  const std::int64_t bars = *input.length_ticks / bar;
  static const std::regex COUNT(R"(\b(\d+|[a-z]+(?:[- ]two|[- ]four)?)[- ](bars?|measures?)\b)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), COUNT); it != std::sregex_iterator(); ++it) {
    const std::string word = (*it)[1].str();
    // A digit run too long for a number asks for more bars than any clip has.
    std::int64_t count = 0;
    if (std::isdigit(static_cast<unsigned char>(word[0]))) {
      const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), count);
      if (error == std::errc::result_out_of_range) return true;
    } else {
      count = number_word(word);
    }
    if (count > bars) return true;
  }
  return false;
}

}  // namespace midi
