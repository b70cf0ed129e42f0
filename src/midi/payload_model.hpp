// The MIDI payload as typed values: a clip read from a file becomes tracks of
// plain note structs first, and only then either a JSON value (for the stages
// that rewrite it) or its compact JSON text, written straight into one buffer
// without building a JSON value per note. Both give the same payload.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "midi/payload.hpp"

namespace midi {

// One track of a payload: its name (UTF-8) and its paired notes, sorted as
// `track_notes` sorts them.
struct PayloadTrack {
  std::string name;
  std::vector<Note> notes;
  bool operator==(const PayloadTrack&) const = default;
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

  // Returns the bar (from 1) in which a note starting at `start` lies; 1
  // for every note when the division or bar length is 0 or below (SMPTE
  // timing, broken headers), which have no bars.
  std::int64_t bar_of(std::int64_t start) const;

  bool operator==(const MidiPayload&) const = default;
};

// Builds the typed payload of an already parsed file.
MidiPayload midi_payload(const MidiFile& file, PitchNaming naming = PitchNaming::ableton);

// Loads `path` and returns its typed payload, failing as
// `midi_to_text_payload` does.
MidiPayload read_midi_payload(const std::filesystem::path& path, PitchNaming naming = PitchNaming::ableton,
                              const ReadLimits& limits = TARGET_CLIP_LIMITS);

// Returns the payload as a JSON value (keys in the contract's order).
core::Json to_json(const MidiPayload& payload);

// Appends the payload's compact JSON text to `out`: byte for byte what
// core::compact_json(to_json(payload)) writes.
void append_payload_json(const MidiPayload& payload, std::string& out);

// Returns the payload's compact JSON text.
std::string payload_json_text(const MidiPayload& payload);

}  // namespace midi
