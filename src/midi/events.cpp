/*
 * Builds events and answers questions about them on top of the shared kind table. The meta
 * builders encode their arguments as raw data bytes and hand them to Event::meta, where
 * detail::meta_kind chooses the kind from the type byte and the data length. The kind tests
 * compare enum positions, and kind_name indexes KINDS by position, so a new kind has to go into
 * its own group of EventKind and into the same place in the table. No state is kept between calls.
 */
#include "midi/events.hpp"

#include <fmt/format.h>

#include "midi/event_tables.hpp"

namespace midi {
namespace detail {
namespace {

// Smallest data length a meta event of each known type needs to be decoded.
std::optional<std::size_t> meta_min_length(EventKind kind) {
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
    default:
      return std::nullopt;
  }
}

constexpr SystemKind SYSTEM_KINDS[] = {
    {0xF1, EventKind::quarter_frame, 1}, {0xF2, EventKind::songpos, 2}, {0xF3, EventKind::song_select, 1},
    {0xF6, EventKind::tune_request, 0},  {0xF8, EventKind::clock, 0},   {0xFA, EventKind::start, 0},
    {0xFB, EventKind::continue_, 0},     {0xFC, EventKind::stop, 0},    {0xFE, EventKind::active_sensing, 0},
};

}  // namespace

// Data that is too short turns the event into unknown_meta, so later decoding by fixed offsets
// stays within the bytes: type 0x51 with 2 bytes gives unknown_meta, with 3 it gives set_tempo.
EventKind meta_kind(std::uint8_t type, std::size_t length) {
  for (const auto& entry : KINDS) {
    if (entry.meta_type == type) {
      const auto need = meta_min_length(entry.kind);
      if (need && length < *need) return EventKind::unknown_meta;
      // A sequence number may be empty or exactly two bytes long, which a single minimum length
      // cannot express.
      if (entry.kind == EventKind::sequence_number && length != 0 && length != 2)
        return EventKind::unknown_meta;
      return entry.kind;
    }
  }
  return EventKind::unknown_meta;
}

const SystemKind* system_kind_of_status(int status) {
  for (const auto& k : SYSTEM_KINDS)
    if (k.status == status) return &k;
  return nullptr;
}

const SystemKind* system_kind_of(EventKind kind) {
  for (const auto& k : SYSTEM_KINDS)
    if (k.kind == kind) return &k;
  return nullptr;
}

void check_range(std::string_view field, std::int64_t value, std::int64_t lo, std::int64_t hi) {
  if (value < lo || value > hi) throw EventError(fmt::format("{} must be in range {}..{}", field, lo, hi));
}

}  // namespace detail

std::string_view kind_name(EventKind kind) {
  return detail::info(kind).name;
}
bool is_meta_kind(EventKind kind) {
  return kind >= EventKind::sequence_number;
}
bool is_channel_kind(EventKind kind) {
  return kind <= EventKind::pitchwheel;
}

Event Event::note_on(std::int32_t time, int channel, int note, int velocity) {
  Event ev;
  ev.time = time;
  ev.kind = EventKind::note_on;
  // Replaces the default 0x2F, which would otherwise take part in the member-wise comparison of
  // events.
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
  // The length has to be read before the move below takes the contents of `data`.
  ev.kind = detail::meta_kind(type, data.size());
  ev.meta_type = type;
  ev.bytes = std::move(data);
  return ev;
}

Event Event::set_tempo(std::int32_t time, std::int64_t tempo) {
  detail::check_range("tempo", tempo, 0, 0xFFFFFF);
  // Three bytes, highest first: 500000 is 0x07A120 and becomes 07 A1 20.
  std::string data{static_cast<char>(tempo >> 16), static_cast<char>((tempo >> 8) & 0xFF),
                   static_cast<char>(tempo & 0xFF)};
  return meta(time, 0x51, std::move(data));
}

Event Event::track_name(std::int32_t time, std::string_view latin1_name) {
  return meta(time, 0x03, std::string(latin1_name));
}

Event Event::time_signature(std::int32_t time, int numerator, int denominator, int clocks_per_click,
                            int notated_32nd_notes_per_beat) {
  detail::check_range("numerator", numerator, 0, 255);
  // A power of two shares no bit with the number below it: 8 & 7 is 0, while 6 & 5 is 4 and is
  // refused.
  if (denominator < 1 || (denominator & (denominator - 1)) != 0)
    throw EventError("denominator must be a power of 2");
  // The event stores the exponent, so a denominator of 8 is written as 3 and a denominator of 1 as
  // 0.
  int log2 = 0;
  while ((1 << log2) < denominator)
    ++log2;
  detail::check_range("clocks_per_click", clocks_per_click, 0, 255);
  detail::check_range("notated_32nd_notes_per_beat", notated_32nd_notes_per_beat, 0, 255);
  std::string data{static_cast<char>(numerator), static_cast<char>(log2), static_cast<char>(clocks_per_click),
                   static_cast<char>(notated_32nd_notes_per_beat)};
  return meta(time, 0x58, std::move(data));
}

Event Event::end_of_track(std::int32_t time) {
  return meta(time, 0x2F, {});
}

std::int64_t Event::tempo() const {
  // Shorter data gives 0, which is also a tempo that set_tempo accepts.
  if (bytes.size() < 3) return 0;
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  return (std::int64_t{b[0]} << 16) | (std::int64_t{b[1]} << 8) | b[2];
}

std::string Track::name() const {
  for (const auto& ev : events)
    if (ev.kind == EventKind::track_name) return ev.bytes;
  return {};
}

}  // namespace midi
