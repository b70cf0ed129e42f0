/*
 * Pairs the notes of two clips one to one and reports what became of each note of the first,
 * followed by the notes only the second has. Tracks that hold notes are paired by their order,
 * after the second clip's times are scaled to the first's resolution. Within a pair, matching runs
 * in stages from strict to loose, and a note taken by one stage is out of reach for the later
 * ones, so the order of the stages decides how an edit is read. The counts are summed from the
 * finished list.
 */
#include "midi/clip_diff.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <tuple>

namespace midi {
namespace {

// No vector index reaches this value, so it can stand for "no partner" beside real indices.
constexpr std::size_t UNMATCHED = static_cast<std::size_t>(-1);

// The notes of one track pair and which note of the other side each took.
struct TrackMatch {
  // References, not copies: both vectors must outlive the match.
  const std::vector<Note>& before;
  const std::vector<Note>& after;
  // Holds indices into `after`. It is set together with `after_taken`, which keeps the pairing one
  // to one.
  std::vector<std::size_t> partner_of_before;
  std::vector<bool> after_taken;

  TrackMatch(const std::vector<Note>& b, const std::vector<Note>& a)
      : before(b), after(a), partner_of_before(b.size(), UNMATCHED), after_taken(a.size(), false) {}
};

// One stage of matching: which pairs it accepts, how far a start may be off,
// and the cost that orders its candidates (lowest first).
struct Stage {
  // In ticks, inclusive, and applied both before and after the note's own start.
  std::int64_t start_window = 0;
  // Need not compare channels, since run_stage offers only notes of the same channel.
  bool (*accepts)(const Note& before, const Note& after, int interval) = nullptr;
  std::int64_t (*cost)(const Note& before, const Note& after, int interval) = nullptr;
};

bool same_but_pitch(const Note& b, const Note& a) {
  return b.start == a.start && b.duration == a.duration && b.velocity == a.velocity;
}

// Takes, cheapest first, every pair the stage accepts among the notes still
// free. The answer's notes are searched by channel and start, so a stage
// looks only at the notes within its window.
void run_stage(TrackMatch& match, const Stage& stage, int interval,
               const std::vector<std::size_t>& by_start) {
  const std::vector<Note>& after = match.after;
  struct Candidate {
    std::int64_t cost;
    std::size_t before;
    std::size_t after;
  };
  // All candidates are gathered before any is taken, so a cheap pair wins even if its first note
  // comes late in the track.
  std::vector<Candidate> candidates;
  for (std::size_t b = 0; b < match.before.size(); ++b) {
    if (match.partner_of_before[b] != UNMATCHED) continue;
    const Note& note = match.before[b];
    const auto key = [&](std::size_t i) { return std::make_pair(after[i].channel, after[i].start); };
    // The binary search relies on `by_start` being sorted by the same (channel, start) key.
    auto first = std::lower_bound(by_start.begin(), by_start.end(),
                                  std::make_pair(note.channel, note.start - stage.start_window),
                                  [&](std::size_t i, const auto& k) { return key(i) < k; });
    for (auto it = first; it != by_start.end(); ++it) {
      // Ends the scan past the window and also at the next channel, because the channel is the
      // first part of the key.
      if (key(*it) > std::make_pair(note.channel, note.start + stage.start_window)) break;
      if (match.after_taken[*it] || !stage.accepts(note, after[*it], interval)) continue;
      candidates.push_back({stage.cost(note, after[*it], interval), b, *it});
    }
  }
  // Equal costs fall back to the note positions, so the same clips give the same pairs on every
  // run.
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& x, const Candidate& y) {
    return std::tie(x.cost, x.before, x.after) < std::tie(y.cost, y.before, y.after);
  });
  for (const Candidate& c : candidates) {
    // An earlier, cheaper candidate may have used up either note since the list was built.
    if (match.partner_of_before[c.before] != UNMATCHED || match.after_taken[c.after]) continue;
    match.partner_of_before[c.before] = c.after;
    match.after_taken[c.after] = true;
  }
}

