// The file work the demo cache shares between storing results and replaying
// them: bounded whole-file reads that report why they failed, the cache
// file's JSON parsed as it is read, cached MIDI decoded from Base64, and MIDI
// written into place atomically.
#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

#include "core/json.hpp"

namespace demo::detail {

// Reads a whole regular file of at most `max_bytes` into one buffer of its
// size; nothing (with the reason in `error`) when it cannot, when the path
// names no regular file (a FIFO is refused unopened for reading, so it never
// blocks) or when the file is larger.
std::optional<std::string> read_file(const std::filesystem::path& path, std::string& error,
                                     std::uintmax_t max_bytes = std::numeric_limits<std::uintmax_t>::max());

// Parses a whole regular file of at most `max_bytes` as JSON, streamed from
// the file so that its text is never held beside the document; nothing (with
// the reason in `error`) when read_file would refuse it, or when it is not
// valid JSON or nests deeper than core::MAX_JSON_DEPTH. `on_event`, when
// given, sees each parse event and may drop a value from the document.
std::optional<core::Json> read_json_file(const std::filesystem::path& path, std::string& error,
                                         std::uintmax_t max_bytes,
                                         const core::Json::parser_callback_t& on_event = nullptr);

// Decodes cached MIDI; throws std::runtime_error when the text is not Base64.
std::string decoded_midi(const std::string& b64);

// Writes a MIDI file whole or not at all, creating its folder.
void write_midi(const std::filesystem::path& path, const std::string& bytes);

}  // namespace demo::detail
