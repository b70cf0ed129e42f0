/*
 * Converts Standard MIDI Files to and from the event model, and events to and from their JSON
 * form. Reading checks the size, then _Reader walks the header and the track chunks and returns
 * either a whole file or an error, without throwing. Writing goes through _write_event, which does
 * the range checks that the note builders leave out and throws EventError. Both directions share
 * the kind and system tables, and both JSON functions share _fields_of, so a new kind must be
 * added to all of these consistently. Event::meta is the common path that derives a meta event's
 * kind from its type and length.
 */
#include "midi/midi_file.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <fstream>
#include <optional>
#include <system_error>

namespace midi {
namespace {

struct KindInfo {
  EventKind kind;
  std::string_view name;
  int meta_type;  // -1 for non-meta kinds
};

// Entries must stay in the declaration order of EventKind, because _info uses the enum value as
// the index. The type -1 of unknown_meta can never equal a type byte, so a search by type does not
// land on it.
constexpr std::array<KindInfo, 35> KINDS{{
    {EventKind::note_off, "note_off", -1},
    {EventKind::note_on, "note_on", -1},
    {EventKind::polytouch, "polytouch", -1},
    {EventKind::control_change, "control_change", -1},
    {EventKind::program_change, "program_change", -1},
    {EventKind::aftertouch, "aftertouch", -1},
    {EventKind::pitchwheel, "pitchwheel", -1},
    {EventKind::sysex, "sysex", -1},
    {EventKind::quarter_frame, "quarter_frame", -1},
    {EventKind::songpos, "songpos", -1},
    {EventKind::song_select, "song_select", -1},
    {EventKind::tune_request, "tune_request", -1},
    {EventKind::clock, "clock", -1},
    {EventKind::start, "start", -1},
    {EventKind::continue_, "continue", -1},
    {EventKind::stop, "stop", -1},
    {EventKind::active_sensing, "active_sensing", -1},
    {EventKind::sequence_number, "sequence_number", 0x00},
    {EventKind::text, "text", 0x01},
    {EventKind::copyright, "copyright", 0x02},
    {EventKind::track_name, "track_name", 0x03},
    {EventKind::instrument_name, "instrument_name", 0x04},
    {EventKind::lyrics, "lyrics", 0x05},
    {EventKind::marker, "marker", 0x06},
    {EventKind::cue_marker, "cue_marker", 0x07},
    {EventKind::device_name, "device_name", 0x09},
    {EventKind::channel_prefix, "channel_prefix", 0x20},
    {EventKind::midi_port, "midi_port", 0x21},
    {EventKind::end_of_track, "end_of_track", 0x2F},
    {EventKind::set_tempo, "set_tempo", 0x51},
    {EventKind::smpte_offset, "smpte_offset", 0x54},
    {EventKind::time_signature, "time_signature", 0x58},
    {EventKind::key_signature, "key_signature", 0x59},
    {EventKind::sequencer_specific, "sequencer_specific", 0x7F},
    {EventKind::unknown_meta, "unknown_meta", -1},
}};

const KindInfo& _info(EventKind kind) {
  return KINDS[static_cast<std::size_t>(kind)];
}

// Smallest data length a meta event of each known type needs to be decoded.
std::optional<std::size_t> _meta_min_length(EventKind kind) {
  switch (kind) {
    case EventKind::channel_prefix:
    case EventKind::midi_port:
      return 1;
    case EventKind::set_tempo:
      return 3;
    case EventKind::smpte_offset:
      return 5;
    case EventKind::time_signature:
      return 4;
    case EventKind::key_signature:
      return 2;
    // No minimum: text-like data may be empty, and sequence_number has its own length rule in
    // _meta_kind.
    default:
      return std::nullopt;
  }
}

// Chooses the kind from the type byte, but gives unknown_meta when the data is too short for
// event_to_json to index. Extra data is accepted: type 0x51 with 2 bytes is unknown_meta, with 3
// or 4 it is set_tempo. A type outside the table, such as 0x08, is unknown_meta too.
EventKind _meta_kind(std::uint8_t type, std::size_t length) {
  for (const auto& info : KINDS) {
    if (info.meta_type == type) {
      const auto need = _meta_min_length(info.kind);
      if (need && length < *need) return EventKind::unknown_meta;
      // One byte is neither the empty form nor a full 16-bit number, so it is not decoded.
      if (info.kind == EventKind::sequence_number && length != 0 && length != 2)
        return EventKind::unknown_meta;
      return info.kind;
    }
  }
  return EventKind::unknown_meta;
}

// System messages an SMF track may hold, with their data-byte counts.
struct SystemKind {
  int status;
  EventKind kind;
  int count;
};
// Status bytes missing here, 0xF4, 0xF5, 0xF9 and 0xFD, are refused by the reader as undefined.
// 0xF0, 0xF7 and 0xFF are handled before the table is consulted.
constexpr SystemKind SYSTEM_KINDS[] = {
    {0xF1, EventKind::quarter_frame, 1}, {0xF2, EventKind::songpos, 2}, {0xF3, EventKind::song_select, 1},
    {0xF6, EventKind::tune_request, 0},  {0xF8, EventKind::clock, 0},   {0xFA, EventKind::start, 0},
    {0xFB, EventKind::continue_, 0},     {0xFC, EventKind::stop, 0},    {0xFE, EventKind::active_sensing, 0},
};

// Takes a predicate so that the reader can search by status and the writer by kind in the same
// table. Returns null when no entry matches; the pointer refers to static data.
template <typename Match>
const SystemKind* _system_kind(Match match) {
  for (const auto& k : SYSTEM_KINDS)
    if (match(k)) return &k;
  return nullptr;
}

// ---------------------------------------------------------------- reading

class _Reader {
 public:
  // Keeps a pointer into the caller's bytes without copying them, so they must outlive the reader.
  explicit _Reader(std::string_view bytes) : data_(reinterpret_cast<const std::uint8_t*>(bytes.data())) {
    size_ = bytes.size();
  }

