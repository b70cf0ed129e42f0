/*
 * Decodes a Standard MIDI File from memory or disk into tracks of typed events, within limits on
 * notes and events. The header is checked first, then the chunks are taken in file order, and each
 * track chunk runs through a walker whose raw events a budget shared by all tracks judges before
 * they are stored. Depending on the limits, going over budget either fails the read or trims it so
 * that notes already kept still get their ends. The public entry points turn exceptions into error
 * results.
 */
#include "midi/reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <system_error>

#include "midi/byte_order.hpp"
#include "midi/event_tables.hpp"
#include "midi/track_walker.hpp"

namespace midi {
namespace {

// Indexed by the high nibble of a channel status minus 8, so the order is fixed: 0x90 gives 9 - 8
// = 1, note_on.
constexpr EventKind CHANNEL_KINDS[] = {
    EventKind::note_off,       EventKind::note_on,    EventKind::polytouch,  EventKind::control_change,
    EventKind::program_change, EventKind::aftertouch, EventKind::pitchwheel,
};

using detail::read_be16;
using detail::read_be32;

// Starts from a fresh result, so tracks and warnings gathered before the error are not returned.
// Track 0 means the error belongs to no particular track; others count from 1.
ReadResult failed(ReadError error, std::string message, int track = 0) {
  ReadResult result;
  result.error = error;
  result.message = std::move(message);
  result.track = track;
  return result;
}

// What the budget makes of one event.
enum class Verdict { keep, leave_out, too_many_notes, too_many_events };

// Counts notes and events against ReadLimits across the tracks of one read.
class ReadBudget {
 public:
  explicit ReadBudget(const ReadLimits& limits)
      : limits_(limits),
        event_limit_(limits.event_limit()),
        refuse_(limits.over_limit == ReadLimits::OverLimit::refuse) {}

  // Judges a decoded event; `key` and `velocity` are the data bytes of a
  // channel event.
  Verdict judge(std::uint8_t status, std::uint8_t key, std::uint8_t velocity) {
    const bool channel_event = status < 0xF0;
    const int kind = status >> 4;
    // A note-on with velocity 0 is a note-off in MIDI, so it closes a note and does not count as a
    // new one.
    const bool note_on = channel_event && kind == 0x9 && velocity > 0;
    const bool note_off = channel_event && (kind == 0x8 || (kind == 0x9 && velocity == 0));
    std::uint32_t* open = note_off ? &open_[status & 0x0F][key & 0x7F] : nullptr;
    // Tested before anything is counted. Beyond the limit `events_` stands still, and only ends of
    // notes that are still open pass.
    if (events_ >= event_limit_) {
      if (refuse_) return Verdict::too_many_events;
      // Trimmed: the notes already kept still end.
      if (open == nullptr || *open == 0) return Verdict::leave_out;
      --*open;
      return Verdict::keep;
    }
    if (note_on) {
      // The count also rises for a note that is left out, so it stays above the limit from then
      // on. With a limit of 2, the third note-on makes it 3, and because that note is never
      // entered in `open_`, its note-off does not match it.
      if (++notes_ > limits_.max_notes) return refuse_ ? Verdict::too_many_notes : Verdict::leave_out;
      ++open_[status & 0x0F][key & 0x7F];
    } else if (open != nullptr && *open > 0) {
      // Comes before the over-limit test below, so that a kept note gets its end even when later
      // notes are being left out.
      --*open;
    } else if (channel_event && notes_ > limits_.max_notes) {
      // Once a note has been left out, the remaining channel events go too, while meta and system
      // events still pass.
      return Verdict::leave_out;
    }
    ++events_;
    return Verdict::keep;
  }
  std::size_t notes() const { return notes_; }
  std::size_t event_limit() const { return event_limit_; }
  // Notes kept and not yet ended, per channel and key; cleared per track.
  void start_track() { open_ = {}; }

