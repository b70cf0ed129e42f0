// A clip read for an exact edit, and the edited clip written back over the
// file it came from: every event the note payload leaves out (meta events,
// controllers, program changes, pitch bends, system-exclusive messages) stays
// where it was, only the notes are replaced, and the clip keeps its length
// unless a note now ends later.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/output_names.hpp"

#include "midi/midi_file.hpp"
#include "midi/payload.hpp"
#include "midi/payload_model.hpp"
#include "transform/operations.hpp"

namespace transform {

struct SourceClip {
  midi::MidiFile file;
  midi::MidiPayload payload;
  ClipFrame frame;  // the length of the file's longest track
};

// Reads `path` as the pipeline reads a target clip (the same limits and
// failures), keeping the file's events.
SourceClip read_source_clip(const std::filesystem::path& path,
                            midi::PitchNaming naming = midi::PitchNaming::ableton,
                            const midi::ReadLimits& limits = midi::TARGET_CLIP_LIMITS);

// Returns `source` with each track's notes replaced by the notes of the same
// track of `edited` (the payload of `source` after a transform). Throws
// TransformError when the two have different track counts, and the
// writer's errors for a note out of range.
midi::MidiFile merge_notes(const midi::MidiFile& source, const midi::MidiPayload& edited);

// Writes merge_notes(source, edited) to `path`, whole or not at all.
void write_over_source(const midi::MidiFile& source, const midi::MidiPayload& edited,
                       const std::filesystem::path& path);

// Returns the file an edit of `input_path` writes in `directory` (created
// when missing), held for `job`: the caller's stem when given and usable,
// else the input's next edit name that no job running beside this one holds.
std::filesystem::path claim_edit_output(core::OutputJob& job, const std::filesystem::path& directory,
                                        std::optional<std::string_view> output_stem,
                                        const std::filesystem::path& input_path);

}  // namespace transform
