// The MIDI payload as typed values: the clip every stage works on, from the
// file read to the file written. It becomes JSON only at the boundary with a
// model: rendered into a prompt (as note objects with or without `bar`, loop
// compressed, as named tuples) and read back from an answer. The plain form
// is written straight into one buffer without building a JSON value per note.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "midi/payload.hpp"

namespace midi {

// One track of a payload: its name (UTF-8) and its paired notes, sorted as
// `track_notes` sorts them when read from a file, in the model's order when
// read from an answer.
struct PayloadTrack {
  std::string name;
  std::vector<Note> notes;
  // A track an answer gave in event form (or without notes), built and
  // checked: written as it stands after its track-name event; `notes` is
  // then empty.
  std::optional<Track> events{};
  bool operator==(const PayloadTrack&) const = default;
};

// A tempo or time-signature event of a clip, at its tick from the start.
struct TimingEvent {
  std::int64_t tick = 0;
  Event event;
  bool operator==(const TimingEvent&) const = default;
};

// A clip's payload before it is JSON. `bar` and `name` of each note object
// are derived: the bar from `start` and the bar length, the name from the
// pitch under `naming`.
struct MidiPayload {
  int type = 1;
  int ticks_per_beat = 480;
  int beats_per_bar = 4;
  std::vector<PayloadTrack> tracks;
  std::optional<double> bpm;
  PitchNaming naming = PitchNaming::ableton;
  // What a file carries besides the notes and a model never sees: its tempo
  // and time-signature events in file order, and where the clip ends (the
  // latest end of track, up to the next bar line). A written payload puts
  // them back; an answer read from a model has none of its own.
  std::vector<TimingEvent> timing{};
  std::optional<std::int64_t> length_ticks{};

  // Returns the bar (from 1) in which a note starting at `start` lies; 1
  // for every note when the division or bar length is 0 or below (SMPTE
  // timing, broken headers), which have no bars.
  std::int64_t bar_of(std::int64_t start) const;

  // Notes over all tracks.
  std::size_t note_count() const;

  bool operator==(const MidiPayload&) const = default;
};

// Builds the typed payload of an already parsed file.
MidiPayload midi_payload(const MidiFile& file, PitchNaming naming = PitchNaming::ableton);

// Loads `path` and returns its typed payload, failing as
// `midi_to_text_payload` does.
MidiPayload read_midi_payload(const std::filesystem::path& path, PitchNaming naming = PitchNaming::ableton,
                              const ReadLimits& limits = TARGET_CLIP_LIMITS);

// read_midi_payload for the clip a request works on: a file that cannot be
// used fails with a MidiLoadError that names it and says what is wrong
// (named_load_error).
MidiPayload read_clip_payload(const std::filesystem::path& path, PitchNaming naming = PitchNaming::ableton);

// How a payload is rendered for a model.
struct PayloadRendering {
  bool bar = true;            // each note object's `bar`
  bool compressed = false;    // loop-compressed at the payload's bar length
  bool named_tuples = false;  // notes as named tuples (nested segments too)
};

// Returns the payload as a JSON value (keys in the contract's order).
core::Json to_json(const MidiPayload& payload, const PayloadRendering& how = {});

// Appends the payload's compact JSON text (note objects, `bar` when asked)
// to `out`: byte for byte what core::compact_json(to_json(payload)) writes.
void append_payload_json(const MidiPayload& payload, std::string& out, bool bar = true);

// Returns the payload's compact JSON text: what core::compact_json of
// to_json(payload, how) writes.
std::string payload_json_text(const MidiPayload& payload, const PayloadRendering& how = {});

// Hands the text payload_json_text returns to `sink` in pieces of about
// 64 KiB, so that a large clip's text is never held whole (the plain form;
// the rewritten forms are built whole and handed on in one piece).
void write_payload_json(const MidiPayload& payload, const PayloadRendering& how,
                        const std::function<void(std::string_view)>& sink);

// Reads a payload of note tracks as the writer reads it (a model's answer
// after its checks, a payload given to a tool): notes with channel 0 and
// velocity 64 when absent, start and duration rounded half to even, tracks
// in event form built as events; entries that are no objects are dropped.
// Throws std::runtime_error with the writer's messages.
MidiPayload payload_from_json(const core::Json& payload, PitchNaming naming = PitchNaming::ableton);

// Writes `payload` to `path` as write_midi_payload writes its JSON form:
// the first track carries the tempo, every track starts with its name.
void write_midi_payload(const MidiPayload& payload, const std::filesystem::path& path);

// The payload's ticks per beat, 480 when it is not positive.
int payload_ticks_per_beat(const MidiPayload& payload);

// Bar length: ticks per beat times beats per bar (4 when 0).
std::int64_t payload_bar_ticks(const MidiPayload& payload);

}  // namespace midi
