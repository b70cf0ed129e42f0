// The results a replay finishes its job with, built from a cache entry; each
// writes the entry's MIDI into the MIDI output directory as a real run would.
// Before a replay starts, unreadable_midi tells whether the entry's MIDI can
// be written at all.
#pragma once

#include <optional>
#include <string>

#include "core/json.hpp"
#include "demo/entry.hpp"

namespace demo {

// Builds a process result for the request's clip, writing the edit to
// `{stem}.mid` and created tracks to `{stem}_new{i}_{role}.mid`. A file that
// cannot be written is logged and its path left out.
core::Json prepare_result(const CacheEntry& entry, const std::string& file_path);
// Builds a collab result, writing the draft to `{clip stem}_replay.mid`
// (logged and left out when it cannot be written).
core::Json prepare_collab_result(const CacheEntry& entry, const std::string& file_path);
// Builds a transcription result; throws when the MIDI cannot be decoded or written.
core::Json prepare_transcribe_result(const CacheEntry& entry);

// Returns why a replay of the entry would write bytes that are not a
// Standard MIDI File (its own MIDI or a created track's), or nothing when
// every file it would write reads back as MIDI.
std::optional<std::string> unreadable_midi(const CacheEntry& entry);

}  // namespace demo
