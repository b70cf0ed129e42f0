/*
 * Loads a MIDI clip and reports a failed read or parse as a MidiLoadError that keeps the reader's
 * error kind and track. The raw bytes are parsed first; only a failure for running status at a
 * track's start leads to a rebuilt copy in memory, which is parsed once more under the same
 * limits. Both routes end in with_ticks_per_beat, so a returned file has a positive
 * ticks_per_beat. The extension checks and the plain-word rephrasing of errors stand beside this
 * path and work from the path's name or the finished error, without opening the file.
 */
#include "midi/loading.hpp"

#include <fmt/format.h>

#include <fstream>

#include "core/env.hpp"
#include "core/logging.hpp"
#include "midi/byte_order.hpp"

namespace midi {
namespace {

using detail::append_be32;
using detail::read_be32;

constexpr std::string_view RUNNING_STATUS_MESSAGE =
    "Uploaded MIDI is malformed: it uses running status before any channel status in a track.";

}  // namespace

std::filesystem::path ensure_midi_input(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  // The extension runs from the last dot, dot included and lowered, so "Riff.MID" gives ".mid". A
  // name without a dot gives an empty extension, which is not in the set and is refused.
  const std::string extension = dot == std::string::npos ? std::string() : core::lower(name.substr(dot));
  if (!SUPPORTED_MIDI_EXTENSIONS.contains(extension))
    throw std::runtime_error(fmt::format("Unsupported file type for OpenAI edit: {}", extension));
  return path;
}

void require_midi_clip(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  try {
    ensure_midi_input(path);
  } catch (const std::runtime_error& error) {
    // The plain std::runtime_error becomes a typed one, so callers can tell this refusal by its
    // error kind and failure_kind().
    throw MidiLoadError(
        fmt::format("{} ({} is not a MIDI file; export the clip from the DAW as .mid)", error.what(), name),
        ReadError::not_a_midi_file);
  }
}

// Rewords by error kind and keeps that kind and the track number. The text of `error` becomes the
// new error's cause(), in place of any cause `error` carried itself.
MidiLoadError named_load_error(const std::filesystem::path& path, const MidiLoadError& error) {
  const std::string name = path.filename().string();
  const std::string track = fmt::format("track {}", error.track());
  const std::string_view reason = error.what();
  std::string said;
  switch (error.error()) {
    case ReadError::not_a_midi_file:
      said = fmt::format("{} is not a MIDI file: it does not begin with a MIDI file header", name);
      break;
    case ReadError::truncated:
      // Track 0 stands for the file as a whole, so no track is named then and the reader's own
      // reason is given instead.
      said = error.track() > 0 ? fmt::format("{} is damaged: {} ends early", name, track)
                               : fmt::format("{} is damaged: it ends early ({})", name, reason);
      break;
    case ReadError::bad_variable_length:
      said = fmt::format("{} is damaged: {} holds a time longer than MIDI allows", name, track);
      break;
    case ReadError::running_status_at_track_start:
      said = fmt::format("{} is damaged: {} begins without a status byte", name, track);
      break;
    case ReadError::undefined_status: {
      // Takes the last "0x" in the reason and everything after it, so the offending byte can be
      // quoted; without one the sentence ends plainly.
      const std::size_t byte = reason.rfind("0x");
      said = fmt::format("{} is damaged: {} holds a byte that is no MIDI event{}", name, track,
                         byte == std::string_view::npos ? "" : fmt::format(" ({})", reason.substr(byte)));
      break;
    }
    case ReadError::data_byte_out_of_range:
      said = fmt::format("{} is damaged: {} holds a value outside the MIDI range", name, track);
      break;
    case ReadError::unsupported_division: {
      constexpr std::string_view PREFIX = "Unsupported MIDI time division: ";
      // Drops the prefix that with_ticks_per_beat puts in front, which would otherwise be said
      // twice. The two wordings must change together.
      said = fmt::format("{} has an unsupported MIDI time division: {}", name,
                         reason.starts_with(PREFIX) ? reason.substr(PREFIX.size()) : reason);
      break;
    }
    case ReadError::io_error:
      said = fmt::format("{} cannot be read: {}", name, reason);
      break;
    default:
      said = fmt::format("{} cannot be used: {}", name, reason);
      break;
  }
  return MidiLoadError(said, error.error(), std::string(reason), error.track());
}

std::optional<TrackRepair> repair_track_cross_running_status(std::string_view data,
                                                             std::optional<std::uint8_t> carried_status) {
  TrackRepair out;
  out.data.reserve(data.size() + 4);
  // Starts from the status handed in, so a track without channel events passes it on unchanged to
  // the next track. Statuses from 0xF0 up do not replace it.
  out.carried_status = carried_status;
  TrackWalker walker(data, carried_status.value_or(ORPHAN_RUNNING_STATUS_FALLBACK));
  RawEvent event;
  while (walker.next(event)) {
    out.data.append(event.delta_bytes);
    // The status goes between the delta and the body: delta 00, body 3C 40 and a supplied 0x90
    // come out as 00 90 3C 40.
    if (event.status_supplied) {
      out.data += static_cast<char>(event.status);
      out.changed = true;
    }
    // Within a track every channel event's status is the local one, so
    // this is also where a status of the track's own takes over.
    if (event.status <= 0xEF) out.carried_status = event.status;
    out.data.append(event.body);
  }
  if (walker.failure()) return std::nullopt;
  return out;
}

std::optional<std::string> repair_midi_cross_track_running_status(std::string_view bytes) {
  // 14 bytes are the "MThd" id, a 4-byte length and the 6 data bytes of a standard header. This
  // also keeps the subtraction of 8 below from wrapping.
  if (bytes.size() < 14 || bytes.substr(0, 4) != "MThd") return std::nullopt;
  const std::size_t header_length = read_be32(bytes, 4);
  if (header_length > bytes.size() - 8) return std::nullopt;
  std::size_t pos = 8 + header_length;
  std::string out;
  out.reserve(bytes.size() + 64);
  out.append(bytes.substr(0, pos));
  std::optional<std::uint8_t> carried;
  bool changed = false;
  while (pos < bytes.size()) {
    if (bytes.size() - pos < 8) return std::nullopt;
    const std::string_view id = bytes.substr(pos, 4);
    const std::size_t length = read_be32(bytes, pos + 4);
    pos += 8;
    // Compared with what is left instead of adding to `pos`, so a huge declared length cannot
    // overflow the sum.
    if (length > bytes.size() - pos) return std::nullopt;
    const std::string_view chunk = bytes.substr(pos, length);
    pos += length;
    // Other chunks are copied whole and leave the carried status as it was.
    if (id != "MTrk") {
      out.append(id);
      append_be32(out, static_cast<std::uint32_t>(length));
      out.append(chunk);
      continue;
    }
    auto track = repair_track_cross_running_status(chunk, carried);
    if (!track) return std::nullopt;
    carried = track->carried_status;
    changed = changed || track->changed;
    if (track->data.size() > 0xFFFFFFFFu) return std::nullopt;
    out.append("MTrk");
    // The length is written anew because each inserted status byte makes the track longer than its
    // old header says.
    append_be32(out, static_cast<std::uint32_t>(track->data.size()));
    out.append(track->data);
  }
  // Without an insertion the bytes would parse just as before, so a second attempt is pointless.
  if (!changed) return std::nullopt;
  return out;
}

std::string input_limit_message(std::size_t payload_chars) {
  return fmt::format(
      "Token limit exceeded: selected MIDI clip is too large to send safely ({} JSON chars; limit {}). Use a "
      "shorter clip or fewer notes before asking Orvane to analyze or edit it.",
      payload_chars, TARGET_MIDI_MAX_JSON_CHARS);
}

std::size_t min_payload_json_chars(std::size_t notes) {
  // The shortest note of the flat form, {"pitch":0,"start":0,"duration":0,"velocity":1}
  // and its comma, is well over 40 characters; count 40.
  constexpr std::size_t MIN_NOTE_JSON_CHARS = 40;
  // A lower bound: 701 notes give 28040, already past the 28000 of TARGET_MIDI_MAX_JSON_CHARS.
  return notes * MIN_NOTE_JSON_CHARS;
}

namespace {

// Refuses a file whose time division is no count of ticks per beat: every
// position the service works out (beats, bars, the editor's grid) would be
// wrong, and the written result would claim a tempo the clip never had.
MidiFile with_ticks_per_beat(MidiFile file) {
  if (file.ticks_per_beat > 0) return file;
  if (file.ticks_per_beat == 0)
    throw MidiLoadError(
        "Unsupported MIDI time division: the file's header gives 0 ticks per beat, so its notes have no "
        "position in beats. Export the clip again from the DAW.",
        ReadError::unsupported_division);
  // A negative value is the header's 16-bit word read as signed: the high byte holds the negated
  // frame rate, the low byte the ticks per frame. So -6360 is 0xE728, which reads as 25 frames per
  // second and 40 ticks per frame.
  const auto word = static_cast<std::uint16_t>(file.ticks_per_beat);
  const int frames_per_second = -static_cast<int>(static_cast<std::int8_t>(word >> 8));
  throw MidiLoadError(fmt::format("Unsupported MIDI time division: the file counts time in SMPTE frames "
                                  "({} frames per second, {} ticks per frame) instead of ticks per beat. "
                                  "Export the clip with beat-based timing.",
                                  frames_per_second, word & 0xFF),
                      ReadError::unsupported_division);
}

}  // namespace

MidiFile load_midi_file_for_payload(const std::filesystem::path& path, const ReadLimits& limits) {
  std::string bytes;
  try {
    bytes = read_file_bytes(path);
  } catch (const std::exception& exc) {
    throw MidiLoadError(exc.what(), ReadError::io_error);
  }
  ReadResult first = read_midi_bytes(bytes, limits);
  if (first.ok()) return with_ticks_per_beat(std::move(first.file));
  if (first.error != ReadError::running_status_at_track_start)
    throw MidiLoadError(first.message, first.error, {}, first.track);
  const auto repaired = repair_midi_cross_track_running_status(bytes);
  if (!repaired)
    throw MidiLoadError(std::string(RUNNING_STATUS_MESSAGE), first.error, first.message, first.track);
  // If this fails too, the kind and track come from the second parse, while cause() keeps the
  // first message, the one about the file as it was uploaded.
  ReadResult second = read_midi_bytes(*repaired, limits);
  if (!second.ok())
    throw MidiLoadError(
        fmt::format("Uploaded MIDI is malformed and could not be repaired: {}", second.message), second.error,
        first.message, second.track);
  core::log_warning("repaired cross-track running status while loading MIDI file: {}", path.string());
  return with_ticks_per_beat(std::move(second.file));
}

}  // namespace midi
