/*
 * Rewrites flat notes as segments of repeated bars, and segments back as flat notes. Compression
 * sorts notes into bars, gives bars of equal content the same integer token, searches the tokens
 * for repeats, and keeps one copy of each repeated unit, which is searched again for smaller
 * loops. Expansion first checks the limits and marks the segments that hold notes, then lays out
 * the copies and sorts the result. The payload functions apply either direction track by track.
 */
#include "midi/segments.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>
#include <unordered_map>

#include "core/logging.hpp"
#include "midi/numbers.hpp"
#include "midi/payload.hpp"

namespace midi {
namespace {

// A run of bars in a slice of the token list: offset counts bars from the start of the slice, from
// 0, and unit is the length of one copy. A literal run has repeats 1, a loop 2 or more.
struct Triple {
  std::int64_t offset;
  std::int64_t unit;
  std::int64_t repeats;
};

// Start tick of a note for compression, or nothing when it is left out.
std::optional<std::int64_t> compress_start(const core::Json& note) {
  if (!note.is_object()) return std::nullopt;
  const auto it = note.find("start");
  if (it == note.end()) return std::nullopt;
  const auto value = json_number(*it);
  // The upper bound lies just under the int64 maximum of about 9.22e18, so the conversion below
  // cannot overflow. A fraction is cut off: 10.7 becomes 10.
  if (!value || *value < 0 || *value >= 9e18) return std::nullopt;
  return static_cast<std::int64_t>(std::trunc(*value));
}

double field_or(const core::Json& note, const char* key, double fallback) {
  const auto it = note.find(key);
  if (it == note.end()) return fallback;
  return json_number(*it).value_or(fallback);
}

// Notes grouped by bar, in input order within each bar: each note's place
// in the list the index was made from, and its start.
struct BarIndex {
  // Set even when bars is left empty for a clip over MAX_COMPRESSED_BARS, so test it before
  // indexing bars.
  std::int64_t bar_count = 0;
  std::vector<std::vector<std::pair<std::size_t, std::int64_t>>> bars;  // note, start
};

// The first pass finds the last bar in use, the second files the notes. With 1920 ticks per bar,
// starts 0 and 4000 fall in bars 0 and 2, so bar_count is 3 and bar 1 is empty. bar_ticks must be
// above 0.
BarIndex notes_by_bar(const CompressibleNotes& notes, std::int64_t bar_ticks) {
  BarIndex index;
  std::vector<std::optional<std::int64_t>> starts(notes.count);
  std::int64_t last = -1;
  for (std::size_t i = 0; i < notes.count; ++i)
    if ((starts[i] = notes.start(i))) last = std::max(last, *starts[i] / bar_ticks);
  index.bar_count = last + 1;
  // Without this exit, a single note with a huge start would make resize allocate a vector for
  // every empty bar before it.
  if (index.bar_count > MAX_COMPRESSED_BARS) return index;
  index.bars.resize(static_cast<std::size_t>(index.bar_count));
  for (std::size_t i = 0; i < notes.count; ++i)
    if (starts[i]) index.bars[static_cast<std::size_t>(*starts[i] / bar_ticks)].emplace_back(i, *starts[i]);
  return index;
}

// Numbers bar contents by first appearance: bars holding A, B, A and nothing become 0, 1, 0, 2.
// Empty bars share a token too, so silence can be part of a loop.
std::vector<int> token_list(const CompressibleNotes& notes, const BarIndex& index, std::int64_t bar_ticks) {
  std::map<std::vector<CompressibleNotes::Key>, int> ids;
  std::vector<int> tokens;
  tokens.reserve(index.bars.size());
  std::vector<CompressibleNotes::Key> key;
  for (std::size_t b = 0; b < index.bars.size(); ++b) {
    key.clear();
    // Starts are counted from the bar's own beginning; with clip positions, equal bars at
    // different places would not match.
    const std::int64_t bar_start = static_cast<std::int64_t>(b) * bar_ticks;
    for (const auto& [note, start] : index.bars[b])
      key.push_back(notes.key(note, start - bar_start));
    // Sorting makes the input order of the notes irrelevant. Duplicates stay in the key, so a bar
    // with a doubled note differs from one without.
    std::sort(key.begin(), key.end());
    const auto [it, inserted] = ids.try_emplace(key, static_cast<int>(ids.size()));
    tokens.push_back(it->second);
  }
  return tokens;
}

// The notes of a JSON note list as compression reads them.
CompressibleNotes json_notes(const core::Json& notes, std::int64_t bar_ticks) {
  const std::size_t count = notes.is_array() ? notes.size() : 0;
  // The callbacks refer to the list, which must outlive the returned object. key and unit_note
  // need a note that is an object, so call them just for indices where start gave a value;
  // BarIndex holds no others. Velocity is not in the key, so the first copy's velocities stand for
  // a whole loop.
  return {
      .count = count,
      .start = [&notes](std::size_t i) { return compress_start(notes[i]); },
      .key =
          [&notes](std::size_t i, std::int64_t relative) {
            const core::Json& note = notes[i];
            return CompressibleNotes::Key{field_or(note, "pitch", -1), relative,
                                          field_or(note, "duration", 0), field_or(note, "channel", 0)};
          },
      .unit_note =
          [&notes, bar_ticks](std::size_t i, std::int64_t relative) {
            core::Json copy = notes[i];
            copy["start"] = relative;
            if (copy.contains("bar")) copy["bar"] = relative / bar_ticks + 1;
            return copy;
          },
  };
}

struct Repeat {
  std::int64_t period = 0;
  std::int64_t copies = 0;
};

// Counts, for each period that fits at least twice, how many copies follow one another from pos.
// The widest coverage wins, and the strict comparison leaves a tie to the shorter period: for 0 0
// 0 0, period 1 with 4 copies beats period 2 with 2.
std::optional<Repeat> best_repeat(const int* tokens, std::int64_t size, std::int64_t pos) {
  const std::int64_t remaining = size - pos;
  const std::int64_t max_period = std::min<std::int64_t>(MAX_PERIOD_BARS, remaining / 2);
  std::optional<Repeat> best;
  for (std::int64_t p = 1; p <= max_period; ++p) {
    std::int64_t copies = 1;
    while (pos + (copies + 1) * p <= size &&
           std::equal(tokens + pos, tokens + pos + p, tokens + pos + copies * p))
      ++copies;
    if (copies < 2) continue;
    if (!best || p * copies > best->period * best->copies) best = Repeat{p, copies};
  }
  return best;
}

// Goes greedily from left to right: the best repeat at pos is taken whole, and a bar that starts
// none joins the open literal run. The result covers the range without gaps: 0 1 2 1 2 3 gives
// {0,1,1}, {1,2,2}, {5,1,1}.
std::vector<Triple> compress_tokens(const int* tokens, std::int64_t size, int depth) {
  std::vector<Triple> out;
  std::optional<Triple> literal;
  std::int64_t pos = 0;
  while (pos < size) {
    const auto repeat = depth < MAX_NEST_DEPTH ? best_repeat(tokens, size, pos) : std::nullopt;
    if (!repeat) {
      if (!literal) literal = Triple{pos, 0, 1};
      ++literal->unit;
      ++pos;
      continue;
    }
    if (literal) out.push_back(*literal), literal.reset();
    out.push_back({pos, repeat->period, repeat->copies});
    pos += repeat->period * repeat->copies;
  }
  if (literal) out.push_back(*literal);
  return out;
}

// Takes the notes of one copy, with starts counted from its first bar. The bars asked for must lie
// within index.bars.
core::Json unit_notes(const CompressibleNotes& notes, const BarIndex& index, std::int64_t first_bar,
                      std::int64_t unit, std::int64_t bar_ticks) {
  core::Json out = core::Json::array();
  const std::int64_t unit_start = first_bar * bar_ticks;
  for (std::int64_t b = first_bar; b < first_bar + unit; ++b)
    for (const auto& [note, start] : index.bars[static_cast<std::size_t>(b)])
      out.push_back(notes.unit_note(note, start - unit_start));
  return out;
}

// start_bar is relative to the slice being described, while abs_start keeps the place in the whole
// clip that the note lookup needs. For 0 0 0 1 0 0 0 1 the top segment is 4 bars twice; inside it,
// bar 1 comes three times and bar 4 once.
core::Json build_segments(const CompressibleNotes& notes, const BarIndex& index,
                          const std::vector<int>& tokens, std::int64_t abs_start, std::int64_t size,
                          int depth, std::int64_t bar_ticks) {
  core::Json segments = core::Json::array();
  for (const Triple& t : compress_tokens(tokens.data() + abs_start, size, depth)) {
    core::Json seg = core::Json::object();
    seg["start_bar"] = t.offset + 1;
    seg["unit_bars"] = t.unit;
    seg["repeats"] = t.repeats;
    bool nested_done = false;
    if (t.repeats > 1 && depth + 1 < MAX_NEST_DEPTH) {
      const auto nested = compress_tokens(tokens.data() + abs_start + t.offset, t.unit, depth + 1);
      // Nesting is used when the unit splits into parts or is itself a loop. A single literal
      // would only wrap the same notes in one more level.
      if (nested.size() > 1 || (nested.size() == 1 && nested[0].repeats > 1)) {
        seg["segments"] =
            build_segments(notes, index, tokens, abs_start + t.offset, t.unit, depth + 1, bar_ticks);
        nested_done = true;
      }
    }
    if (!nested_done) seg["notes"] = unit_notes(notes, index, abs_start + t.offset, t.unit, bar_ticks);
    segments.push_back(std::move(seg));
  }
  return segments;
}

// A positive JSON integer (booleans and floats do not count).
std::optional<std::int64_t> positive_int(const core::Json& seg, const char* key) {
  const auto it = seg.find(key);
  if (it == seg.end() || !it->is_number_integer()) return std::nullopt;
  // A larger unsigned value would not fit the signed type read below.
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
    return std::nullopt;
  const auto v = it->get<std::int64_t>();
  if (v < 1) return std::nullopt;
  return v;
}

// Ticks beyond which an expanded note cannot be written anyway.
constexpr double MAX_EXPANDED_TICK = 9.0e15;

// Expands one segment list. Use a fresh object for each list, since produced_ and yields_ are not
// reset between runs.
class Expander {
 public:
  explicit Expander(std::int64_t bar_ticks) : bar_ticks_(bar_ticks) {}