 private:
  // Held by reference, so the limits must outlive the budget.
  const ReadLimits& limits_;
  const std::size_t event_limit_;
  const bool refuse_;
  std::size_t notes_ = 0;
  std::size_t events_ = 0;
  std::array<std::array<std::uint32_t, 128>, 16> open_{};
};

// Decodes the events of one track chunk into `track`.
std::optional<WalkFailure> decode_track(std::string_view data, Track& track, ReadBudget& budget) {
  // Every event takes at least two bytes, which bounds the reservation; a
  // bounded read grows as it keeps events instead.
  track.events.reserve(std::min<std::size_t>(data.size() / 3 + 1, 1u << 16));
  // Open notes are forgotten between tracks, while the note and event totals run on over the whole
  // file.
  budget.start_track();
  TrackWalker walker(data);
  RawEvent raw;
  std::int64_t skipped_delta = 0;  // time of left-out events, carried to the next kept one
  while (walker.next(raw)) {
    const bool channel_event = raw.status < 0xF0;
    const auto first = channel_event ? static_cast<std::uint8_t>(raw.data[0]) : std::uint8_t{0};
    // One-byte events such as program change get 0 here, which is harmless because the budget
    // looks at velocity only for note statuses.
    const auto second =
        channel_event && raw.data.size() == 2 ? static_cast<std::uint8_t>(raw.data[1]) : std::uint8_t{0};
    switch (budget.judge(raw.status, first, second)) {
      case Verdict::keep:
        break;
      case Verdict::leave_out:
        skipped_delta += raw.delta;
        continue;
      case Verdict::too_many_notes:
        // The count already includes the refused note, so subtracting 1 gives the limit: 101
        // counted means 100 allowed.
        return WalkFailure{ReadError::too_many_notes,
                           fmt::format("clip holds more than {} notes", budget.notes() - 1)};
      case Verdict::too_many_events:
        // Shares its error code with the note limit; only the message tells the two apart.
        return WalkFailure{ReadError::too_many_notes,
                           fmt::format("clip holds more than {} events", budget.event_limit())};
    }
    Event ev;
    // Keeps later events at their place in time: if an event with delta 20 is left out, the next
    // one with delta 30 is stored with 50. The cap is the largest value a four-byte
    // variable-length quantity can hold.
    raw.delta += static_cast<std::uint32_t>(std::min<std::int64_t>(skipped_delta, 0x0FFFFFFF));
    skipped_delta = 0;
    ev.time = static_cast<std::int32_t>(raw.delta);
    const std::uint8_t status = raw.status;
    const auto data_byte = [&](std::size_t i) { return static_cast<std::uint8_t>(raw.data[i]); };
    if (status < 0xF0) {
      ev.kind = CHANNEL_KINDS[(status >> 4) - 8];
      ev.meta_type = 0;
      ev.channel = status & 0x0F;
      ev.data1 = data_byte(0);
      ev.data2 = raw.data.size() == 2 ? data_byte(1) : 0;
    } else if (status == 0xFF) {
      ev.kind = detail::meta_kind(raw.meta_type, raw.data.size());
      ev.meta_type = raw.meta_type;
      ev.bytes.assign(raw.data);
    } else if (status == 0xF0 || status == 0xF7) {
      ev.kind = EventKind::sysex;
      // Keeps which of the two sysex statuses introduced the data, since both share one kind.
      ev.meta_type = status;
      std::string_view payload = raw.data;
      // A closing 0xF7 is the end marker, not content, so it is not stored.
      if (!payload.empty() && static_cast<std::uint8_t>(payload.back()) == 0xF7) payload.remove_suffix(1);
      ev.bytes.assign(payload);
    } else {
      ev.kind = detail::system_kind_of_status(status)->kind;
      ev.meta_type = 0;
      if (!raw.data.empty()) ev.data1 = data_byte(0);
      if (raw.data.size() == 2) ev.data2 = data_byte(1);
    }
    track.events.push_back(std::move(ev));
  }
  // The loop stops on a walk error as well as at the end of the data, and this tells the two
  // apart.
  return walker.failure();
}

ReadResult read_chunks(std::string_view bytes, const ReadLimits& limits) {
  ReadBudget budget(limits);
  ReadResult result;
  const std::size_t size = bytes.size();
  // 14 bytes are the 8-byte chunk head plus the 6 header bytes read below; this also keeps `size -
  // 8` from wrapping.
  if (size < 14 || bytes.substr(0, 4) != "MThd")
    return failed(ReadError::not_a_midi_file, "no MThd header at start of file");
  const std::uint32_t header_length = read_be32(bytes, 4);
  if (header_length < 6) return failed(ReadError::not_a_midi_file, "MThd header is shorter than 6 bytes");
  if (header_length > size - 8)
    return failed(ReadError::truncated, "MThd header runs past the end of the file");
  result.file.type = read_be16(bytes, 8);
  const int announced = read_be16(bytes, 10);
  // Read as signed, so an SMPTE division, which has its top bit set, comes out negative: 0xE728
  // becomes -6360.
  result.file.ticks_per_beat = static_cast<std::int16_t>(read_be16(bytes, 12));
  // Steps over the whole declared header, so extra bytes in one longer than 6 are ignored.
  std::size_t pos = 8 + std::size_t{header_length};
  int read_tracks = 0;
  while (read_tracks < announced) {
    // `pos` never passes `size`, because each length is checked against the remaining bytes before
    // it is added; the subtraction therefore cannot wrap.
    if (size - pos < 8)
      return failed(ReadError::truncated,
                    fmt::format("header announces {} tracks, file holds {}", announced, read_tracks));
    const std::string_view id = bytes.substr(pos, 4);
    const std::uint32_t length = read_be32(bytes, pos + 4);
    pos += 8;
    if (length > size - pos)
      return failed(ReadError::truncated,
                    fmt::format("chunk {} runs past the end of the file", read_tracks + 1), read_tracks + 1);
    // A foreign chunk does not count towards the announced tracks, so the loop keeps looking for
    // the next MTrk.
    if (id != "MTrk") {
      result.warnings.push_back(fmt::format("skipped a chunk that is not MTrk at byte {}", pos - 8));
      pos += length;
      continue;
    }
    Track track;
    if (auto failure = decode_track(bytes.substr(pos, length), track, budget))
      return failed(failure->error, std::move(failure->message), read_tracks + 1);
    result.file.tracks.push_back(std::move(track));
    pos += length;
    ++read_tracks;
  }
  if (pos < size)
    result.warnings.push_back(fmt::format("ignored {} bytes after the last announced track", size - pos));
  return result;
}

}  // namespace

std::size_t ReadLimits::event_limit() const {
  if (max_notes == SIZE_MAX) return SIZE_MAX;
  // Checks by division before multiplying, so a huge note limit becomes "no limit" and does not
  // wrap to a small number.
  if (max_notes > (SIZE_MAX - MIN_EVENT_LIMIT) / EVENTS_PER_ALLOWED_NOTE) return SIZE_MAX;
  // The floor leaves room for other events even when few or no notes are allowed.
  return std::max(max_notes * EVENTS_PER_ALLOWED_NOTE, MIN_EVENT_LIMIT);
}

std::string_view read_error_name(ReadError error) {
  switch (error) {
    case ReadError::none:
      return "none";
    case ReadError::io_error:
      return "io_error";
    case ReadError::file_too_large:
      return "file_too_large";
    case ReadError::not_a_midi_file:
      return "not_a_midi_file";
    case ReadError::truncated:
      return "truncated";
    case ReadError::bad_variable_length:
      return "bad_variable_length";
    case ReadError::running_status_at_track_start:
      return "running_status_at_track_start";
    case ReadError::undefined_status:
      return "undefined_status";
    case ReadError::data_byte_out_of_range:
      return "data_byte_out_of_range";
    case ReadError::too_many_notes:
      return "too_many_notes";
    case ReadError::unsupported_division:
      return "unsupported_division";
  }
  return "unknown";
}

// Exceptions such as a failed allocation must be caught here, since one leaving a noexcept
// function would end the program.
ReadResult read_midi_bytes(std::string_view bytes, const ReadLimits& limits) noexcept {
  try {
    if (bytes.size() > MAX_MIDI_FILE_BYTES)
      return failed(ReadError::file_too_large, "file is larger than the reader accepts");
    return read_chunks(bytes, limits);
  } catch (const std::exception& exc) {
    return failed(ReadError::io_error, exc.what());
  }
}

std::string read_file_bytes(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) throw std::runtime_error(fmt::format("cannot read {}: {}", path.string(), ec.message()));
  // Checked before the buffer is allocated, so an oversized file costs no memory.
  if (size > MAX_MIDI_FILE_BYTES) throw std::runtime_error(fmt::format("{} is too large", path.string()));
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(fmt::format("cannot open {}", path.string()));
  std::string bytes(size, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(size));
  // Cuts the buffer to what was really read, in case the file shrank after its size was taken.
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

// Failures to read the file arrive as exceptions and become io_error; errors in its content come
// back unchanged from read_midi_bytes.
ReadResult read_midi_file(const std::filesystem::path& path, const ReadLimits& limits) noexcept {
  try {
    return read_midi_bytes(read_file_bytes(path), limits);
  } catch (const std::exception& exc) {
    return failed(ReadError::io_error, exc.what());
  }
}

}  // namespace midi