  // Parses the header, then reads chunks until the announced number of tracks is reached. On
  // failure a fresh result with only the error and its message is returned, so tracks already read
  // are not handed out.
  ReadResult run() {
    ReadResult result;
    // Fourteen bytes are the smallest header: 4 for the id, 4 for the length and 6 of fields. This
    // check also makes the fixed-offset reads below valid.
    if (size_ < 14 || std::string_view(reinterpret_cast<const char*>(data_), 4) != "MThd")
      return _fail(ReadError::not_a_midi_file, "no MThd header at start of file");
    const std::uint32_t header_length = _u32(4);
    if (header_length < 6) return _fail(ReadError::not_a_midi_file, "MThd header is shorter than 6 bytes");
    if (header_length > size_ - 8)
      return _fail(ReadError::truncated, "MThd header runs past the end of the file");
    result.file.type = _u16(8);
    const int announced = _u16(10);
    // The cast to 16 bits keeps the sign, so a division with its top bit set comes out negative:
    // 0xE728 becomes -6360. write_midi_bytes refuses such a value.
    result.file.ticks_per_beat = static_cast<std::int16_t>(_u16(12));
    // Follows the stated length, so a header longer than 6 bytes is skipped in full.
    std::size_t pos = 8 + std::size_t{header_length};
    int read_tracks = 0;
    while (read_tracks < announced) {
      // `pos` never exceeds size_, so the subtraction cannot wrap. A file that announces 3 tracks
      // and ends after 2 fails here.
      if (size_ - pos < 8)
        return _fail(ReadError::truncated,
                     fmt::format("header announces {} tracks, file holds {}", announced, read_tracks));
      const std::string_view id(reinterpret_cast<const char*>(data_ + pos), 4);
      const std::uint32_t length = _u32(pos + 4);
      pos += 8;
      // Comparing with the bytes left proves that pos + length lies within the data before a track
      // is read or a chunk skipped.
      if (length > size_ - pos)
        return _fail(ReadError::truncated,
                     fmt::format("chunk {} runs past the end of the file", read_tracks + 1));
      if (id != "MTrk") {
        // `pos` is already past the 8-byte chunk header, so 8 is taken off to report where the
        // chunk begins. Skipped chunks do not count towards the announced tracks.
        result.warnings.push_back(fmt::format("skipped a chunk that is not MTrk at byte {}", pos - 8));
        pos += length;
        continue;
      }
      Track track;
      // _read_track has stored the reason in failure_ before returning false.
      if (!_read_track(pos, pos + length, track)) return std::move(failure_);
      result.file.tracks.push_back(std::move(track));
      pos += length;
      ++read_tracks;
    }
    // Data after the last announced track is not parsed, even if it holds another MTrk; it causes
    // a warning and no failure.
    if (pos < size_)
      result.warnings.push_back(fmt::format("ignored {} bytes after the last announced track", size_ - pos));
    return result;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  ReadResult failure_;

  // Big-endian, without a bounds check of its own. The widening comes before the shift because a
  // uint8_t would be promoted to signed int, where a high byte shifted by 24 does not fit.
  std::uint32_t _u32(std::size_t at) const {
    return (std::uint32_t{data_[at]} << 24) | (std::uint32_t{data_[at + 1]} << 16) |
           (std::uint32_t{data_[at + 2]} << 8) | std::uint32_t{data_[at + 3]};
  }
  int _u16(std::size_t at) const { return (data_[at] << 8) | data_[at + 1]; }

  ReadResult _fail(ReadError error, std::string message) {
    ReadResult r;
    r.error = error;
    r.message = std::move(message);
    return r;
  }

  // Returns false so that a parsing step can record its failure and leave in one statement.
  bool _set_failure(ReadError error, std::string message) {
    failure_ = _fail(error, std::move(message));
    return false;
  }

  // Decodes a variable-length quantity of at most 4 bytes within [pos, end).
  bool _vlq(std::size_t& pos, std::size_t end, std::uint32_t& value) {
    // Seven bits are taken from each byte, highest group first, until a byte without the top bit:
    // 81 48 gives (1 << 7) | 0x48 = 200. Four bytes carry 28 bits, so the result fits a
    // non-negative int32_t.
    value = 0;
    for (int i = 0; i < 4; ++i) {
      // `end` is the end of the track, so a quantity cannot continue into the next chunk.
      if (pos >= end)
        return _set_failure(ReadError::truncated, "variable-length quantity runs past the track end");
      const std::uint8_t b = data_[pos++];
      value = (value << 7) | (b & 0x7F);
      if (b < 0x80) return true;
    }
    return _set_failure(ReadError::bad_variable_length, "variable-length quantity longer than 4 bytes");
  }

  bool _read_track(std::size_t pos, std::size_t end, Track& track) {
    // Every event takes at least two bytes, which bounds the reservation.
    track.events.reserve((end - pos) / 3 + 1);
    // Zero means that no channel status has been seen in this track. It starts afresh per track,
    // so a status from an earlier track is not reused.
    int running = 0;
    // The chunk length alone ends the loop. An end_of_track event is stored like the others, and
    // events after it are still read.
    while (pos < end) {
      std::uint32_t delta = 0;
      if (!_vlq(pos, end, delta)) return false;
      if (pos >= end) return _set_failure(ReadError::truncated, "track ends right after a delta time");
      // Peeks without advancing: under running status this byte is already the first data byte and
      // has to be read again as such.
      int status = data_[pos];
      if (status >= 0x80) {
        ++pos;
        // System, sysex and meta statuses leave the running status alone, so after 0x90, a meta
        // event and a bare data byte, the reader continues with 0x90.
        if (status < 0xF0) running = status;
      } else if (running == 0) {
        return _set_failure(ReadError::running_status_at_track_start,
                            "running status before any status byte in a track");
      } else {
        status = running;
      }
      Event ev;
      ev.time = static_cast<std::int32_t>(delta);
      if (status < 0xF0) {
        static constexpr EventKind CHANNEL_KINDS[] = {
            EventKind::note_off,       EventKind::note_on,        EventKind::polytouch,
            EventKind::control_change, EventKind::program_change, EventKind::aftertouch,
            EventKind::pitchwheel,
        };
        // The high nibble 8 to 14 maps to index 0 to 6. Status 0x93 gives index 1, note_on, and
        // its low nibble gives channel 3.
        ev.kind = CHANNEL_KINDS[(status >> 4) - 8];
        ev.meta_type = 0;
        ev.channel = status & 0x0F;
        // Program change (0xC0) and aftertouch (0xD0) carry one data byte, the other channel
        // messages two.
        const std::size_t count = (status >= 0xC0 && status < 0xE0) ? 1 : 2;
        if (end - pos < count)
          return _set_failure(ReadError::truncated, "channel message runs past the track end");
        // A data byte with its top bit set would be a status byte, so it is refused here instead
        // of being masked.
        for (std::size_t i = 0; i < count; ++i)
          if (data_[pos + i] >= 0x80)
            return _set_failure(
                ReadError::data_byte_out_of_range,
                fmt::format("data byte 0x{:02x} of a channel message is above 127", data_[pos + i]));
        // Values are kept as they are read; a note_on with velocity 0 stays a note_on.
        ev.data1 = data_[pos];
        ev.data2 = count == 2 ? data_[pos + 1] : 0;
        pos += count;
      } else if (status == 0xFF) {
        if (pos >= end) return _set_failure(ReadError::truncated, "meta event runs past the track end");
        const std::uint8_t type = data_[pos++];
        std::uint32_t length = 0;
        if (!_vlq(pos, end, length)) return false;
        // The length comes from the file, so it is checked before the bytes are copied.
        if (length > end - pos)
          return _set_failure(ReadError::truncated, "meta event runs past the track end");
        // The length takes part in the choice. Data too short for its type is kept raw as
        // unknown_meta, with the type byte beside it.
        ev.kind = _meta_kind(type, length);
        ev.meta_type = type;
        ev.bytes.assign(reinterpret_cast<const char*>(data_ + pos), length);
        pos += length;
      } else if (status == 0xF0 || status == 0xF7) {
        std::uint32_t length = 0;
        if (!_vlq(pos, end, length)) return false;
        if (length > end - pos)
          return _set_failure(ReadError::truncated, "sysex event runs past the track end");
        ev.kind = EventKind::sysex;
        ev.meta_type = static_cast<std::uint8_t>(status);
        std::size_t take = length;
        // Drops a closing F7, since `bytes` holds the data without framing. The position below
        // still moves by the full length, otherwise the F7 would be read as the next delta time.
        if (take > 0 && data_[pos + take - 1] == 0xF7) --take;
        ev.bytes.assign(reinterpret_cast<const char*>(data_ + pos), take);
        pos += length;
      } else {
        // What remains is 0xF1 to 0xFE without 0xF7, and the table decides which of these are
        // defined.
        const SystemKind* system = _system_kind([&](const SystemKind& k) { return k.status == status; });
        if (system == nullptr)
          return _set_failure(ReadError::undefined_status,
                              fmt::format("undefined status byte 0x{:02x}", status));
        ev.kind = system->kind;
        const int count = system->count;
        ev.meta_type = 0;
        if (end - pos < static_cast<std::size_t>(count))
          return _set_failure(ReadError::truncated, "system message runs past the track end");
        for (int i = 0; i < count; ++i)
          if (data_[pos + i] >= 0x80)
            return _set_failure(
                ReadError::data_byte_out_of_range,
                fmt::format("data byte 0x{:02x} of a system message is above 127", data_[pos + i]));
        // Fields without a data byte keep their zero defaults, so equal messages compare equal.
        if (count >= 1) ev.data1 = data_[pos];
        if (count == 2) ev.data2 = data_[pos + 1];
        pos += count;
      }
      track.events.push_back(std::move(ev));
    }
    return true;
  }
};

// ---------------------------------------------------------------- writing

void _put_u32(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v >> 24);
  out += static_cast<char>((v >> 16) & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
  out += static_cast<char>(v & 0xFF);
}

// Writes the reverse of _Reader::_vlq. `v` must fit in 28 bits, because the buffer holds four
// groups of 7.
void _put_vlq(std::string& out, std::uint32_t v) {
  char buf[4];
  int n = 0;
  // Groups come out lowest first, and the lowest is the last byte written, so it alone lacks the
  // continuation bit. For 200 the buffer holds 48 81, and the loop below emits 81 48.
  buf[n++] = static_cast<char>(v & 0x7F);
  while ((v >>= 7) != 0)
    buf[n++] = static_cast<char>((v & 0x7F) | 0x80);
  while (n > 0)
    out += buf[--n];
}

// Both bounds are allowed. The value is 64 bits wide so that callers can check it before
// narrowing.
void _check_range(std::string_view field, std::int64_t value, std::int64_t lo, std::int64_t hi) {
  if (value < lo || value > hi) throw EventError(fmt::format("{} must be in range {}..{}", field, lo, hi));
}

// Appends one event with its full status byte, never relying on running status. The delta goes out
// before the other fields are checked, so after an exception `out` holds a partial event and must
// be discarded.
void _write_event(std::string& out, const Event& ev) {
  // Tested apart from the range check so that a negative delta gets its own message.
  if (ev.time < 0) throw EventError("negative delta-time is not allowed");
  _check_range("time", ev.time, 0, 0x0FFFFFFF);
  _put_vlq(out, static_cast<std::uint32_t>(ev.time));
  const auto put = [&](int b) { out += static_cast<char>(b); };
  switch (ev.kind) {
    case EventKind::note_off:
    case EventKind::note_on:
    case EventKind::polytouch:
    case EventKind::control_change:
    case EventKind::program_change:
    case EventKind::aftertouch:
    case EventKind::pitchwheel: {
      _check_range("channel", ev.channel, 0, 15);
      _check_range("data byte", ev.data1, 0, 127);
      _check_range("data byte", ev.data2, 0, 127);
      // Relies on the channel kinds being the first seven of EventKind in status order: note_on is
      // 1, so (1 + 8) << 4 is 0x90, and channel 3 makes it 0x93.
      put(((static_cast<int>(ev.kind) + 8) << 4) | ev.channel);
      put(ev.data1);
      // These two kinds have one data byte on the wire. Their data2 was still range-checked above.
      if (ev.kind != EventKind::program_change && ev.kind != EventKind::aftertouch) put(ev.data2);
      return;
    }
    case EventKind::sysex:
      // A byte above 127 inside the data would read as a status byte, F7 included.
      for (unsigned char c : ev.bytes)
        _check_range("sysex data byte", c, 0, 127);
      put(0xF0);
      // The stored length counts the closing F7: 5 data bytes are announced as 6.
      _put_vlq(out, static_cast<std::uint32_t>(ev.bytes.size() + 1));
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
      // The kinds listed in these cases all have a table entry, so the pointer is not null. A kind
      // added to the cases needs one as well.
      const SystemKind* system = _system_kind([&](const SystemKind& k) { return k.kind == ev.kind; });
      _check_range("data byte", ev.data1, 0, 127);
      _check_range("data byte", ev.data2, 0, 127);
      put(system->status);
      if (system->count >= 1) put(ev.data1);
      if (system->count == 2) put(ev.data2);
      return;
    }
    default:
      // The length is written as a quantity of at most four bytes, which ends at 0x0FFFFFFF.
      if (ev.bytes.size() > 0x0FFFFFFF) throw EventError("meta event data is too long");
      put(0xFF);
      // Known kinds take their type byte from the table and ignore meta_type. An unknown_meta
      // event has no table type, so its own byte is used.
      put(ev.kind == EventKind::unknown_meta ? ev.meta_type : _info(ev.kind).meta_type);
      _put_vlq(out, static_cast<std::uint32_t>(ev.bytes.size()));
      out += ev.bytes;
  }
}

// ---------------------------------------------------------------- event form

constexpr std::array<std::string_view, 15> MAJOR_KEYS{"Cb", "Gb", "Db", "Ab", "Eb", "Bb", "F", "C",
                                                      "G",  "D",  "A",  "E",  "B",  "F#", "C#"};
// Runs parallel to MAJOR_KEYS: the same index means the same number of sharps or flats, which is
// the index minus 7. Index 10 is A or F#m, with 3 sharps.
constexpr std::array<std::string_view, 15> MINOR_KEYS{"Abm", "Ebm", "Bbm", "Fm",  "Cm",  "Gm",  "Dm", "Am",
                                                      "Em",  "Bm",  "F#m", "C#m", "G#m", "D#m", "A#m"};
// The index is the two-bit rate code held in bits 5 and 6 of the offset's first data byte.
constexpr std::array<double, 4> SMPTE_RATES{24, 25, 29.97, 30};

core::Json _byte_list(std::string_view bytes) {
  core::Json list = core::Json::array();
  // Reading through unsigned char keeps bytes from 0x80 upwards as 128 to 255 instead of negative
  // numbers.
  for (unsigned char c : bytes)
    list.push_back(static_cast<int>(c));
  return list;
}

// Returns the fallback when the field is absent, without checking it against the range. A float
// with a whole value is accepted, so 64.0 counts as 64 while 64.5 is refused.
std::int64_t _int_field(const core::Json& message, std::string_view field, std::int64_t lo, std::int64_t hi,
                        std::int64_t fallback) {
  const auto it = message.find(std::string(field));
  if (it == message.end()) return fallback;
  std::int64_t value = 0;
  if (it->is_number_integer()) {
    value = it->get<std::int64_t>();
  } else if (it->is_number_float() && std::isfinite(it->get<double>()) &&
             std::floor(it->get<double>()) == it->get<double>() && std::fabs(it->get<double>()) < 9e15) {
    value = static_cast<std::int64_t>(it->get<double>());
  } else {
    throw EventError(fmt::format("{} must be an integer", field));
  }
  _check_range(field, value, lo, hi);
  return value;
}

// A missing field gives empty text, while a present field of another type is an error.
std::string _text_field(const core::Json& message, std::string_view field) {
  const auto it = message.find(std::string(field));
  if (it == message.end()) return {};
  if (!it->is_string()) throw EventError(fmt::format("{} must be a string", field));
  return utf8_to_latin1(it->get<std::string>());
}

// `hi` is 127 for sysex data and 255 for meta data. Unlike _int_field, list items must be real
// integers, so 1.0 is refused.
std::string _data_field(const core::Json& message, std::string_view field, int hi) {
  const auto it = message.find(std::string(field));
  if (it == message.end()) return {};
  if (!it->is_array()) throw EventError(fmt::format("{} must be a list of bytes", field));
  std::string out;
  for (const auto& b : *it) {
    if (!b.is_number_integer()) throw EventError("data byte must be an integer");
    // Checked at 64 bits before the narrowing below, so an oversized number cannot wrap into a
    // valid byte.
    _check_range("data byte", b.get<std::int64_t>(), 0, hi);
    out += static_cast<char>(b.get<int>());
  }
  return out;
}

// Serves both as the list of keys that event_from_json accepts and as the map to the data bytes.
// For channel kinds other than pitchwheel the order matters: index 0 is the channel, index 1 goes
// to data1 and index 2 to data2.
std::vector<std::string_view> _fields_of(EventKind kind) {
  switch (kind) {
    case EventKind::note_off:
    case EventKind::note_on:
      return {"channel", "note", "velocity"};
    case EventKind::polytouch:
      return {"channel", "note", "value"};
    case EventKind::control_change:
      return {"channel", "control", "value"};
    case EventKind::program_change:
      return {"channel", "program"};
    case EventKind::aftertouch:
      return {"channel", "value"};
    case EventKind::pitchwheel:
      return {"channel", "pitch"};
    case EventKind::sysex:
      return {"data"};
    case EventKind::quarter_frame:
      return {"frame_type", "frame_value"};
    case EventKind::songpos:
      return {"pos"};
    case EventKind::song_select:
      return {"song"};
    case EventKind::sequence_number:
      return {"number"};
    case EventKind::text:
    case EventKind::copyright:
    case EventKind::lyrics:
    case EventKind::marker:
    case EventKind::cue_marker:
      return {"text"};
    case EventKind::track_name:
    case EventKind::instrument_name:
    case EventKind::device_name:
      return {"name"};
    case EventKind::channel_prefix:
      return {"channel"};
    case EventKind::midi_port:
      return {"port"};
    case EventKind::set_tempo:
      return {"tempo"};
    case EventKind::smpte_offset:
      return {"frame_rate", "hours", "minutes", "seconds", "frames", "sub_frames"};
    case EventKind::time_signature:
      return {"numerator", "denominator", "clocks_per_click", "notated_32nd_notes_per_beat"};
    case EventKind::key_signature:
      return {"key"};
    case EventKind::sequencer_specific:
      return {"data"};
    case EventKind::unknown_meta:
      return {"type_byte", "data"};
    // Kinds without fields, such as clock and end_of_track, accept just "type" and "time".
    default:
      return {};
  }
}

}  // namespace

std::string_view kind_name(EventKind kind) {
  return _info(kind).name;
}
// Holds because the meta kinds are declared last, from sequence_number to unknown_meta.
bool is_meta_kind(EventKind kind) {
  return kind >= EventKind::sequence_number;
}
// Holds because the channel kinds are declared first and end with pitchwheel.
bool is_channel_kind(EventKind kind) {
  return kind <= EventKind::pitchwheel;
}

// Does not check its arguments; an out-of-range channel, note or velocity is refused when the
// event is written.
Event Event::note_on(std::int32_t time, int channel, int note, int velocity) {
  Event ev;
  ev.time = time;
  ev.kind = EventKind::note_on;
  // Matches what the reader stores for channel messages, so a built event can equal a read one
  // under the member-wise comparison.
  ev.meta_type = 0;
  ev.channel = channel;
  ev.data1 = note;
  ev.data2 = velocity;
  return ev;
}

Event Event::note_off(std::int32_t time, int channel, int note, int velocity) {
  Event ev = note_on(time, channel, note, velocity);
  ev.kind = EventKind::note_off;
  return ev;
}

Event Event::meta(std::int32_t time, std::uint8_t type, std::string data) {
  Event ev;
  ev.time = time;
  // Must come before the move of `data`, since the kind depends on its length.
  ev.kind = _meta_kind(type, data.size());
  ev.meta_type = type;
  ev.bytes = std::move(data);
  return ev;
}

Event Event::set_tempo(std::int32_t time, std::int64_t tempo) {
  _check_range("tempo", tempo, 0, 0xFFFFFF);
  // Big-endian in three bytes, which the range check guarantees is enough: 500000 is 0x07A120 and
  // gives 07 A1 20.
  std::string data{static_cast<char>(tempo >> 16), static_cast<char>((tempo >> 8) & 0xFF),
                   static_cast<char>(tempo & 0xFF)};
  return meta(time, 0x51, std::move(data));
}

Event Event::track_name(std::int32_t time, std::string_view latin1_name) {
  return meta(time, 0x03, std::string(latin1_name));
}

Event Event::time_signature(std::int32_t time, int numerator, int denominator, int clocks_per_click,
                            int notated_32nd_notes_per_beat) {
  _check_range("numerator", numerator, 0, 255);
  // A power of two has a single bit set, so removing it leaves 0. For 6, 6 & 5 is 4 and the value
  // is refused.
  if (denominator < 1 || (denominator & (denominator - 1)) != 0)
    throw EventError("denominator must be a power of 2");
  int log2 = 0;
  // Finds the exponent that the file stores: 6/8 with the default arguments becomes the bytes 6,
  // 3, 24, 8.
  while ((1 << log2) < denominator)
    ++log2;
  _check_range("clocks_per_click", clocks_per_click, 0, 255);
  _check_range("notated_32nd_notes_per_beat", notated_32nd_notes_per_beat, 0, 255);
  std::string data{static_cast<char>(numerator), static_cast<char>(log2), static_cast<char>(clocks_per_click),
                   static_cast<char>(notated_32nd_notes_per_beat)};
  return meta(time, 0x58, std::move(data));
}

Event Event::end_of_track(std::int32_t time) {
  return meta(time, 0x2F, {});
}

// Gives 0 when fewer than three bytes are present. Zero is also a legal stored tempo, so a caller
// that divides by the result has to allow for it.
std::int64_t Event::tempo() const {
  if (bytes.size() < 3) return 0;
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  return (std::int64_t{b[0]} << 16) | (std::int64_t{b[1]} << 8) | b[2];
}

std::string Track::name() const {
  // The first track_name event decides, even when its text is empty. The bytes are not converted
  // to UTF-8.
  for (const auto& ev : events)
    if (ev.kind == EventKind::track_name) return ev.bytes;
  return {};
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
  }
  // Reached for a value without a case above.
  return "unknown";
}

