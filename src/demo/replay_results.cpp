/*
 * Turns a cache entry into the JSON a replayed job finishes with, and its stored Base64 MIDI into
 * files in the output directory. The builders copy the stored members, write the files, and add a
 * path only after its write has succeeded, so a path they add names a file that was written. A
 * failed write is logged and left out for process and collab results, but thrown for
 * transcriptions. unreadable_midi decodes and parses the same MIDI beforehand, picking tracks with
 * the same helper as the writer, and has to be asked before a replay shows its first line.
 */
#include "demo/replay_results.hpp"

#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <filesystem>

#include "core/base64.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "demo/file_io.hpp"
#include "midi/payload.hpp"
#include "midi/reader.hpp"

namespace demo {

namespace fs = std::filesystem;
using core::Json;
using detail::decoded_midi;
using detail::write_midi;

namespace {

fs::path midi_output_dir() {
  return core::output_dirs().second;
}

// Keeps a stored role from naming anything outside the output directory.
std::string safe_role(const Json& role) {
  // A role that is missing, empty or not a string becomes "keys".
  std::string out = role.is_string() && !role.get<std::string>().empty() ? role.get<std::string>() : "keys";
  // Without separators the role stays one part of a file name: "../bass" becomes ".._bass". The
  // cast matters where char is signed: bytes of non-ASCII letters would be negative there, fall
  // below 0x20 and turn into underscores.
  for (char& c : out)
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20) c = '_';
  return out;
}

// The Base64 MIDI of a stored track, or nothing when the track has none.
std::optional<std::string> track_midi(const Json& track) {
  if (!track.is_object()) return std::nullopt;
  const auto b64 = track.find("midi_output_b64");
  // Empty text counts as no MIDI, so such a track is neither written nor checked.
  if (b64 == track.end() || !b64->is_string() || b64->get<std::string>().empty()) return std::nullopt;
  return b64->get<std::string>();
}

void warn_if_input_changed(const CacheEntry& entry, const std::string& file_path) {
  if (!entry.input_midi_hash) return;
  const auto current = input_midi_hash(fs::path(file_path));
  if (current != entry.input_midi_hash)
    core::log_warning(
        "demo cache: input clip hash differs (stored={}, current={}) \u2014 serving cached MIDI output "
        "anyway",
        *entry.input_midi_hash, hash_for_log(current));
}

// Writes the stored tracks that have MIDI; returns their objects with paths
// (an empty list when none was written). Throws when a file cannot be written.
Json write_track_creations(const Json& tracks, const fs::path& directory, const std::string& stem) {
  fs::create_directories(directory);
  Json written = Json::array();
  std::size_t position = 0;
  for (const Json& track : tracks) {
    // Tracks without MIDI are counted too, so a file keeps its track's place in the stored list:
    // if the second of three has none, the files are numbered 1 and 3.
    ++position;
    const auto b64 = track_midi(track);
    if (!b64) continue;
    // track_midi has already passed over tracks that are not objects, on which value() would
    // throw.
    const fs::path path =
        directory / midi::format_new_layer_file_name(stem, position, safe_role(track.value("role", Json())));
    write_midi(path, decoded_midi(*b64));
    Json copy = track;
    // The result names the file instead of carrying its bytes a second time.
    copy.erase("midi_output_b64");
    copy["output_path"] = path.string();
    written.push_back(std::move(copy));
  }
  return written;
}

// Why the Base64 text does not hold a readable MIDI file, or nothing.
std::optional<std::string> midi_fault(const std::string& b64) {
  // Decoding comes first so that damaged text is reported as bad Base64 and not as a broken MIDI
  // file.
  const auto bytes = core::strict_base64_decode(b64);
  if (!bytes) return "not valid Base64";
  const midi::ReadResult read = midi::read_midi_bytes(*bytes);
  if (read.ok()) return std::nullopt;
  return fmt::format("{}: {}", midi::read_error_name(read.error), read.message);
}

}  // namespace