  core::Json run(const core::Json& segments) {
    // A first pass checks every limit and marks the segments that yield
    // notes, so that repetitions of empty material are never walked.
    check(segments, 0);
    core::Json out = core::Json::array();
    expand(segments, 0, 0.0, out);
    // Notes equal in start, channel and pitch stay in the order the segments produced them.
    std::stable_sort(out.begin(), out.end(), [](const core::Json& a, const core::Json& b) {
      const auto key = [](const core::Json& n) {
        return std::make_tuple(json_number(n.at("start")).value_or(0), field_or(n, "channel", 0),
                               field_or(n, "pitch", -1));
      };
      return key(a) < key(b);
    });
    return out;
  }

 private:
  std::int64_t bar_ticks_;
  // Keyed by the address of each segment in the input, so the input must not change or move
  // between the two passes.
  std::unordered_map<const core::Json*, bool> yields_;
  std::size_t produced_ = 0;

  // Returns whether the list yields any note; throws on a broken limit.
  bool check(const core::Json& segments, int depth) {
    // The top list has depth 0, so depth 5 still passes and depth 6 throws. This bounds the
    // recursion of expand as well.
    if (depth > MAX_NEST_DEPTH + 1)
      throw PayloadError("segment expansion exceeded the maximum nesting depth");
    bool any = false;
    for (const auto& seg : segments) {
      if (!seg.is_object()) continue;
      const auto unit = positive_int(seg, "unit_bars");
      const auto repeats = positive_int(seg, "repeats");
      if (!unit || !repeats) continue;
      // Each factor is tested before the product, which is then at most 256 * 256 and cannot
      // overflow. The limit holds for each segment alone, not for the sum over a list.
      if (*unit > MAX_EXPANDED_TOTAL_BARS || *repeats > MAX_EXPANDED_TOTAL_BARS ||
          *unit * *repeats > MAX_EXPANDED_TOTAL_BARS)
        throw PayloadError(
            fmt::format("segment expansion exceeds 256 bars (unit_bars={} repeats={})", *unit, *repeats));
      bool yields = false;
      const auto nested = seg.find("segments");
      // A nested list takes precedence over notes in the same segment. expand must make the same
      // choice, or the marks would be wrong.
      if (nested != seg.end() && nested->is_array()) {
        yields = check(*nested, depth + 1);
      } else {
        const auto notes = seg.find("notes");
        if (notes != seg.end() && notes->is_array())
          for (const auto& note : *notes)
            yields = yields || readable_form(note);
      }
      yields_[&seg] = yields;
      any = any || yields;
    }
    return any;
  }

