// The MIDI payload: the JSON form of a clip that every AI stage works on
// ({type, ticks_per_beat, beats_per_bar, tracks[{name, notes}], bpm}). Reads a
// file into it, turns note lists into MIDI tracks and into the event form,
// validates and writes a payload, and names the output file of an edit.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/output_names.hpp"
#include "midi/loading.hpp"
#include "midi/midi_file.hpp"

namespace midi {

// A value a model sent that breaks the payload contract. Kept apart from
// runtime errors: the editor stage retries on it and never shows it as is.
class PayloadError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// How note names count octaves: "ableton" (60 = C4, the default) or
// "logic" (60 = C3).
enum class PitchNaming { ableton, logic };

// Any value other than "logic" (trimmed, any case) names like "ableton".
PitchNaming parse_pitch_naming(std::string_view text);

inline constexpr std::array<std::string_view, 12> PITCH_NAMES{"C",  "C#", "D",  "D#", "E",  "F",
                                                              "F#", "G",  "G#", "A",  "A#", "B"};

std::string midi_note_name(int pitch, PitchNaming naming = PitchNaming::ableton);

// One note paired from a track; `start` and `duration` in ticks.
struct Note {
  int pitch = 0;
  std::int64_t start = 0;
  std::int64_t duration = 0;
  int velocity = 64;
  int channel = 0;
  bool operator==(const Note&) const = default;
};

// Pairs note-ons with note-offs first-in, first-out per channel and pitch;
// notes left open are dropped. Sorted by start, channel, pitch, duration,
// velocity.
std::vector<Note> track_notes(const Track& track);

// The note objects of one track (pitch, name, start, bar, duration,
// velocity, channel when not 0), sorted as `track_notes`.
core::Json midi_track_to_note_objects(const Track& track, int ticks_per_beat, int beats_per_bar = 4,
                                      PitchNaming naming = PitchNaming::ableton);

// Builds the payload of an already parsed file (through `midi_payload`).
core::Json midi_file_to_payload(const MidiFile& file, PitchNaming naming = PitchNaming::ableton);

// Most notes a target clip may hold. Loop compression shrinks repeated bars,
// so the JSON limit is measured on the built payload; this bound, far above
// any clip that fits, keeps a huge clip from being built at all.
inline constexpr std::size_t MAX_TARGET_CLIP_NOTES = 100'000;
inline constexpr ReadLimits TARGET_CLIP_LIMITS{.max_notes = MAX_TARGET_CLIP_NOTES,
                                               .over_limit = ReadLimits::OverLimit::refuse};

// Loads `path` (with running-status repair) and returns its payload. Load
// failures propagate unchanged, except a clip beyond a refusing `limits`
// (by default the target-clip bound): ClipTooLargeError with the input-limit
// message, raised while reading, with the memory of the read given back.
core::Json midi_to_text_payload(const std::filesystem::path& path, PitchNaming naming = PitchNaming::ableton,
                                const ReadLimits& limits = TARGET_CLIP_LIMITS);

// Microseconds per quarter note for a payload's `bpm`: 500000 when null or
// absent. Throws std::runtime_error for 0 or a value that is not a number.
std::int64_t tempo_from_bpm(const core::Json& bpm);

// Turns note objects into a track: set_tempo first, then note-on/note-off
// pairs sorted by tick, note-offs first. Throws std::runtime_error with the
// "Invalid note object returned by model: ..." messages.
Track note_objects_to_midi_track(const core::Json& notes, std::int64_t tempo = 500000);

// The track of typed notes, as note_objects_to_midi_track builds it (the
// same range checks and messages).
Track notes_to_midi_track(const std::vector<Note>& notes, std::int64_t tempo = 500000);

// Format 0 with a track count other than 1 becomes 1 (with a warning).
int normalize_midi_file_type(int type, std::size_t track_count);

// The track's events in event form.
core::Json track_to_message_payload(const Track& track);

// The payload with every note track in event form (only the first keeps the
// tempo); unchanged when it has no note track.
core::Json coerce_note_tracks_to_message_payload(const core::Json& payload);

struct ValidatedPayload {
  int type = 1;
  int ticks_per_beat = 480;
  std::vector<Track> tracks;
};

// Builds the tracks of a payload in event form; throws std::runtime_error
// with the message that tells the model what was wrong.
ValidatedPayload validate_midi_payload(const core::Json& payload);

// What validate_midi_payload(coerce_note_tracks_to_message_payload(p))
// returns, without the detour of note tracks through the event form: the
// same checks in the same order, the same failures.
ValidatedPayload build_midi_payload_tracks(const core::Json& payload);

// Converts, validates and writes `payload` to `path`; nothing is written when
// any step fails.
void write_midi_payload(const core::Json& payload, const std::filesystem::path& path);

// Returns `stem` fit to name a file in an output folder: without control
// characters or path separators, trimmed; "" when nothing usable is left
// (including the stems "." and "..").
std::string safe_file_stem(std::string_view stem);

// The caller's output stem fit to use: its last path component, made safe;
// nothing when none was given or nothing usable is left.
std::optional<std::string> explicit_output_stem(std::optional<std::string_view> output_stem);

// The stem of an edit's output file: the caller's stem (its last path
// component, made safe) when given and usable, else the input stem with its
// "_editN" counter raised (or "_edit1" added).
std::string format_ai_edit_output_stem(std::string_view input_stem,
                                       std::optional<std::string_view> output_stem = std::nullopt);

// The stem an edit of `input_stem` writes under in `directory`, held by
// `job`: the caller's stem when given and usable (shared: writers of one
// path go one after another), else the edit stem (as
// format_ai_edit_output_stem gives it) that no job overlapping `job` writes
// under, its counter raised past every stem such a job holds.
std::string claim_ai_edit_output_stem(core::OutputJob& job, const std::filesystem::path& directory,
                                      std::string_view input_stem,
                                      std::optional<std::string_view> output_stem = std::nullopt);

// The file name of a request's new layer: "{stem}_new{position}_{role}.mid",
// `position` counting from 1. The caller makes `role` safe for a file name.
std::string format_new_layer_file_name(std::string_view stem, std::size_t position, std::string_view role);

}  // namespace midi
