// Loop compression of note payloads: a track's notes rewritten as segments
// (runs of repeated bars, loops inside loops) for the model's eyes, and the
// expansion of a model's segments back to flat notes, with hard limits on
// what an expansion may produce.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/json.hpp"

namespace midi {

inline constexpr bool LOOP_COMPACTION_ENABLED = true;
inline constexpr int MAX_PERIOD_BARS = 32;
inline constexpr int MAX_NEST_DEPTH = 4;
inline constexpr std::int64_t MAX_EXPANDED_TOTAL_BARS = 256;
inline constexpr std::size_t MAX_EXPANDED_NOTES = 20000;
// Longest clip, in bars, that compression looks for repeats in; longer
// (mostly empty) clips are sent as one literal run.
inline constexpr std::int64_t MAX_COMPRESSED_BARS = 10000;

// One token per bar (bars numbered by first appearance of their content;
// velocity, name and bar do not count).
std::vector<int> bar_signatures(const core::Json& notes, std::int64_t bar_ticks);

// The segment list of one track; empty when no note has a readable start.
core::Json compress_track_notes(const core::Json& notes, std::int64_t bar_ticks);

// A list of notes as loop compression reads it, whatever holds them: how
// many, each one's start (nothing when it is left out), the key that tells
// its place in its bar (pitch, start within the bar, duration, channel) and
// its object in a segment's notes, its start made relative to the segment.
struct CompressibleNotes {
  using Key = std::tuple<double, std::int64_t, double, double>;
  std::size_t count = 0;
  std::function<std::optional<std::int64_t>(std::size_t)> start;
  std::function<Key(std::size_t, std::int64_t)> key;
  std::function<core::Json(std::size_t, std::int64_t)> unit_note;
};

// The segments of one track's notes, or nothing when no run of bars
// repeats (or the bar length is not positive).
std::optional<core::Json> compressive_segments(const CompressibleNotes& notes, std::int64_t bar_ticks);

// Logs that a track (its name as the log shows names) went from `notes`
// notes to `segments` segments.
void log_compressed_track(std::string_view quoted_name, std::size_t notes, std::size_t segments);

// The payload in which each track that gains from it carries `segments`
// instead of `notes`, rewritten where it stands (pass a copy to keep one).
core::Json compress_payload(core::Json payload, std::int64_t bar_ticks);

// Flat notes of a segment list, sorted by start, channel, pitch. Throws
// PayloadError when a limit is exceeded.
core::Json expand_segments(const core::Json& segments, std::int64_t bar_ticks);

// The payload in which every track with a `segments` list has flat `notes`,
// rewritten where it stands. Throws PayloadError (before anything changed
// in that track).
core::Json expand_payload(core::Json payload, std::int64_t bar_ticks);

// {total_bars, segments[{start_bar, unit_bars, repeats}]} of the first track
// with a described segment list, or nothing.
std::optional<core::Json> describe_output_structure(const core::Json& payload);

// Bar length of a payload: ticks_per_beat (480) times beats_per_bar (4 when
// absent, null or 0).
std::int64_t payload_bar_ticks(const core::Json& payload);

}  // namespace midi
