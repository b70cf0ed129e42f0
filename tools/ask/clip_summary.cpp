/*
 * Compares clips on disk and puts what it finds into lines of text. Two readings feed them: a
 * light pass over the notes for counts, range and bars, and a typed payload pair that goes through
 * the clip diff for wording, counts and rolls. Read errors become empty optionals, so an
 * unreadable file costs its own line and not the whole account. Spotting replaced files needs a
 * fixed order: snapshot the folder before the request runs, then hand that snapshot back once the
 * result is known.
 */
#include "clip_summary.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include <sys/stat.h>

#include "change_words.hpp"
#include "midi/clip_diff.hpp"
#include "midi/loading.hpp"
#include "midi/payload.hpp"
#include "midi/payload_model.hpp"
#include "piano_roll.hpp"

namespace ask {
namespace {

std::string pitch_name(int pitch, const std::string& naming) {
  return midi::midi_note_name(pitch, midi::parse_pitch_naming(naming));
}

// Without notes, lowest and highest are still 0, which would print as a real pitch, so the count
// is tested first.
std::string range_text(const ClipFacts& facts, const std::string& naming) {
  if (facts.notes == 0) return "no pitches";
  return pitch_name(facts.lowest, naming) + "-" + pitch_name(facts.highest, naming);
}

// The typed payloads of the clip and of its edit, read whole.
std::optional<std::pair<midi::MidiPayload, midi::MidiPayload>> read_pair(const std::filesystem::path& clip,
                                                                         const std::filesystem::path& edited,
                                                                         midi::PitchNaming naming) {
  // One try covers both reads: a diff needs two sides, so a failure of either gives nothing.
  try {
    return std::pair{midi::read_midi_payload(clip, naming, midi::ReadLimits{}),
                     midi::read_midi_payload(edited, naming, midi::ReadLimits{})};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The inode shows a file swapped in by rename, the modification time one rewritten in place.
// Seconds and nanoseconds are joined into one count, so two writes within the same second can
// still differ.
std::optional<std::pair<std::uintmax_t, std::int64_t>> identity_of(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  return std::pair{static_cast<std::uintmax_t>(status.st_ino),
                   std::int64_t{status.st_mtim.tv_sec} * 1'000'000'000 + status.st_mtim.tv_nsec};
}

}  // namespace

FolderSnapshot snapshot_folder(const std::filesystem::path& folder) {
  // Normalised as text only, as replaced_files does with each parent path: "./clips" matches
  // "clips", but a relative path never matches an absolute one.
  FolderSnapshot snapshot{.folder = folder.lexically_normal()};
  std::error_code error;
  // The error_code forms keep a missing folder from throwing: the loop does not start and the
  // snapshot stays empty.
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!name.ends_with(".mid")) continue;
    // A file that vanishes between the listing and the stat is left out.
    if (const auto identity = identity_of(it->path())) snapshot.files[name] = *identity;
  }
  return snapshot;
}

std::vector<std::string> replaced_files(const pipeline::ProcessResult& result, const FolderSnapshot& before) {
  std::vector<std::string> written;
  if (result.output_path && !result.output_path->empty()) written.push_back(*result.output_path);
  if (result.track_creation_requests)
    for (const pipeline::CreatedTrack& track : *result.track_creation_requests)
      written.push_back(track.output_path);
  std::vector<std::string> replaced;
  for (const std::string& path : written) {
    const std::filesystem::path file(path);
    // The snapshot is keyed by bare file name, so a file of the same name in another folder must
    // be dropped before the lookup.
    if (file.parent_path().lexically_normal() != before.folder) continue;
    const auto earlier = before.files.find(file.filename().string());
    if (earlier != before.files.end() && identity_of(file) != earlier->second) replaced.push_back(path);
  }
  return replaced;
}

std::string diff_counts_line(const std::filesystem::path& clip, const std::filesystem::path& edited) {
  // The naming is fixed because only counts are printed here, no pitch names.
  const auto payloads = read_pair(clip, edited, midi::PitchNaming::ableton);
  if (!payloads) return "";
  const midi::ChangeCounts c = midi::diff_clips(payloads->first, payloads->second).counts;
  return fmt::format(
      "Notes: {} unchanged, {} moved, {} resized, {} transposed, {} velocity, {} added, {} removed\n",
      c.unchanged, c.moved, c.resized, c.transposed, c.revelocitied, c.added, c.removed);
}

std::string before_after_rolls(const std::filesystem::path& clip, const std::filesystem::path& edited,
                               const std::string& pitch_naming, bool colour) {
  const midi::PitchNaming naming = midi::parse_pitch_naming(pitch_naming);
  const auto payloads = read_pair(clip, edited, naming);
  if (!payloads) return "";
  // Both rolls are drawn from this one diff, so their marks describe the same changes.
  const midi::ClipDiff diff = midi::diff_clips(payloads->first, payloads->second);
  return "Before: " + clip.string() + "\n" +
         midi_view::text_roll(midi_view::roll_of(diff, midi_view::RollSide::before, naming), colour) +
         "After: " + edited.string() + "\n" +
         midi_view::text_roll(midi_view::roll_of(diff, midi_view::RollSide::after, naming), colour);
}

std::optional<ClipFacts> read_clip_facts(const std::filesystem::path& path) {
  try {
    const midi::MidiFile file = midi::load_midi_file_for_payload(path);
    // At least one tick per beat keeps the division below from dividing by zero; 480 ticks per
    // beat give 1920 per bar.
    const std::int64_t ticks_per_bar = std::int64_t{std::max(1, file.ticks_per_beat)} * 4;
    ClipFacts facts;
    std::int64_t end = 0;
    for (const midi::Track& track : file.tracks) {
      const std::vector<midi::Note> notes = midi::track_notes(track);
      if (notes.empty()) continue;
      facts.tracks.push_back(track.name().empty() ? "(unnamed)" : track.name());
      for (const midi::Note& note : notes) {
        // The first note seeds both bounds; a plain min against the initial 0 would stay at 0.
        // This relies on the count going up only at the end of the loop body.
        facts.lowest = facts.notes == 0 ? note.pitch : std::min(facts.lowest, note.pitch);
        facts.highest = facts.notes == 0 ? note.pitch : std::max(facts.highest, note.pitch);
        // Takes the latest end over all tracks, since a long early note can outlast the one that
        // starts last.
        end = std::max(end, note.start + note.duration);
        ++facts.notes;
      }
    }
    // Rounds up: at 1920 ticks per bar, an end of 7680 gives 4 bars and 7681 gives 5. No notes
    // give 0.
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
                             const std::string& pitch_naming, const FolderSnapshot& before_request) {
  std::string out;
  if (result.output_path && !result.output_path->empty()) {
    const auto before = read_clip_facts(clip);
    const auto after = read_clip_facts(*result.output_path);
    if (before && after)
      out += fmt::format("Changed: {} -> {} notes, {} -> {}, {} -> {} bars; tracks written: {}\n",
                         before->notes, after->notes, range_text(*before, pitch_naming),
                         range_text(*after, pitch_naming), before->bars, after->bars,
                         after->tracks.empty() ? "none" : fmt::format("{}", fmt::join(after->tracks, ", ")));
    // Read separately from the facts above, so either line can appear without the other.
    if (const auto payloads = read_pair(clip, *result.output_path, midi::parse_pitch_naming(pitch_naming)))
      out += midi_view::describe_diff(midi::diff_clips(payloads->first, payloads->second)) + ".\n";
  }
  if (result.track_creation_requests)
    for (const pipeline::CreatedTrack& track : *result.track_creation_requests) {
      if (const auto facts = read_clip_facts(track.output_path))
        out += fmt::format("New {} track: {}\n", track.role(), describe_facts(*facts, pitch_naming));
    }
  for (const std::string& path : replaced_files(result, before_request))
    out += "Replaced the earlier " + path + "\n";
  return out;
}

}  // namespace ask