// Turns failures into a result: the format errors come from _Reader, and an exception such as a
// failed allocation becomes io_error with its text, so nothing escapes the noexcept boundary.
ReadResult read_midi_bytes(std::string_view bytes) noexcept {
  try {
    if (bytes.size() > MAX_MIDI_FILE_BYTES) {
      ReadResult r;
      r.error = ReadError::file_too_large;
      r.message = "file is larger than the reader accepts";
      return r;
    }
    return _Reader(bytes).run();
  } catch (const std::exception& exc) {
    ReadResult r;
    r.error = ReadError::io_error;
    r.message = exc.what();
    return r;
  }
}

// Throws std::runtime_error when the file cannot be measured or opened or is too large. The size
// is tested before the buffer is allocated.
std::string read_file_bytes(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) throw std::runtime_error(fmt::format("cannot read {}: {}", path.string(), ec.message()));
  if (size > MAX_MIDI_FILE_BYTES) throw std::runtime_error(fmt::format("{} is too large", path.string()));
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(fmt::format("cannot open {}", path.string()));
  std::string bytes(size, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(size));
  // Trims the buffer to what was really read, in case the file became shorter after its size was
  // taken.
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

ReadResult read_midi_file(const std::filesystem::path& path) noexcept {
  try {
    // read_file_bytes throws on an oversized file, so that case is reported as io_error here. The
    // file_too_large code comes from passing such bytes to read_midi_bytes directly.
    return read_midi_bytes(read_file_bytes(path));
  } catch (const std::exception& exc) {
    ReadResult r;
    r.error = ReadError::io_error;
    r.message = exc.what();
    return r;
  }
}

