// The file work the demo cache shares between storing results and replaying
// them: whole-file reads that report why they failed, cached MIDI decoded
// from Base64, and MIDI written into place atomically.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace demo::detail {

// Reads a whole file; nothing (with the reason in `error`) when it cannot.
std::optional<std::string> read_file(const std::filesystem::path& path, std::string& error);

// Decodes cached MIDI; throws std::runtime_error when the text is not Base64.
std::string decoded_midi(const std::string& b64);

// Writes a MIDI file whole or not at all, creating its folder.
void write_midi(const std::filesystem::path& path, const std::string& bytes);

}  // namespace demo::detail
