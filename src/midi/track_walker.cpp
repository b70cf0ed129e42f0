/*
 * Steps through a track's bytes one event at a time, checking each length against the end before
 * making a view of it. Each call to next() reads a delta time, settles the status byte, then takes
 * either fixed data bytes or a length-prefixed payload. The position and the running status carry
 * over between calls, so events can only be read in order. The first failure is stored and ends
 * the walk for good; a caller tells it from a normal end by asking failure() once next() returns
 * false.
 */
#include "midi/track_walker.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace midi {

std::optional<VariableLength> read_variable_length_bytes(std::string_view data, std::size_t position,
                                                         std::size_t limit) {
  limit = std::min(limit, data.size());
  const std::size_t begin = position;
  while (position < limit) {
    const auto c = static_cast<unsigned char>(data[position++]);
    if (c < 0x80) return VariableLength{data.substr(begin, position - begin), position};
    // Tested after the return above, so a fourth byte may still end the quantity; only a fourth
    // byte with its top bit set is refused.
    if (position - begin >= 4) return std::nullopt;
  }
  return std::nullopt;
}

// Meant for channel statuses, 0x80 to 0xEF; the status byte itself is not counted.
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

bool TrackWalker::fail(ReadError error, std::string message) {
  failure_ = WalkFailure{error, std::move(message)};
  return false;
}

// Reads a variable-length quantity, telling a quantity cut off by the end of
// the track from one that would need a fifth byte.
bool TrackWalker::quantity(std::uint32_t& value, std::string_view& raw) {
  const auto read = read_variable_length_bytes(data_, pos_, data_.size());
  if (!read) {
    // With four or more bytes left, the read can only have failed on four continuation bytes in a
    // row; with fewer, it ran out of data.
    if (data_.size() - pos_ < 4)
      return fail(ReadError::truncated, "variable-length quantity runs past the track end");
    return fail(ReadError::bad_variable_length, "variable-length quantity longer than 4 bytes");
  }
  // Seven bits per byte, highest first: 0x81 0x48 gives 1, then (1 << 7) | 0x48 = 200.
  value = 0;
  for (unsigned char c : read->bytes)
    value = (value << 7) | (c & 0x7F);
  raw = read->bytes;
  pos_ = read->next;
  return true;
}

bool TrackWalker::next(RawEvent& event) {
  const std::size_t end = data_.size();
  if (failure_ || pos_ >= end) return false;
  event = RawEvent{};
  if (!quantity(event.delta, event.delta_bytes)) return false;
  if (pos_ >= end) return fail(ReadError::truncated, "track ends right after a delta time");
  const std::size_t body_start = pos_;
  const auto byte_at = [&](std::size_t at) { return static_cast<std::uint8_t>(data_[at]); };

  std::uint8_t status = byte_at(pos_);
  if (status >= 0x80) {
    ++pos_;
    // Only channel statuses are remembered; meta, sysex and system events leave the running status
    // as it was.
    if (status < 0xF0) running_ = status;
  } else if (running_ != 0) {
    status = running_;
  } else if (opening_status_) {
    // Stored as the running status too, so only the first event that needs it is marked as
    // supplied.
    status = running_ = *opening_status_;
    event.status_supplied = true;
  } else {
    return fail(ReadError::running_status_at_track_start, "running status before any status byte in a track");
  }
  event.status = status;

  const auto take_data_bytes = [&](std::size_t count, std::string_view what) {
    // Subtracting from `end` cannot wrap, since pos_ never passes it, whereas adding a large
    // length to pos_ might.
    if (end - pos_ < count)
      return fail(ReadError::truncated, fmt::format("{} runs past the track end", what));
    // A set top bit here means a status byte stands where data was due, so the event is refused
    // instead of swallowing the next one.
    for (std::size_t i = 0; i < count; ++i)
      if (byte_at(pos_ + i) >= 0x80)
        return fail(ReadError::data_byte_out_of_range,
                    fmt::format("data byte 0x{:02x} of a {} is above 127", byte_at(pos_ + i), what));
    event.data = data_.substr(pos_, count);
    pos_ += count;
    return true;
  };
  const auto take_payload = [&](std::string_view what) {
    std::uint32_t length = 0;
    std::string_view raw;
    if (!quantity(length, raw)) return false;
    if (length > end - pos_)
      return fail(ReadError::truncated, fmt::format("{} runs past the track end", what));
    event.data = data_.substr(pos_, length);
    pos_ += length;
    return true;
  };

  bool ok = false;
  if (status < 0xF0) {
    ok = take_data_bytes(static_cast<std::size_t>(channel_message_data_length(status)), "channel message");
  } else if (status == 0xFF) {
    if (pos_ >= end) return fail(ReadError::truncated, "meta event runs past the track end");
    event.meta_type = byte_at(pos_++);
    ok = take_payload("meta event");
  } else if (status == 0xF0 || status == 0xF7) {
    ok = take_payload("sysex event");
  } else if (const auto count = system_message_data_length(status)) {
    ok = take_data_bytes(static_cast<std::size_t>(*count), "system message");
  } else {
    return fail(ReadError::undefined_status, fmt::format("undefined status byte 0x{:02x}", status));
  }
  if (!ok) return false;
  // Starts after the delta time, so under running status the body begins with the first data byte.
  event.body = data_.substr(body_start, pos_ - body_start);
  return true;
}

}  // namespace midi
