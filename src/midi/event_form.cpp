/*
 * Converts MIDI events to and from a JSON object form, in which each message has a type name, a
 * time and the fields of its kind. Going out, event_to_json unpacks the packed data bytes or the
 * meta payload into readable values. Coming in, event_from_json finds the kind by name, rejects
 * attributes the kind does not have, then range-checks and packs the values, with a default for an
 * absent field. Both directions rely on fields_of for the field names of a kind and on the same
 * key and frame rate tables, so a change to one of these affects reading and writing alike. Bad
 * input is reported by throwing EventError.
 */
#include "midi/event_form.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <limits>

#include "midi/event_tables.hpp"
#include "midi/text_encoding.hpp"

namespace midi {
namespace {

using detail::check_range;

// Ordered by number of sharps or flats, so the index is the signed count plus 7: "Cb" (-7) is at
// 0, "C" (0) at 7 and "C#" (+7) at 14. Reordering would change the bytes written.
constexpr std::array<std::string_view, 15> MAJOR_KEYS{"Cb", "Gb", "Db", "Ab", "Eb", "Bb", "F", "C",
                                                      "G",  "D",  "A",  "E",  "B",  "F#", "C#"};
// Parallel to MAJOR_KEYS: the same index has the same signature, so "Am" is also at 7. No spelling
// occurs in both tables, which lets a key name alone decide the mode.
constexpr std::array<std::string_view, 15> MINOR_KEYS{"Abm", "Ebm", "Bbm", "Fm",  "Cm",  "Gm",  "Dm", "Am",
                                                      "Em",  "Bm",  "F#m", "C#m", "G#m", "D#m", "A#m"};
// The index is the two-bit rate code stored above the hours in the first SMPTE byte, so 29.97 is
// code 2.
constexpr std::array<double, 4> SMPTE_RATES{24, 25, 29.97, 30};

// The loop variable is unsigned so that bytes from 0x80 up come out as 128 to 255; a plain char
// could turn 0xFF into -1.
core::Json byte_list(std::string_view bytes) {
  core::Json list = core::Json::array();
  for (unsigned char c : bytes)
    list.push_back(static_cast<int>(c));
  return list;
}

// Returns `fallback` unchecked when the field is absent. A float counts as an integer when it has
// no fraction, so 3.0 is read as 3 while 3.5 throws. The 9e15 limit stays below 2^53, where
// doubles still hold every integer exactly and the cast cannot overflow.
std::int64_t int_field(const core::Json& message, std::string_view field, std::int64_t lo, std::int64_t hi,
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
  check_range(field, value, lo, hi);
  return value;
}

// An absent field gives an empty string, while a present one of another type throws. The payload
// is kept in Latin-1, one byte per character, the encoding event_to_json converts back from.
std::string text_field(const core::Json& message, std::string_view field) {
  const auto it = message.find(std::string(field));
  if (it == message.end()) return {};
  if (!it->is_string()) throw EventError(fmt::format("{} must be a string", field));
  return utf8_to_latin1(it->get<std::string>());
}

// `hi` is 127 for sysex, whose data bytes must leave the top bit clear, and 255 for meta payloads.
// Stricter than int_field: an element written as 1.0 is refused. An absent field gives an empty
// payload.
std::string data_field(const core::Json& message, std::string_view field, int hi) {
  const auto it = message.find(std::string(field));
  if (it == message.end()) return {};
  if (!it->is_array()) throw EventError(fmt::format("{} must be a list of bytes", field));
  std::string out;
  for (const auto& b : *it) {
    if (!b.is_number_integer()) throw EventError("data byte must be an integer");
    check_range("data byte", b.get<std::int64_t>(), 0, hi);
    out += static_cast<char>(b.get<int>());
  }
  return out;
}

// The order matters for channel kinds: both converters take entry 1 as the name for data1 and
// entry 2, if there is one, as the name for data2. Kinds without fields, such as clock, get an
// empty list, so a message of that kind may carry only type and time.
std::vector<std::string_view> fields_of(EventKind kind) {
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
    default:
      return {};
  }
}

}  // namespace