// Checks the header fields, then writes each track into a body buffer first, because the chunk
// length precedes the data. An EventError leaves the caller with no partial output.
std::string write_midi_bytes(const MidiFile& file) {
  if (file.type < 0 || file.type > 2) throw EventError(fmt::format("invalid MIDI file type {}", file.type));
  if (file.type == 0 && file.tracks.size() > 1) throw EventError("type 0 file must have exactly 1 track");
  // The header stores the track count in 16 bits.
  if (file.tracks.size() > 0xFFFF) throw EventError("too many tracks");
  // The upper bound keeps the top bit clear, so the division is written as ticks per beat.
  _check_range("ticks_per_beat", file.ticks_per_beat, 1, 0x7FFF);
  std::string out = "MThd";
  _put_u32(out, 6);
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
      // Repeated here because a dropped end_of_track never reaches _write_event, and its negative
      // time would reduce the carried sum.
      if (ev.time < 0) throw EventError("negative delta-time is not allowed");
      if (ev.kind == EventKind::end_of_track) {
        // The dropped event's delta moves to the next written event, so later events keep their
        // absolute time: an inner end_of_track at 10 followed by a note at 5 gives a note at 15.
        carried += ev.time;
        continue;
      }
      if (carried == 0) {
        _write_event(body, ev);
      } else {
        Event shifted = ev;
        // The sum is capped one above the largest delta the writer accepts. An excessive sum
        // therefore still fits int32_t and is refused by _write_event instead of wrapping.
        shifted.time = static_cast<std::int32_t>(std::min<std::int64_t>(carried + ev.time, 0x10000000));
        _write_event(body, shifted);
        carried = 0;
      }
    }
    // Each track ends with exactly one end_of_track. It takes over the delta of those dropped at
    // the end, so a closing event at 96 is written at 96, and an empty track gets one at 0.
    _write_event(body,
                 Event::end_of_track(static_cast<std::int32_t>(std::min<std::int64_t>(carried, 0x10000000))));
    out += "MTrk";
    _put_u32(out, static_cast<std::uint32_t>(body.size()));
    out += body;
  }
  return out;
}

