#include "midi/loading.hpp"

#include <fmt/format.h>

#include "core/env.hpp"
#include "core/logging.hpp"

namespace midi {
namespace {

std::uint32_t _be32(std::string_view b, std::size_t at) {
  return (std::uint32_t{static_cast<unsigned char>(b[at])} << 24) |
         (std::uint32_t{static_cast<unsigned char>(b[at + 1])} << 16) |
         (std::uint32_t{static_cast<unsigned char>(b[at + 2])} << 8) |
         std::uint32_t{static_cast<unsigned char>(b[at + 3])};
}

void _put_be32(std::string& out, std::size_t v) {
  out += static_cast<char>((v >> 24) & 0xFF);
  out += static_cast<char>((v >> 16) & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
  out += static_cast<char>(v & 0xFF);
}

// Decodes the 7-bit groups of a variable-length quantity's raw bytes.
std::size_t _decode(std::string_view raw) {
  std::size_t value = 0;
  for (unsigned char c : raw)
    value = (value << 7) | (c & 0x7F);
  return value;
}

constexpr std::string_view RUNNING_STATUS_MESSAGE =
    "Uploaded MIDI is malformed: it uses running status before any channel status in a track.";

}  // namespace

std::filesystem::path ensure_midi_input(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  const std::string extension = dot == std::string::npos ? std::string() : core::lower(name.substr(dot));
  if (!SUPPORTED_MIDI_EXTENSIONS.contains(extension))
    throw std::runtime_error(fmt::format("Unsupported file type for OpenAI edit: {}", extension));
  return path;
}

std::optional<VariableLength> read_variable_length_bytes(std::string_view data, std::size_t position,
                                                         std::size_t limit) {
  limit = std::min(limit, data.size());
  const std::size_t begin = position;
  while (position < limit) {
    const auto c = static_cast<unsigned char>(data[position++]);
    if (c < 0x80) return VariableLength{data.substr(begin, position - begin), position};
    if (position - begin >= 4) return std::nullopt;
  }
  return std::nullopt;
}

int channel_message_data_length(std::uint8_t status) {
  return (status >= 0xC0 && status <= 0xDF) ? 1 : 2;
}

std::optional<int> system_message_data_length(std::uint8_t status) {
  switch (status) {
    case 0xF1:
    case 0xF3:
      return 1;
    case 0xF2:
      return 2;
    case 0xF6:
    case 0xF8:
    case 0xFA:
    case 0xFB:
    case 0xFC:
    case 0xFE:
      return 0;
    default:
      return std::nullopt;
  }
}

std::optional<TrackRepair> repair_track_cross_running_status(std::string_view data,
                                                             std::optional<std::uint8_t> carried_status) {
  TrackRepair out;
  out.data.reserve(data.size() + 4);
  out.carried_status = carried_status;
  std::optional<std::uint8_t> local;
  std::size_t pos = 0;
  const std::size_t end = data.size();
  const auto take = [&](std::size_t n) {
    out.data.append(data.substr(pos, n));
    pos += n;
  };
  while (pos < end) {
    const auto delta = read_variable_length_bytes(data, pos, end);
    if (!delta) return std::nullopt;
    out.data.append(delta->bytes);
    pos = delta->next;
    if (pos >= end) return std::nullopt;
    const auto next = static_cast<unsigned char>(data[pos]);
    std::uint8_t status;
    if (next < 0x80) {
      if (!local) {
        const std::uint8_t inserted = out.carried_status.value_or(ORPHAN_RUNNING_STATUS_FALLBACK);
        local = inserted;
        out.carried_status = inserted;
        out.data += static_cast<char>(inserted);
        out.changed = true;
      }
      status = *local;
    } else {
      take(1);
      status = next;
      if (status <= 0xEF) {
        local = status;
        out.carried_status = status;
      }
    }
    if (status == 0xFF || status == 0xF0 || status == 0xF7) {
      if (status == 0xFF) {
        if (pos >= end) return std::nullopt;
        take(1);  // the meta type
      }
      const auto length = read_variable_length_bytes(data, pos, end);
      if (!length) return std::nullopt;
      out.data.append(length->bytes);
      pos = length->next;
      const std::size_t n = _decode(length->bytes);
      if (n > end - pos) return std::nullopt;
      take(n);
      continue;
    }
    std::size_t count = 0;
    if (status <= 0xEF) {
      count = static_cast<std::size_t>(channel_message_data_length(status));
    } else {
      const auto system = system_message_data_length(status);
      if (!system) return std::nullopt;
      count = static_cast<std::size_t>(*system);
    }
    if (count > end - pos) return std::nullopt;
    for (std::size_t i = 0; i < count; ++i)
      if (static_cast<unsigned char>(data[pos + i]) >= 0x80) return std::nullopt;
    take(count);
  }
  return out;
}

std::optional<std::string> repair_midi_cross_track_running_status(std::string_view bytes) {
  if (bytes.size() < 14 || bytes.substr(0, 4) != "MThd") return std::nullopt;
  const std::size_t header_length = _be32(bytes, 4);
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
    const std::size_t length = _be32(bytes, pos + 4);
    pos += 8;
    if (length > bytes.size() - pos) return std::nullopt;
    const std::string_view chunk = bytes.substr(pos, length);
    pos += length;
    if (id != "MTrk") {
      out.append(id);
      _put_be32(out, length);
      out.append(chunk);
      continue;
    }
    auto track = repair_track_cross_running_status(chunk, carried);
    if (!track) return std::nullopt;
    carried = track->carried_status;
    changed = changed || track->changed;
    if (track->data.size() > 0xFFFFFFFFu) return std::nullopt;
    out.append("MTrk");
    _put_be32(out, track->data.size());
    out.append(track->data);
  }
  if (!changed) return std::nullopt;
  return out;
}

MidiFile load_midi_file_for_payload(const std::filesystem::path& path) {
  std::string bytes;
  try {
    bytes = read_file_bytes(path);
  } catch (const std::exception& exc) {
    throw MidiLoadError(exc.what(), ReadError::io_error);
  }
  ReadResult first = read_midi_bytes(bytes);
  if (first.ok()) return std::move(first.file);
  if (first.error != ReadError::running_status_at_track_start)
    throw MidiLoadError(first.message, first.error);
  const auto repaired = repair_midi_cross_track_running_status(bytes);
  if (!repaired) throw MidiLoadError(std::string(RUNNING_STATUS_MESSAGE), first.error, first.message);
  ReadResult second = read_midi_bytes(*repaired);
  if (!second.ok())
    throw MidiLoadError(
        fmt::format("Uploaded MIDI is malformed and could not be repaired: {}", second.message), second.error,
        first.message);
  core::log_warning("repaired cross-track running status while loading MIDI file: {}", path.string());
  return std::move(second.file);
}

}  // namespace midi
