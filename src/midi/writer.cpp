/*
 * Serialises a MidiFile to Standard MIDI File bytes and saves them to disk. write_midi_bytes
 * checks the file-wide values, writes the header, then builds each track in a buffer so that its
 * length can precede it. write_event appends one event, delta time first and with its own status
 * byte, never relying on running status. Saving begins once the whole byte string exists, so a
 * file that is refused leaves the disk untouched.
 */
#include "midi/writer.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/atomic_file.hpp"
#include "midi/byte_order.hpp"
#include "midi/event_tables.hpp"

namespace midi {
namespace {

using detail::append_be32;
using detail::check_range;

// Splits v into groups of 7 bits, lowest first, and writes them in reverse; every byte but the
// last one written has its high bit set. 480 becomes 0x83 0x60. The buffer holds 4 groups, so v
// must not exceed 0x0FFFFFFF.
void put_vlq(std::string& out, std::uint32_t v) {
  char buf[4];
  int n = 0;
  buf[n++] = static_cast<char>(v & 0x7F);
  while ((v >>= 7) != 0)
    buf[n++] = static_cast<char>((v & 0x7F) | 0x80);
  while (n > 0)
    out += buf[--n];
}

void write_event(std::string& out, const Event& ev) {
  if (ev.time < 0) throw EventError("negative delta-time is not allowed");
  check_range("time", ev.time, 0, 0x0FFFFFFF);
  put_vlq(out, static_cast<std::uint32_t>(ev.time));
  const auto put = [&](int b) { out += static_cast<char>(b); };
  switch (ev.kind) {
    case EventKind::note_off:
    case EventKind::note_on:
    case EventKind::polytouch:
    case EventKind::control_change:
    case EventKind::program_change:
    case EventKind::aftertouch:
    case EventKind::pitchwheel: {
      check_range("channel", ev.channel, 0, 15);
      check_range("data byte", ev.data1, 0, 127);
      check_range("data byte", ev.data2, 0, 127);
      // The numeric values of EventKind matter here: kind 1 on channel 2 gives (1 + 8) << 4 | 2 =
      // 0x92, so reordering the enum would change the status bytes.
      put(((static_cast<int>(ev.kind) + 8) << 4) | ev.channel);
      put(ev.data1);
      if (ev.kind != EventKind::program_change && ev.kind != EventKind::aftertouch) put(ev.data2);
      return;
    }
    case EventKind::sysex:
      if (ev.bytes.size() > MAX_SYSEX_BYTES)
        throw EventError(fmt::format("system exclusive message of {} bytes is longer than {} bytes",
                                     ev.bytes.size(), MAX_SYSEX_BYTES));
      for (unsigned char c : ev.bytes)
        check_range("sysex data byte", c, 0, 127);
      put(0xF0);
      // The length counts the closing 0xF7 but not the opening 0xF0: 3 data bytes give length 4.
      put_vlq(out, static_cast<std::uint32_t>(ev.bytes.size() + 1));
      out += ev.bytes;
      put(0xF7);
      return;
    case EventKind::quarter_frame:
    case EventKind::song_select:
    case EventKind::songpos:
    case EventKind::tune_request:
    case EventKind::clock:
    case EventKind::start:
    case EventKind::continue_:
    case EventKind::stop:
    case EventKind::active_sensing: {
      const detail::SystemKind* system = detail::system_kind_of(ev.kind);
      check_range("data byte", ev.data1, 0, 127);
      check_range("data byte", ev.data2, 0, 127);
      put(system->status);
      if (system->count >= 1) put(ev.data1);
      if (system->count == 2) put(ev.data2);
      return;
    }
    default:
      // Kinds without a case above are written as meta events, so a new kind that is not one needs
      // its own case.
      if (ev.bytes.size() > 0x0FFFFFFF) throw EventError("meta event data is too long");
      put(0xFF);
      put(ev.kind == EventKind::unknown_meta ? ev.meta_type : detail::info(ev.kind).meta_type);
      put_vlq(out, static_cast<std::uint32_t>(ev.bytes.size()));
      out += ev.bytes;
  }
}

}  // namespace

std::string write_midi_bytes(const MidiFile& file) {
  if (file.type < 0 || file.type > 2) throw EventError(fmt::format("invalid MIDI file type {}", file.type));
  if (file.type == 0 && file.tracks.size() > 1) throw EventError("type 0 file must have exactly 1 track");
  if (file.tracks.size() > MAX_TRACKS)
    throw EventError(fmt::format("too many tracks: {} (at most {})", file.tracks.size(), MAX_TRACKS));
  check_range("ticks_per_beat", file.ticks_per_beat, 1, 0x7FFF);
  std::string out = "MThd";
  append_be32(out, 6);
  out += static_cast<char>(0);
  out += static_cast<char>(file.type);
  out += static_cast<char>(file.tracks.size() >> 8);
  out += static_cast<char>(file.tracks.size() & 0xFF);
  out += static_cast<char>(file.ticks_per_beat >> 8);
  out += static_cast<char>(file.ticks_per_beat & 0xFF);
  std::string body;
  for (const auto& track : file.tracks) {
    body.clear();
    std::int64_t carried = 0;  // delta of dropped inner end_of_track events
    for (const auto& ev : track.events) {
      // Checked before the sum below, where a carried 100 would hide a delta of -20. Inner
      // end_of_track events do not reach write_event, so this is their only check.
      if (ev.time < 0) throw EventError("negative delta-time is not allowed");
      if (ev.kind == EventKind::end_of_track) {
        // The dropped event's delta moves to the next event written, so 100 followed by 20 becomes
        // 120 and later events keep their times.
        carried += ev.time;
        continue;
      }
      if (carried == 0) {
        write_event(body, ev);
      } else {
        Event shifted = ev;
        // The cap is one above the largest delta allowed: an oversized sum fits in 32 bits and is
        // still refused by write_event.
        shifted.time = static_cast<std::int32_t>(std::min<std::int64_t>(carried + ev.time, 0x10000000));
        write_event(body, shifted);
        carried = 0;
      }
    }
    write_event(body,
                Event::end_of_track(static_cast<std::int32_t>(std::min<std::int64_t>(carried, 0x10000000))));
    out += "MTrk";
    append_be32(out, static_cast<std::uint32_t>(body.size()));
    out += body;
  }
  return out;
}

void save_midi_file(const MidiFile& file, const std::filesystem::path& path) {
  const std::string bytes = write_midi_bytes(file);
  try {
    // A new file gets what open(2) would give it, as a plain write did; a
    // link in the output folder is replaced, never written through; the
    // file is written out of sight of whoever lists or clears the folder.
    core::write_file_atomically(path, bytes,
                                {.new_file_mode = std::nullopt,
                                 .keep_existing_mode = false,
                                 .follow_links = false,
                                 .staging = core::Staging::partial_folder});
  } catch (const std::filesystem::filesystem_error&) {
    throw std::runtime_error(fmt::format("cannot write {}", path.string()));
  }
}

}  // namespace midi