  static bool readable_form(const core::Json& note) {
    if (!note.is_object()) return false;
    const auto it = note.find("start");
    return it != note.end() && json_number(*it).has_value();
  }

  // base is the tick where the enclosing copy begins. With 1920 ticks per bar, start_bar 3,
  // unit_bars 2 and repeats 2, the copies begin at 3840 and 7680. Each copy walked adds at least
  // one note, so the note limit also bounds the number of copies.
  void expand(const core::Json& segments, int depth, double base, core::Json& out) {
    for (const auto& seg : segments) {
      if (!seg.is_object()) continue;
      const auto unit = positive_int(seg, "unit_bars");
      const auto repeats = positive_int(seg, "repeats");
      if (!unit || !repeats || !yields_[&seg]) continue;
      // Doubles are used because start_bar has no upper limit here and an integer product could
      // overflow. Without a usable start_bar the segment begins at bar 1.
      const double start_bar = static_cast<double>(positive_int(seg, "start_bar").value_or(1));
      const double seg_start = base + (start_bar - 1) * static_cast<double>(bar_ticks_);
      if (seg_start > MAX_EXPANDED_TICK)
        throw PayloadError("segment expansion starts beyond the longest clip");
      const auto nested = seg.find("segments");
      for (std::int64_t k = 0; k < *repeats; ++k) {
        const double rep_start =
            seg_start + static_cast<double>(k) * static_cast<double>(*unit) * static_cast<double>(bar_ticks_);
        if (nested != seg.end() && nested->is_array()) {
          expand(*nested, depth + 1, rep_start, out);
          continue;
        }
        const auto notes = seg.find("notes");
        if (notes == seg.end() || !notes->is_array()) continue;
        for (const auto& note : *notes) {
          if (!readable_form(note)) continue;
          core::Json copy = note;
          const core::Json& rel = note.at("start");
          // Below this bound, just under 2^53, doubles hold whole numbers exactly, so an integer
          // start stays an exact integer. Other values are added as floating point.
          if (rel.is_number_integer() && std::fabs(rep_start) < MAX_EXPANDED_TICK &&
              std::fabs(*json_number(rel)) < MAX_EXPANDED_TICK) {
            copy["start"] = static_cast<std::int64_t>(rep_start) + *json_integral(rel);
          } else {
            copy["start"] = rep_start + *json_number(rel);
          }
          // The bar is worked out anew from the final start: 3940 at 1920 ticks per bar is bar 3.
          if (copy.contains("bar")) {
            const double abs_start = json_number(copy["start"]).value_or(0);
            copy["bar"] =
                static_cast<std::int64_t>(std::floor(abs_start / static_cast<double>(bar_ticks_))) + 1;
          }
          out.push_back(std::move(copy));
          if (++produced_ > MAX_EXPANDED_NOTES) throw PayloadError("segment expansion exceeds 20000 notes");
        }
      }
    }
  }
};

// Returns the payload with each track that `rewrite` replaces (it returns
// nothing for tracks it leaves alone); the payload itself when no track
// changed. Nothing is copied: the payload is rewritten where it stands.
template <typename Rewrite>
core::Json rewrite_tracks(core::Json payload, Rewrite rewrite) {
  if (!payload.is_object()) return payload;
  const auto tracks = payload.find("tracks");
  if (tracks == payload.end() || !tracks->is_array()) return payload;
  for (core::Json& track : *tracks) {
    if (!track.is_object()) continue;
    if (std::optional<core::Json> replaced = rewrite(track)) track = std::move(*replaced);
  }
  return payload;
}

// The new value is set last, so it replaces whatever the track already had under key.
core::Json replace_key(const core::Json& track, std::string_view drop, std::string_view key,
                       core::Json value) {
  core::Json out = core::Json::object();
  for (const auto& [k, v] : track.items())
    if (k != drop) out[k] = v;
  out[std::string(key)] = std::move(value);
  return out;
}

std::string repr_name(const core::Json& track) {
  const auto it = track.find("name");
  if (it == track.end() || it->is_null()) return "None";
  if (it->is_string()) return core::text_literal(it->get<std::string>());
  return core::compact_json(*it);
}

}  // namespace

std::vector<int> bar_signatures(const core::Json& notes, std::int64_t bar_ticks) {
  if (bar_ticks <= 0) return {};
  const CompressibleNotes readable = json_notes(notes, bar_ticks);
  const BarIndex index = notes_by_bar(readable, bar_ticks);
  if (index.bar_count > MAX_COMPRESSED_BARS) return {};
  return token_list(readable, index, bar_ticks);
}

// Unlike compress_track_notes, gives nothing when no loop is found, which lets compress_payload
// keep the flat notes.
std::optional<core::Json> compressive_segments(const CompressibleNotes& notes, std::int64_t bar_ticks) {
  if (bar_ticks <= 0) return std::nullopt;
  const BarIndex index = notes_by_bar(notes, bar_ticks);
  if (index.bar_count == 0 || index.bar_count > MAX_COMPRESSED_BARS) return std::nullopt;
  const std::vector<int> tokens = token_list(notes, index, bar_ticks);
  const auto size = static_cast<std::int64_t>(tokens.size());
  // A repeat at any depth needs one at the top level, so the segments are
  // only built when one is found there.
  const auto top = compress_tokens(tokens.data(), size, 0);
  if (std::none_of(top.begin(), top.end(), [](const Triple& t) { return t.repeats > 1; }))
    return std::nullopt;
  return build_segments(notes, index, tokens, 0, size, 0, bar_ticks);
}

void log_compressed_track(std::string_view quoted_name, std::size_t notes, std::size_t segments) {
  core::log_info("segment-compressed track name={} {} notes -> {} segment(s)", quoted_name, notes, segments);
}

core::Json compress_track_notes(const core::Json& notes, std::int64_t bar_ticks) {
  if (bar_ticks <= 0) return core::Json::array();
  const CompressibleNotes readable = json_notes(notes, bar_ticks);
  const BarIndex index = notes_by_bar(readable, bar_ticks);
  if (index.bar_count == 0) return core::Json::array();
  if (index.bar_count > MAX_COMPRESSED_BARS) {
    // Too long to search: one literal run holding every readable note.
    core::Json seg = core::Json::object();
    seg["start_bar"] = 1;
    seg["unit_bars"] = index.bar_count;
    seg["repeats"] = 1;
    core::Json kept = core::Json::array();
    // The starts can stay as they are because the single unit begins at tick 0.
    for (const auto& note : notes)
      if (compress_start(note)) kept.push_back(note);
    seg["notes"] = std::move(kept);
    return core::Json::array({std::move(seg)});
  }
  const std::vector<int> tokens = token_list(readable, index, bar_ticks);
  return build_segments(readable, index, tokens, 0, static_cast<std::int64_t>(tokens.size()), 0, bar_ticks);
}

core::Json compress_payload(core::Json payload, std::int64_t bar_ticks) {
  if (!LOOP_COMPACTION_ENABLED || bar_ticks <= 0) return payload;
  return rewrite_tracks(std::move(payload), [&](const core::Json& track) -> std::optional<core::Json> {
    const auto notes = track.find("notes");
    if (notes == track.end() || !notes->is_array() || notes->empty()) return std::nullopt;
    std::optional<core::Json> found = compressive_segments(json_notes(*notes, bar_ticks), bar_ticks);
    if (!found) return std::nullopt;
    core::Json segments = std::move(*found);
    log_compressed_track(repr_name(track), notes->size(), segments.size());
    return replace_key(track, "notes", "segments", std::move(segments));
  });
}

// Each call has its own Expander, so the note limit applies to each track's list separately. An
// unusable bar length or a value that is no list gives an empty list, not a throw.
core::Json expand_segments(const core::Json& segments, std::int64_t bar_ticks) {
  if (bar_ticks <= 0 || !segments.is_array()) return core::Json::array();
  return Expander(bar_ticks).run(segments);
}

// The payload is owned here, so a throw discards it, partly rewritten or not; a caller that still
// needs it must pass a copy.
core::Json expand_payload(core::Json payload, std::int64_t bar_ticks) {
  return rewrite_tracks(std::move(payload), [&](const core::Json& track) -> std::optional<core::Json> {
    const auto segments = track.find("segments");
    if (segments == track.end() || !segments->is_array()) return std::nullopt;
    return replace_key(track, "segments", "notes", expand_segments(*segments, bar_ticks));
  });
}

std::optional<core::Json> describe_output_structure(const core::Json& payload) {
  if (!payload.is_object()) return std::nullopt;
  const auto tracks = payload.find("tracks");
  if (tracks == payload.end() || !tracks->is_array()) return std::nullopt;
  for (const auto& track : *tracks) {
    if (!track.is_object()) continue;
    const auto segments = track.find("segments");
    if (segments == track.end() || !segments->is_array() || segments->empty()) continue;
    core::Json described = core::Json::array();
    std::int64_t total = 0;
    for (const auto& seg : *segments) {
      if (!seg.is_object()) continue;
      const auto start = positive_int(seg, "start_bar");
      const auto unit = positive_int(seg, "unit_bars");
      const auto repeats = positive_int(seg, "repeats");
      if (!start || !unit || !repeats) continue;
      // With all three values within 31 bits, the product and sum below fit in 64 bits.
      if (*unit > INT32_MAX || *repeats > INT32_MAX || *start > INT32_MAX) continue;
      core::Json entry = core::Json::object();
      entry["start_bar"] = *start;
      entry["unit_bars"] = *unit;
      entry["repeats"] = *repeats;
      described.push_back(std::move(entry));
      // A maximum, not a sum, because segments may overlap or leave gaps: start 5, unit 2 and
      // repeats 4 end at bar 12.
      total = std::max(total, *start - 1 + *unit * *repeats);
    }
    if (described.empty()) continue;
    core::Json out = core::Json::object();
    out["total_bars"] = total;
    out["segments"] = std::move(described);
    return out;
  }
  return std::nullopt;
}

// A beats_per_bar of 0 falls back to 4, but a ticks_per_beat of 0 is kept and makes the result 0,
// which compression and expansion treat as no usable bar length.
std::int64_t payload_bar_ticks(const core::Json& payload) {
  std::int64_t tpb = 480, bpb = 4;
  if (payload.is_object()) {
    if (const auto it = payload.find("ticks_per_beat"); it != payload.end())
      if (const auto v = json_integral(*it)) tpb = *v;
    if (const auto it = payload.find("beats_per_bar"); it != payload.end())
      if (const auto v = json_integral(*it); v && *v != 0) bpb = *v;
  }
  if (tpb > INT32_MAX || bpb > INT32_MAX || tpb < INT32_MIN || bpb < INT32_MIN) return 0;
  return tpb * bpb;
}

}  // namespace midi