core::Json event_to_json(const Event& ev) {
  core::Json j = core::Json::object();
  j["type"] = std::string(kind_name(ev.kind));
  j["time"] = ev.time;
  // An unsigned view of the payload, so the shifts and sums below do not see negative bytes. It
  // points into `ev.bytes` and is valid only as long as that is.
  const auto* b = reinterpret_cast<const unsigned char*>(ev.bytes.data());
  // Pitchwheel is left out because its two data bytes form one value rather than two fields; the
  // switch below handles it.
  if (is_channel_kind(ev.kind) && ev.kind != EventKind::pitchwheel) {
    // channel, then the kind's one or two data fields.
    const auto fields = fields_of(ev.kind);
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
      j["data"] = byte_list(ev.bytes);
      break;
    case EventKind::quarter_frame:
      // One data byte holds both: the type in the bits above the low four, the value in the low
      // four. 0x35 gives type 3 and value 5.
      j["frame_type"] = ev.data1 >> 4;
      j["frame_value"] = ev.data1 & 0x0F;
      break;
    case EventKind::songpos:
      // Two 7-bit halves, low one first: data1 44 and data2 2 give 44 + 256 = 300.
      j["pos"] = ev.data1 | (ev.data2 << 7);
      break;
    case EventKind::song_select:
      j["song"] = ev.data1;
      break;
    case EventKind::sequence_number:
      // A payload that is not exactly two bytes is reported as 0; otherwise the high byte comes
      // first.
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
      j["frame_rate"] = SMPTE_RATES[(b[0] >> 5) & 3];
      j["hours"] = b[0] & 0x1F;
      j["minutes"] = b[1];
      j["seconds"] = b[2];
      j["frames"] = b[3];
      j["sub_frames"] = b[4];
      break;
    case EventKind::time_signature:
      j["numerator"] = b[0];
      // The file stores the denominator as a power of two, so 3 means 8. Exponents of 31 and up
      // are reported as 0, which keeps the shift in range.
      j["denominator"] = b[1] < 31 ? (std::int64_t{1} << b[1]) : 0;
      j["clocks_per_click"] = b[2];
      j["notated_32nd_notes_per_beat"] = b[3];
      break;
    case EventKind::key_signature: {
      // The count of sharps or flats is a signed byte: 0xFD is -3, which gives index 4, "Eb" or
      // "Cm". A count outside -7 to 7 has no table entry and becomes null.
      const int sf = static_cast<signed char>(b[0]);
      if (sf >= -7 && sf <= 7)
        j["key"] = std::string(b[1] == 1 ? MINOR_KEYS[sf + 7] : MAJOR_KEYS[sf + 7]);
      else
        j["key"] = nullptr;
      break;
    }
    case EventKind::sequencer_specific:
      j["data"] = byte_list(ev.bytes);
      break;
    case EventKind::unknown_meta:
      j["type_byte"] = ev.meta_type;
      j["data"] = byte_list(ev.bytes);
      break;
    default:
      break;
  }
  if (is_meta_kind(ev.kind)) j["is_meta"] = true;
  return j;
}