Json prepare_result(const CacheEntry& entry, const std::string& file_path) {
  warn_if_input_changed(entry, file_path);
  Json result = {{"input_path", file_path}, {"intent", entry.intent}, {"provider", "cache"}};
  if (entry.assistant_text) result["assistant_text"] = *entry.assistant_text;
  if (entry.edit_summary) result["edit_summary"] = *entry.edit_summary;
  if (!entry.track_creation_request.is_null())
    result["track_creation_request"] = entry.track_creation_request;

  const fs::path directory = midi_output_dir();
  // A replay is a job of its own: it never takes the stem of an edit of the
  // same clip that runs meanwhile.
  core::OutputJob outputs;
  // One stem names the edit and the created tracks alike, which keeps the files of a replay
  // recognisable as a set.
  const std::string stem =
      midi::claim_ai_edit_output_stem(outputs, directory, fs::path(file_path).stem().string());
  // Tracks and edit have a try block each, so a failure among the tracks does not cost the edit
  // its file.
  if (entry.track_creations.is_array() && !entry.track_creations.empty()) {
    try {
      Json written = write_track_creations(entry.track_creations, directory, stem);
      if (!written.empty()) result["track_creation_requests"] = std::move(written);
    } catch (const std::exception& failure) {
      core::log_warning("demo cache: failed to write multi-track MIDI outputs: {}", failure.what());
    }
  }
  if (entry.midi_output_b64) {
    try {
      const fs::path path = directory / (stem + ".mid");
      write_midi(path, decoded_midi(*entry.midi_output_b64));
      result["output_path"] = path.string();
    } catch (const std::exception& failure) {
      core::log_warning("demo cache: failed to write MIDI output: {}", failure.what());
    }
  }
  return result;
}

Json prepare_collab_result(const CacheEntry& entry, const std::string& file_path) {
  Json result = {{"intent", "collab"}, {"provider", "cache"}};
  if (entry.assistant_text) result["assistant_text"] = *entry.assistant_text;
  if (entry.edit_summary) result["edit_summary"] = *entry.edit_summary;
  // Stored extras go over the members set above, so an `intent` among them replaces "collab". The
  // path is set later and wins over a stored `output_path`.
  if (entry.extra.is_object())
    for (const auto& [key, value] : entry.extra.items())
      result[key] = value;
  if (entry.midi_output_b64) {
    try {
      // The name follows from the clip alone: `song.mid` gives `song_replay.mid`.
      const fs::path path = midi_output_dir() / (fs::path(file_path).stem().string() + "_replay.mid");
      write_midi(path, decoded_midi(*entry.midi_output_b64));
      result["output_path"] = path.string();
    } catch (const std::exception& failure) {
      core::log_warning("demo cache: failed to write collab draft output: {}", failure.what());
    }
  }
  return result;
}

Json prepare_transcribe_result(const CacheEntry& entry) {
  // Anything but an object is replaced by an empty one, since members cannot be set on a list or a
  // string. The provider is set after the copy, so "cache" wins over a stored value.
  Json result = entry.extra.is_object() ? entry.extra : Json::object();
  result["provider"] = "cache";
  if (entry.midi_output_b64) {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc{};
    gmtime_r(&now, &utc);
    // The name carries the UTC time, padded to two digits: 09:05:07 gives
    // `sung_melody_replay_090507.mid`.
    const fs::path path = midi_output_dir() / fmt::format("sung_melody_replay_{:02}{:02}{:02}.mid",
                                                          utc.tm_hour, utc.tm_min, utc.tm_sec);
    write_midi(path, decoded_midi(*entry.midi_output_b64));
    result["output_path"] = path.string();
  }
  return result;
}

// Stops at the first fault, looking at the entry's own MIDI before its tracks.
std::optional<std::string> unreadable_midi(const CacheEntry& entry) {
  if (entry.midi_output_b64)
    if (auto fault = midi_fault(*entry.midi_output_b64)) return "midi_output_b64: " + *fault;
  if (!entry.track_creations.is_array()) return std::nullopt;
  std::size_t position = 0;
  for (const Json& track : entry.track_creations) {
    // Counted as in write_track_creations, so "track 2" in a message is the track whose file would
    // carry the number 2.
    ++position;
    if (const auto b64 = track_midi(track))
      if (auto fault = midi_fault(*b64)) return fmt::format("track {}: {}", position, *fault);
  }
  return std::nullopt;
}

}  // namespace demo