void save_midi_file(const MidiFile& file, const std::filesystem::path& path) {
  // Encoding comes first, so a file that the writer refuses leaves the disk untouched.
  const std::string bytes = write_midi_bytes(file);
  auto temp = path;
  // The temporary file sits beside the target, which keeps the rename within one directory:
  // "song.mid" goes through "song.mid.partial".
  temp += ".partial";
  {
    // The enclosing block closes the stream before the rename, so buffered data is written out by
    // then.
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error(fmt::format("cannot write {}", path.string()));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error(fmt::format("cannot write {}", path.string()));
  }
  std::error_code ec;
  std::filesystem::rename(temp, path, ec);
  if (ec) {
    // The outcome of the removal is ignored; the exception below reports the failed save.
    std::filesystem::remove(temp, ec);
    throw std::runtime_error(fmt::format("cannot write {}", path.string()));
  }
}

// Decodes fixed offsets of `bytes` without checking the length. It relies on the kind having been
// chosen by _meta_kind, as the reader and Event::meta do; an event whose kind was set by hand must
// hold enough data.
core::Json event_to_json(const Event& ev) {
  core::Json j = core::Json::object();
  j["type"] = std::string(kind_name(ev.kind));
  j["time"] = ev.time;
  const auto* b = reinterpret_cast<const unsigned char*>(ev.bytes.data());
  if (is_channel_kind(ev.kind) && ev.kind != EventKind::pitchwheel) {
    // channel, then the kind's one or two data fields.
    const auto fields = _fields_of(ev.kind);
    j["channel"] = ev.channel;
    j[std::string(fields[1])] = ev.data1;
    if (fields.size() == 3) j[std::string(fields[2])] = ev.data2;
  }
  switch (ev.kind) {
    case EventKind::pitchwheel:
      j["channel"] = ev.channel;
      j["pitch"] = ev.pitch();
      break;
    case EventKind::sysex:
      j["data"] = _byte_list(ev.bytes);
      break;
    case EventKind::quarter_frame:
      // The high bits carry the type and the low four the value: 0x35 gives type 3 and value 5.
      j["frame_type"] = ev.data1 >> 4;
      j["frame_value"] = ev.data1 & 0x0F;
      break;
    case EventKind::songpos:
      // The low seven bits come first: data1 16 and data2 2 give 16 + 256 = 272.
      j["pos"] = ev.data1 | (ev.data2 << 7);
      break;
    case EventKind::song_select:
      j["song"] = ev.data1;
      break;
    case EventKind::sequence_number:
      // An empty sequence number is shown as 0.
      j["number"] = ev.bytes.size() == 2 ? (b[0] << 8) | b[1] : 0;
      break;
    case EventKind::text:
    case EventKind::copyright:
    case EventKind::lyrics:
    case EventKind::marker:
    case EventKind::cue_marker:
      j["text"] = latin1_to_utf8(ev.bytes);
      break;
    case EventKind::track_name:
    case EventKind::instrument_name:
    case EventKind::device_name:
      j["name"] = latin1_to_utf8(ev.bytes);
      break;
    case EventKind::channel_prefix:
      j["channel"] = b[0];
      break;
    case EventKind::midi_port:
      j["port"] = b[0];
      break;
    case EventKind::set_tempo:
      j["tempo"] = ev.tempo();
      break;
    case EventKind::smpte_offset:
      // Bits 5 and 6 select the rate and the low five hold the hour: 0x61 gives code 3, rate 30,
      // and hour 1.
      j["frame_rate"] = SMPTE_RATES[(b[0] >> 5) & 3];
      j["hours"] = b[0] & 0x1F;
      j["minutes"] = b[1];
      j["seconds"] = b[2];
      j["frames"] = b[3];
      j["sub_frames"] = b[4];
      break;
    case EventKind::time_signature:
      j["numerator"] = b[0];
      // The byte is an exponent, so 3 becomes 8. Exponents from 31 upwards are shown as 0 instead
      // of being shifted out of range.
      j["denominator"] = b[1] < 31 ? (std::int64_t{1} << b[1]) : 0;
      j["clocks_per_click"] = b[2];
      j["notated_32nd_notes_per_beat"] = b[3];
      break;
    case EventKind::key_signature: {
      // Flats are stored as negative numbers: 0xFD is -3, which selects index 4, "Eb" or "Cm".
      const int sf = static_cast<signed char>(b[0]);
      if (sf >= -7 && sf <= 7)
        j["key"] = std::string(b[1] == 1 ? MINOR_KEYS[sf + 7] : MAJOR_KEYS[sf + 7]);
      else
        j["key"] = nullptr;
      break;
    }
    case EventKind::sequencer_specific:
      j["data"] = _byte_list(ev.bytes);
      break;
    case EventKind::unknown_meta:
      // The type byte is included because the kind name alone does not tell which type it was.
      j["type_byte"] = ev.meta_type;
      j["data"] = _byte_list(ev.bytes);
      break;
    default:
      break;
  }
  if (is_meta_kind(ev.kind)) j["is_meta"] = true;
  return j;
}