Event event_from_json(const core::Json& message) {
  if (!message.is_object()) throw EventError("message must be an object");
  const auto type_it = message.find("type");
  if (type_it == message.end() || !type_it->is_string()) throw EventError("message has no type");
  const std::string type = type_it->get<std::string>();
  const detail::KindInfo* info = nullptr;
  for (const auto& k : detail::KINDS)
    if (k.name == type) info = &k;
  if (info == nullptr) throw EventError(fmt::format("Unknown message type {}", core::text_literal(type)));
  const EventKind kind = info->kind;
  const auto fields = fields_of(kind);
  // Done before any value is read, so a misspelt attribute is an error instead of silently leaving
  // the real field at its default.
  for (const auto& [key, value] : message.items()) {
    if (key == "type" || key == "time") continue;
    bool known = false;
    for (auto f : fields)
      known = known || f == key;
    if (!known)
      throw EventError(fmt::format("{} message has no attribute {}", type, core::text_literal(key)));
  }
  // The lower bound lets negative times through so that they get the clearer message on the next
  // line. The upper bound is the largest value a four-byte MIDI variable-length quantity can hold.
  const std::int64_t time =
      int_field(message, "time", std::numeric_limits<std::int32_t>::min(), 0x0FFFFFFF, 0);
  if (time < 0) throw EventError("negative delta-time is not allowed");
  Event ev;
  ev.time = static_cast<std::int32_t>(time);
  ev.kind = kind;
  ev.meta_type = 0;
  // Narrowing to 32 bits loses nothing because every range passed below fits; the largest bound is
  // 2^30.
  const auto field = [&](std::string_view name, std::int64_t lo, std::int64_t hi, std::int64_t fallback) {
    return static_cast<std::int32_t>(int_field(message, name, lo, hi, fallback));
  };
  if (is_channel_kind(kind) && kind != EventKind::pitchwheel) {
    ev.channel = field("channel", 0, 15, 0);
    ev.data1 = field(fields[1], 0, 127, 0);
    // A note without a velocity gets 64, while the other kinds default to 0.
    const bool note = kind == EventKind::note_on || kind == EventKind::note_off;
    if (fields.size() == 3) ev.data2 = field(fields[2], 0, 127, note ? 64 : 0);
    return ev;
  }
  switch (kind) {
    case EventKind::pitchwheel: {
      ev.channel = field("channel", 0, 15, 0);
      // Shifts the signed bend to 0..16383 before splitting it into 7-bit halves: pitch 0 becomes
      // 8192, stored as data1 0 and data2 64.
      const int raw = field("pitch", -8192, 8191, 0) + 8192;
      ev.data1 = raw & 0x7F;
      ev.data2 = raw >> 7;
      return ev;
    }
    case EventKind::sysex:
      ev.bytes = data_field(message, "data", 127);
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
  // Kinds with no type byte of their own in the table start at 0; unknown_meta replaces it with
  // the message's type_byte.
  std::uint8_t meta_type = info->meta_type >= 0 ? static_cast<std::uint8_t>(info->meta_type) : 0;
  switch (kind) {
    case EventKind::sequence_number: {
      const int n = field("number", 0, 0xFFFF, 0);
      // Built from a list of chars, so zero bytes are kept: 5 becomes the bytes 0 and 5.
      data = {static_cast<char>(n >> 8), static_cast<char>(n & 0xFF)};
      break;
    }
    case EventKind::text:
    case EventKind::copyright:
    case EventKind::lyrics:
    case EventKind::marker:
    case EventKind::cue_marker:
      data = text_field(message, "text");
      break;
    case EventKind::track_name:
    case EventKind::instrument_name:
    case EventKind::device_name:
      data = text_field(message, "name");
      break;
    case EventKind::channel_prefix:
      data = std::string(1, static_cast<char>(field("channel", 0, 255, 0)));
      break;
    case EventKind::midi_port:
      data = std::string(1, static_cast<char>(field("port", 0, 255, 0)));
      break;
    case EventKind::end_of_track:
      break;
    case EventKind::set_tempo: {
      Event tempo = Event::set_tempo(ev.time, field("tempo", 0, 0xFFFFFF, 500000));
      return tempo;
    }
    case EventKind::smpte_offset: {
      int rate_code = -1;
      const auto it = message.find("frame_rate");
      // An absent rate means 24. A value that is not a number becomes -1, which matches no table
      // entry and so reaches the error below.
      const double rate = (it == message.end()) ? 24.0 : (it->is_number() ? it->get<double>() : -1.0);
      for (std::size_t i = 0; i < SMPTE_RATES.size(); ++i)
        if (rate == SMPTE_RATES[i]) rate_code = static_cast<int>(i);
      if (rate_code < 0) throw EventError("frame_rate must be one of 24, 25, 29.97, 30");
      // The hours stop at 23 and so fit in the five bits under the rate code: 25 frames per second
      // at hour 10 gives 32 + 10 = 42.
      data = {static_cast<char>((rate_code << 5) | field("hours", 0, 23, 0)),
              static_cast<char>(field("minutes", 0, 59, 0)), static_cast<char>(field("seconds", 0, 59, 0)),
              static_cast<char>(field("frames", 0, 255, 0)),
              static_cast<char>(field("sub_frames", 0, 99, 0))};
      break;
    }
    case EventKind::time_signature:
      return Event::time_signature(
          ev.time, field("numerator", 0, 255, 4), field("denominator", 1, std::int64_t{1} << 30, 4),
          field("clocks_per_click", 0, 255, 24), field("notated_32nd_notes_per_beat", 0, 255, 8));
    case EventKind::key_signature: {
      const auto it = message.find("key");
      const std::string key = (it != message.end() && it->is_string()) ? it->get<std::string>() : "C";
      int found = -1;
      bool minor = false;
      for (int i = 0; i < 15; ++i) {
        if (MAJOR_KEYS[i] == key) found = i;
        // The index is shared by both modes, so "Eb" and "Cm" both give 4, stored as -3; only the
        // second byte tells them apart.
        if (MINOR_KEYS[i] == key) found = i, minor = true;
      }
      if (found < 0) throw EventError(fmt::format("invalid key {}", core::text_literal(key)));
      data = {static_cast<char>(found - 7), static_cast<char>(minor ? 1 : 0)};
      break;
    }
    case EventKind::sequencer_specific:
      data = data_field(message, "data", 255);
      break;
    case EventKind::unknown_meta:
      meta_type = static_cast<std::uint8_t>(field("type_byte", 0, 255, 0));
      data = data_field(message, "data", 255);
      break;
    default:
      break;
  }
  // Of `ev` only the time is carried over here; the event is built from the type byte and the
  // payload.
  Event out = Event::meta(ev.time, meta_type, std::move(data));
  return out;
}

}  // namespace midi
