/*
 * Reads a MIDI file into a clip with its payload and length, and puts edited notes back among the
 * source's other events. Merging pairs tracks by index and works in absolute ticks, turning them
 * back into delta times once a track's events are sorted.
 */
#include "transform/clip_file.hpp"

#include <malloc.h>

#include <algorithm>
#include <tuple>

#include "midi/loading.hpp"

namespace transform {

namespace fs = std::filesystem;
using midi::Event;
using midi::EventKind;

namespace {

// An event at its absolute tick, with what orders events of one tick: the
// kept events first in their old order, then note-offs, then note-ons (the
// note-off of a note without length after its own note-on).
struct Timed {
  std::int64_t tick;
  int rank;
  std::size_t order;
  Event event;
};

bool is_note_event(const Event& event) {
  return event.kind == EventKind::note_on || event.kind == EventKind::note_off;
}

}  // namespace

SourceClip read_source_clip(const fs::path& path, midi::PitchNaming naming, const midi::ReadLimits& limits) {
  SourceClip clip;
  try {
    clip.file = midi::load_midi_file_for_payload(path, limits);
  } catch (const midi::MidiLoadError& error) {
    // Other load errors pass through unchanged. For too many notes, malloc_trim asks glibc to
    // return free heap memory to the system, and the message is worked out for max_notes + 1, the
    // smallest count over the limit.
    if (error.error() != midi::ReadError::too_many_notes) throw;
    ::malloc_trim(0);
    throw midi::ClipTooLargeError(
        midi::input_limit_message(midi::min_payload_json_chars(limits.max_notes + 1)));
  }
  clip.payload = midi::midi_payload(clip.file, naming);
  std::int64_t length = 0;
  for (const midi::Track& track : clip.file.tracks) {
    std::int64_t tick = 0;
    for (const Event& event : track.events)
      tick += event.time;
    length = std::max(length, tick);
  }
  clip.frame.length = length;
  return clip;
}

midi::MidiFile merge_notes(const midi::MidiFile& source, const midi::MidiPayload& edited) {
  if (source.tracks.size() != edited.tracks.size())
    throw TransformError("The edited clip has another number of tracks than its file");
  midi::MidiFile out{.type = source.type, .ticks_per_beat = source.ticks_per_beat, .tracks = {}};
  out.tracks.reserve(source.tracks.size());
  for (std::size_t t = 0; t < source.tracks.size(); ++t) {
    std::vector<Timed> events;
    std::int64_t tick = 0, end = 0;
    std::size_t order = 0;
    for (const Event& event : source.tracks[t].events) {
      tick += event.time;
      end = std::max(end, tick);
      // Skipped only after tick and end have moved on, because the delta of a dropped event still
      // places the events behind it.
      if (is_note_event(event) || event.kind == EventKind::end_of_track) continue;
      events.push_back({tick, 0, order++, event});
    }
    for (const midi::Note& note : edited.tracks[t].notes) {
      const std::int64_t off = note.start + note.duration;
      // The velocity is at least 1, since MIDI reads a note-on with velocity 0 as a note-off.
      events.push_back(
          {note.start, 2, 0, Event::note_on(0, note.channel, note.pitch, std::max(1, note.velocity))});
      // When one note ends at 480 and the same pitch starts again there, rank 1 puts the off
      // before the new on at rank 2, which it would otherwise silence.
      events.push_back({off, note.duration == 0 ? 3 : 1, 0, Event::note_off(0, note.channel, note.pitch, 0)});
      end = std::max(end, off);
    }
    // Kept events have distinct order values, so channel and data1 decide only between note
    // events.
    std::stable_sort(events.begin(), events.end(), [](const Timed& a, const Timed& b) {
      return std::tie(a.tick, a.rank, a.order, a.event.channel, a.event.data1) <
             std::tie(b.tick, b.rank, b.order, b.event.channel, b.event.data1);
    });
    midi::Track track;
    track.events.reserve(events.size() + 1);
    std::int64_t at = 0;
    for (Timed& timed : events) {
      // Absolute ticks 0, 480, 480 become deltas 0, 480, 0.
      timed.event.time = static_cast<std::int32_t>(timed.tick - at);
      at = timed.tick;
      track.events.push_back(std::move(timed.event));
    }
    // Keeps trailing silence: with end at 1920 and the last event at 1440 the delta is 480.
    track.events.push_back(Event::end_of_track(static_cast<std::int32_t>(end - at)));
    out.tracks.push_back(std::move(track));
  }
  return out;
}

// The merge is complete before saving starts, so a differing track count throws with the file at
// path untouched.
void write_over_source(const midi::MidiFile& source, const midi::MidiPayload& edited, const fs::path& path) {
  midi::save_midi_file(merge_notes(source, edited), path);
}

fs::path claim_edit_output(core::OutputJob& job, const fs::path& directory,
                           std::optional<std::string_view> output_stem, const fs::path& input_path) {
  // Comes before the claim, which is made for this directory; one that already exists is no error.
  fs::create_directories(directory);
  return directory /
         (midi::claim_ai_edit_output_stem(job, directory, input_path.stem().string(), output_stem) + ".mid");
}

}  // namespace transform