// Checks the type, then the keys, then the values. Absent fields take defaults, so a message
// holding just a type is enough to build an event.
Event event_from_json(const core::Json& message) {
  if (!message.is_object()) throw EventError("message must be an object");
  const auto type_it = message.find("type");
  if (type_it == message.end() || !type_it->is_string()) throw EventError("message has no type");
  const std::string type = type_it->get<std::string>();
  const KindInfo* info = nullptr;
  for (const auto& k : KINDS)
    if (k.name == type) info = &k;
  if (info == nullptr) throw EventError(fmt::format("Unknown message type {}", core::py_repr(type)));
  const EventKind kind = info->kind;
  const auto fields = _fields_of(kind);
  // Refusing unknown keys means that a misspelt field raises an error and is not silently replaced
  // by its default.
  for (const auto& [key, value] : message.items()) {
    if (key == "type" || key == "time") continue;
    bool known = false;
    for (auto f : fields)
      known = known || f == key;
    if (!known) throw EventError(fmt::format("{} message has no attribute {}", type, core::py_repr(key)));
  }
  // The lower bound admits negative numbers so that the next check can report them with the same
  // message as the writer.
  const std::int64_t time =
      _int_field(message, "time", std::numeric_limits<std::int32_t>::min(), 0x0FFFFFFF, 0);
  if (time < 0) throw EventError("negative delta-time is not allowed");
  Event ev;
  ev.time = static_cast<std::int32_t>(time);
  ev.kind = kind;
  ev.meta_type = 0;
  const auto field = [&](std::string_view name, std::int64_t lo, std::int64_t hi, std::int64_t fallback) {
    // Narrowing is harmless because the bounds passed below all fit in 32 bits.
    return static_cast<std::int32_t>(_int_field(message, name, lo, hi, fallback));
  };
  if (is_channel_kind(kind) && kind != EventKind::pitchwheel) {
    ev.channel = field("channel", 0, 15, 0);
    ev.data1 = field(fields[1], 0, 127, 0);
    const bool note = kind == EventKind::note_on || kind == EventKind::note_off;
    // A missing velocity becomes 64 for both note kinds; other second data bytes default to 0.
    if (fields.size() == 3) ev.data2 = field(fields[2], 0, 127, note ? 64 : 0);
    return ev;
  }
  switch (kind) {
    case EventKind::pitchwheel: {
      ev.channel = field("channel", 0, 15, 0);
      // Undoes Event::pitch: pitch 0 becomes 8192, which splits into data1 0 and data2 64.
      const int raw = field("pitch", -8192, 8191, 0) + 8192;
      ev.data1 = raw & 0x7F;
      ev.data2 = raw >> 7;
      return ev;
    }
    case EventKind::sysex:
      ev.bytes = _data_field(message, "data", 127);
      return ev;
    case EventKind::quarter_frame:
      ev.data1 = (field("frame_type", 0, 7, 0) << 4) | field("frame_value", 0, 15, 0);
      return ev;
    case EventKind::songpos: {
      const int pos = field("pos", 0, 16383, 0);
      ev.data1 = pos & 0x7F;
      ev.data2 = pos >> 7;
      return ev;
    }
    case EventKind::song_select:
      ev.data1 = field("song", 0, 127, 0);
      return ev;
    case EventKind::tune_request:
    case EventKind::clock:
    case EventKind::start:
    case EventKind::continue_:
    case EventKind::stop:
    case EventKind::active_sensing:
      return ev;
    default:
      break;
  }
  // Meta events.
  std::string data;
  // unknown_meta has no type in the table, so 0 holds the place until "type_byte" is read.
  std::uint8_t meta_type = info->meta_type >= 0 ? static_cast<std::uint8_t>(info->meta_type) : 0;
  switch (kind) {
    case EventKind::sequence_number: {
      const int n = field("number", 0, 0xFFFF, 0);
      data = {static_cast<char>(n >> 8), static_cast<char>(n & 0xFF)};
      break;
    }
    case EventKind::text:
    case EventKind::copyright:
    case EventKind::lyrics:
    case EventKind::marker:
    case EventKind::cue_marker:
      data = _text_field(message, "text");
      break;
    case EventKind::track_name:
    case EventKind::instrument_name:
    case EventKind::device_name:
      data = _text_field(message, "name");
      break;
    case EventKind::channel_prefix:
      // The range is a whole byte, not the 0 to 15 of a channel message.
      data = std::string(1, static_cast<char>(field("channel", 0, 255, 0)));
      break;
    case EventKind::midi_port:
      data = std::string(1, static_cast<char>(field("port", 0, 255, 0)));
      break;
    case EventKind::end_of_track:
      break;
    case EventKind::set_tempo: {
      // The default of 500000 microseconds per quarter note is 120 beats per minute.
      Event tempo = Event::set_tempo(ev.time, field("tempo", 0, 0xFFFFFF, 500000));
      return tempo;
    }
    case EventKind::smpte_offset: {
      int rate_code = -1;
      const auto it = message.find("frame_rate");
      // A missing rate means 24. A value that is not a number becomes -1, which matches no rate
      // and is refused below.
      const double rate = (it == message.end()) ? 24.0 : (it->is_number() ? it->get<double>() : -1.0);
      for (std::size_t i = 0; i < SMPTE_RATES.size(); ++i)
        if (rate == SMPTE_RATES[i]) rate_code = static_cast<int>(i);
      if (rate_code < 0) throw EventError("frame_rate must be one of 24, 25, 29.97, 30");
      // Hours reach 23 at most and stay within the low five bits, clear of the rate code: rate 25
      // at hour 1 gives 0x21.
      data = {static_cast<char>((rate_code << 5) | field("hours", 0, 23, 0)),
              static_cast<char>(field("minutes", 0, 59, 0)), static_cast<char>(field("seconds", 0, 59, 0)),
              static_cast<char>(field("frames", 0, 255, 0)),
              static_cast<char>(field("sub_frames", 0, 99, 0))};
      break;
    }
    case EventKind::time_signature:
      // The bound of 2 to the power 30 is the largest power of two an int32_t can hold.
      // Event::time_signature then refuses values that are not powers of two.
      return Event::time_signature(
          ev.time, field("numerator", 0, 255, 4), field("denominator", 1, std::int64_t{1} << 30, 4),
          field("clocks_per_click", 0, 255, 24), field("notated_32nd_notes_per_beat", 0, 255, 8));
    case EventKind::key_signature: {
      const auto it = message.find("key");
      // A missing key counts as "C", and so does a null or another value that is not a string.
      const std::string key = (it != message.end() && it->is_string()) ? it->get<std::string>() : "C";
      int found = -1;
      bool minor = false;
      for (int i = 0; i < 15; ++i) {
        if (MAJOR_KEYS[i] == key) found = i;
        if (MINOR_KEYS[i] == key) found = i, minor = true;
      }
      if (found < 0) throw EventError(fmt::format("invalid key {}", core::py_repr(key)));
      // The index minus 7 is the count of sharps, negative for flats: "F#m" at index 10 gives 3
      // and the minor flag 1.
      data = {static_cast<char>(found - 7), static_cast<char>(minor ? 1 : 0)};
      break;
    }
    case EventKind::sequencer_specific:
      data = _data_field(message, "data", 255);
      break;
    case EventKind::unknown_meta:
      meta_type = static_cast<std::uint8_t>(field("type_byte", 0, 255, 0));
      data = _data_field(message, "data", 255);
      break;
    default:
      break;
  }
  // The kind is derived again from type and length, so an "unknown_meta" message with type_byte 1
  // comes back as a text event.
  Event out = Event::meta(ev.time, meta_type, std::move(data));
  return out;
}

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // Latin-1 values equal their code points, so two bytes always suffice: 0xE9 becomes C3 A9.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// The conversion is all or nothing. One character above U+00FF, or a malformed sequence, returns
// the input unchanged, so the result never mixes the two encodings.
std::string utf8_to_latin1(std::string_view text) {
  // Only when every character fits in one byte; otherwise the UTF-8 bytes stay.
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if ((c == 0xC2 || c == 0xC3) && i + 1 < text.size() &&
               (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) {
      // The lead bytes C2 and C3 cover U+0080 to U+00FF: C3 A9 gives (3 << 6) | 0x29 = 0xE9.
      out += static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3F));
      ++i;
    } else {
      return std::string(text);
    }
  }
  return out;
}

}  // namespace midi