// The interval other than 0 that turns more of the track's notes into
// notes of the answer (same channel, start, length and velocity) than
// leaving the pitch alone does; 0 when there is none.
int dominant_interval(const std::vector<Note>& before, const std::vector<Note>& after) {
  // One key can hold several pitches, as when a chord's notes share length and velocity.
  std::map<std::tuple<int, std::int64_t, std::int64_t, int>, std::vector<int>> answer_pitches;
  for (const Note& a : after)
    answer_pitches[{a.channel, a.start, a.duration, a.velocity}].push_back(a.pitch);
  std::map<int, std::size_t> votes;
  for (const Note& b : before) {
    const auto found = answer_pitches.find({b.channel, b.start, b.duration, b.velocity});
    if (found == answer_pitches.end()) continue;
    std::vector<int> intervals;
    for (const int pitch : found->second)
      intervals.push_back(pitch - b.pitch);
    std::sort(intervals.begin(), intervals.end());
    // Each note votes once per interval, even if the answer doubles a pitch. When the chord 60,
    // 64, 67 becomes 62, 66, 69, interval 2 gets three votes and the others, such as 6 or -2, get
    // one each.
    intervals.erase(std::unique(intervals.begin(), intervals.end()), intervals.end());
    for (const int interval : intervals)
      ++votes[interval];
  }
  int best = 0;
  // Starting from the votes for 0 means another interval must strictly beat "not transposed".
  // Between equal nonzero intervals the lowest wins, as the map is walked in ascending order.
  std::size_t best_votes = votes[0];
  for (const auto& [interval, count] : votes)
    if (interval != 0 && count > best_votes) {
      best = interval;
      best_votes = count;
    }
  return best;
}

void match_track(TrackMatch& match, int ticks_per_beat, int beats_per_bar) {
  // A sixteenth of a beat, 30 ticks at 480 per beat, and never less than one tick.
  const std::int64_t tolerance = std::max<std::int64_t>(1, ticks_per_beat / 16);
  const std::int64_t bar =
      std::max<std::int64_t>(1, std::int64_t{ticks_per_beat} * std::max(1, beats_per_bar));
  std::vector<std::size_t> by_start(match.after.size());
  for (std::size_t i = 0; i < by_start.size(); ++i)
    by_start[i] = i;
  std::stable_sort(by_start.begin(), by_start.end(), [&](std::size_t x, std::size_t y) {
    return std::make_pair(match.after[x].channel, match.after[x].start) <
           std::make_pair(match.after[y].channel, match.after[y].start);
  });
  const auto start_distance = [](const Note& b, const Note& a, int) { return std::abs(a.start - b.start); };
  // Runs before `identical` because a transposed note may land where another one was. If 60 and 64
  // at one start become 64 and 68, the interval is 4 and both pair as shifted; matching identical
  // notes first would keep 64 as unchanged and leave 60 to pair with 68.
  const Stage shifted{
      .start_window = 0,
      .accepts = [](const Note& b, const Note& a,
                    int interval) { return a.pitch - b.pitch == interval && same_but_pitch(b, a); },
      .cost = [](const Note&, const Note&, int) { return std::int64_t{0}; }};
  const Stage identical{.start_window = 0,
                        .accepts = [](const Note& b, const Note& a, int) { return a == b; },
                        .cost = [](const Note&, const Note&, int) { return std::int64_t{0}; }};
  // Same pitch, same start: a new length or velocity; the closest length first.
  const Stage restyled{.start_window = 0,
                       .accepts = [](const Note& b, const Note& a, int) { return a.pitch == b.pitch; },
                       .cost =
                           [](const Note& b, const Note& a, int) {
                             // The factor 128 lets one tick of length outweigh any velocity
                             // difference within 0 to 127.
                             return std::abs(a.duration - b.duration) * 128 +
                                    std::abs(a.velocity - b.velocity);
                           }};
  const Stage nudged{.start_window = tolerance,
                     .accepts = [](const Note& b, const Note& a, int) { return a.pitch == b.pitch; },
                     .cost = start_distance};
  // Another pitch at (about) the same start: prefer the interval most of the
  // track moved by, then the nearest pitch.
  const Stage repitched{.start_window = tolerance,
                        .accepts = [](const Note& b, const Note& a, int) { return a.pitch != b.pitch; },
                        .cost =
                            [](const Note& b, const Note& a, int interval) {
                              // The factor puts pitch ahead of start distance, which the window
                              // limits to 30 ticks at 480 per beat. With interval 2, a note at 60
                              // prefers 62 (cost 0) to 61 (cost 1,000,000).
                              return std::int64_t{std::abs(a.pitch - b.pitch - interval)} * 1'000'000 +
                                     std::abs(a.start - b.start);
                            }};
  // Comes last, so a note with a different pitch near its old start is read as repitched before a
  // move is considered. A same-pitch note more than a bar away is not paired here.
  const Stage moved{.start_window = bar,
                    .accepts = [](const Note& b, const Note& a, int) { return a.pitch == b.pitch; },
                    .cost = start_distance};

  const int interval = dominant_interval(match.before, match.after);
  if (interval != 0) run_stage(match, shifted, interval, by_start);
  for (const Stage* stage : {&identical, &restyled, &nudged, &repitched, &moved})
    run_stage(match, *stage, interval, by_start);
}

