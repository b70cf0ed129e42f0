/*
 * Measures MIDI files on disk and phrases the differences for the user. Paths go through
 * read_clip_facts, which reduces the loaded notes to counts, pitch bounds and a bar length; the
 * describing functions then format those facts. No state is kept between calls, and a file that
 * fails to load drops the line that needs it, not the whole summary.
 */
#include "clip_summary.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "midi/loading.hpp"
#include "midi/payload.hpp"

namespace ask {
namespace {

std::string pitch_name(int pitch, const std::string& naming) {
  return midi::midi_note_name(pitch, midi::parse_pitch_naming(naming));
}

std::string range_text(const ClipFacts& facts, const std::string& naming) {
  // Without notes both bounds still hold 0, which would print as a real pitch.
  if (facts.notes == 0) return "no pitches";
  return pitch_name(facts.lowest, naming) + "-" + pitch_name(facts.highest, naming);
}

}  // namespace

std::optional<ClipFacts> read_clip_facts(const std::filesystem::path& path) {
  try {
    const midi::MidiFile file = midi::load_midi_file_for_payload(path);
    // The floor of 1 keeps the bar length above zero, as it is a divisor below. At 480 ticks per
    // beat a bar is 1920 ticks.
    const std::int64_t ticks_per_bar = std::int64_t{std::max(1, file.ticks_per_beat)} * 4;
    ClipFacts facts;
    std::int64_t end = 0;
    for (const midi::Track& track : file.tracks) {
      const std::vector<midi::Note> notes = midi::track_notes(track);
      if (notes.empty()) continue;
      facts.tracks.push_back(track.name().empty() ? "(unnamed)" : track.name());
      for (const midi::Note& note : notes) {
        // The first note sets both bounds, since a starting 0 would stay the lowest; the count
        // must therefore rise only after both lines.
        facts.lowest = facts.notes == 0 ? note.pitch : std::min(facts.lowest, note.pitch);
        facts.highest = facts.notes == 0 ? note.pitch : std::max(facts.highest, note.pitch);
        end = std::max(end, note.start + note.duration);
        ++facts.notes;
      }
    }
    // Rounds up: with 1920-tick bars, an end at 1920 gives 1 bar, 1921 gives 2, and no notes gives
    // 0.
    facts.bars = (end + ticks_per_bar - 1) / ticks_per_bar;
    return facts;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string describe_facts(const ClipFacts& facts, const std::string& pitch_naming) {
  return fmt::format("{} notes, {}, {} bars", facts.notes, range_text(facts, pitch_naming), facts.bars);
}

std::string describe_changes(const pipeline::ProcessResult& result, const std::filesystem::path& clip,
                             const std::string& pitch_naming) {
  std::string out;
  if (result.output_path && !result.output_path->empty()) {
    const auto before = read_clip_facts(clip);
    const auto after = read_clip_facts(*result.output_path);
    if (before && after)
      out += fmt::format("Changed: {} -> {} notes, {} -> {}, {} -> {} bars; tracks written: {}\n",
                         before->notes, after->notes, range_text(*before, pitch_naming),
                         range_text(*after, pitch_naming), before->bars, after->bars,
                         after->tracks.empty() ? "none" : fmt::format("{}", fmt::join(after->tracks, ", ")));
  }
  if (result.track_creation_requests)
    for (const pipeline::CreatedTrack& track : *result.track_creation_requests) {
      if (const auto facts = read_clip_facts(track.output_path))
        out += fmt::format("New {} track: {}\n", track.role(), describe_facts(*facts, pitch_naming));
    }
  return out;
}

}  // namespace ask
