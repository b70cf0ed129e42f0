// Builds cache entries from finished results of the three flows, reading the
// MIDI the result points at. Used when a take is recorded and by curation.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "audio/transcribe.hpp"
#include "collab/turn_result.hpp"
#include "demo/entry.hpp"
#include "pipeline/process_result.hpp"

namespace demo {

// A process result's entry: keyed by the instructions, tied to the input clip.
CacheEntry build_process_entry(std::string_view instructions, const pipeline::ProcessResult& result,
                               const std::optional<std::filesystem::path>& input_path);
// A collab result's entry, keyed in the collab namespace.
CacheEntry build_collab_entry(std::string_view lookup_text, const collab::CollabTurnResult& result);
// The transcription entry; nothing when the result has no readable MIDI.
std::optional<CacheEntry> build_transcribe_entry(const audio::TranscriptionResult& result);

}  // namespace demo