// The notes of the tracks that hold any, scaled to `ticks_per_beat`.
std::vector<std::pair<std::size_t, std::vector<Note>>> note_tracks(const MidiPayload& payload,
                                                                   int ticks_per_beat) {
  std::vector<std::pair<std::size_t, std::vector<Note>>> tracks;
  // Also keeps a zero resolution from becoming the divisor below.
  const bool rescale = payload.ticks_per_beat > 0 && payload.ticks_per_beat != ticks_per_beat;
  const auto scaled = [&](std::int64_t ticks) {
    // Adding half the divisor rounds to the nearest tick: from 960 to 480 per beat, 5 ticks become
    // (2400 + 480) / 960 = 3.
    return rescale ? (ticks * ticks_per_beat + payload.ticks_per_beat / 2) / payload.ticks_per_beat : ticks;
  };
  for (std::size_t i = 0; i < payload.tracks.size(); ++i) {
    // Skipping empty tracks keeps one without notes from shifting the pairing; the original index
    // travels along with the notes.
    if (payload.tracks[i].notes.empty()) continue;
    std::vector<Note> notes = payload.tracks[i].notes;
    for (Note& note : notes) {
      note.start = scaled(note.start);
      note.duration = scaled(note.duration);
    }
    tracks.emplace_back(i, std::move(notes));
  }
  return tracks;
}

}  // namespace

bool NoteChange::shows(NoteChangeKind kind) const {
  switch (kind) {
    case NoteChangeKind::unchanged:
      return unchanged();
    case NoteChangeKind::moved:
      return moved();
    case NoteChangeKind::resized:
      return resized();
    case NoteChangeKind::transposed:
      return transposed();
    case NoteChangeKind::revelocitied:
      return revelocitied();
    case NoteChangeKind::added:
      return added();
    case NoteChangeKind::removed:
      return removed();
  }
  // Reached only by a value that is none of the enumerators.
  return false;
}

std::size_t ChangeCounts::of(NoteChangeKind kind) const {
  switch (kind) {
    case NoteChangeKind::unchanged:
      return unchanged;
    case NoteChangeKind::moved:
      return moved;
    case NoteChangeKind::resized:
      return resized;
    case NoteChangeKind::transposed:
      return transposed;
    case NoteChangeKind::revelocitied:
      return revelocitied;
    case NoteChangeKind::added:
      return added;
    case NoteChangeKind::removed:
      return removed;
  }
  return 0;
}

ClipDiff diff_clips(const MidiPayload& before, const MidiPayload& after) {
  ClipDiff diff;
  // The whole diff is expressed in the first clip's resolution, with 480 and 4 standing in when it
  // gives no positive value.
  diff.ticks_per_beat = before.ticks_per_beat > 0 ? before.ticks_per_beat : 480;
  diff.beats_per_bar = before.beats_per_bar > 0 ? before.beats_per_bar : 4;
  const auto input = note_tracks(before, diff.ticks_per_beat);
  const auto answer = note_tracks(after, diff.ticks_per_beat);
  // Kept apart so that added notes follow the first clip's notes of all tracks, not just of their
  // own.
  std::vector<NoteChange> added;
  for (std::size_t t = 0; t < std::max(input.size(), answer.size()); ++t) {
    // An empty side for when one clip has more tracks with notes; it is static so the references
    // bind to something that lasts.
    static const std::vector<Note> NONE;
    const std::vector<Note>& b = t < input.size() ? input[t].second : NONE;
    const std::vector<Note>& a = t < answer.size() ? answer[t].second : NONE;
    const std::size_t track = t < input.size() ? input[t].first : answer[t].first;
    // The 0 here is only a filler when the answer has no track at this position.
    const std::size_t answer_track = t < answer.size() ? answer[t].first : 0;
    TrackMatch match(b, a);
    match_track(match, diff.ticks_per_beat, diff.beats_per_bar);
    for (std::size_t i = 0; i < b.size(); ++i) {
      NoteChange change{.track = track, .before = b[i], .answer_track = answer_track, .before_index = i};
      // Without a partner, `after` and `after_index` keep their defaults.
      if (match.partner_of_before[i] != UNMATCHED) {
        change.after = a[match.partner_of_before[i]];
        change.after_index = match.partner_of_before[i];
      }
      diff.notes.push_back(std::move(change));
    }
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!match.after_taken[i])
        added.push_back({.track = track, .after = a[i], .answer_track = answer_track, .after_index = i});
  }
  diff.notes.insert(diff.notes.end(), added.begin(), added.end());
  for (const NoteChange& change : diff.notes) {
    // Each test adds on its own, so a change that passes several of them counts under each, and
    // the sums can exceed the number of notes.
    diff.counts.unchanged += change.unchanged();
    diff.counts.moved += change.moved();
    diff.counts.resized += change.resized();
    diff.counts.transposed += change.transposed();
    diff.counts.revelocitied += change.revelocitied();
    diff.counts.added += change.added();
    diff.counts.removed += change.removed();
  }
  return diff;
}

}  // namespace midi
