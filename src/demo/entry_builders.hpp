// Builds cache entries from finished results of the three flows, reading the
// MIDI the result points at. Used when a take is recorded and by curation.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/json.hpp"
#include "demo/entry.hpp"

namespace demo {

// A process result's entry: keyed by the instructions, tied to the input clip.
CacheEntry build_process_entry(std::string_view instructions, const core::Json& result,
                               const std::optional<std::filesystem::path>& input_path);
// A collab result's entry, keyed in the collab namespace.
CacheEntry build_collab_entry(std::string_view lookup_text, const core::Json& result);
// The transcription entry; nothing when the result has no readable MIDI.
std::optional<CacheEntry> build_transcribe_entry(const core::Json& result);

}  // namespace demo
