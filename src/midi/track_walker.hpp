// The event grammar of a track chunk, walked once for every user: the reader
// decodes the events it yields, the running-status repair copies their bytes
// and inserts the status a track forgot. Both therefore accept and refuse
// exactly the same bytes. Also the byte-level helpers the walk is made of.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "midi/reader.hpp"

namespace midi {

struct VariableLength {
  std::string_view bytes;
  std::size_t next = 0;
};
// Returns the raw bytes of one variable-length quantity at `position`, or
// nothing when it runs to `limit` or would need a fifth byte.
std::optional<VariableLength> read_variable_length_bytes(std::string_view data, std::size_t position,
                                                         std::size_t limit);
int channel_message_data_length(std::uint8_t status);
std::optional<int> system_message_data_length(std::uint8_t status);

// One event as it lies in the track's bytes. Views point into the walked data.
struct RawEvent {
  std::uint32_t delta = 0;
  std::string_view delta_bytes;
  // Everything after the delta time: the status byte when the event has its
  // own, then the event's fields.
  std::string_view body;
  // The event's status: its own, the running status, or (when
  // `status_supplied`) the one the walker was given for a track that opens
  // with running status.
  std::uint8_t status = 0;
  bool status_supplied = false;
  std::uint8_t meta_type = 0;  // for status 0xFF
  // The data bytes of a channel or system message, or the payload of a meta
  // or system-exclusive event (without its length).
  std::string_view data;
};

// Why a walk stopped early, in the reader's terms.
struct WalkFailure {
  ReadError error = ReadError::none;
  std::string message;
};

// Walks the events of one track chunk's data in order.
class TrackWalker {
 public:
  // `opening_status`: the status that running status before any status byte
  // of the track stands for; without one, such an event is a failure.
  explicit TrackWalker(std::string_view data, std::optional<std::uint8_t> opening_status = std::nullopt)
      : data_(data), opening_status_(opening_status) {}

  // Reads the next event. Returns false at the end of the data, and on a
  // failure, which `failure()` then describes.
  bool next(RawEvent& event);
  const std::optional<WalkFailure>& failure() const { return failure_; }

 private:
  bool fail(ReadError error, std::string message);
  bool quantity(std::uint32_t& value, std::string_view& raw);

  std::string_view data_;
  std::size_t pos_ = 0;
  std::uint8_t running_ = 0;
  std::optional<std::uint8_t> opening_status_;
  std::optional<WalkFailure> failure_;
};

}  // namespace midi
