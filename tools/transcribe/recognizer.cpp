/*
 * Turns requested rates, channel counts and capacities into formats and buffers, answering nothing
 * instead of throwing when a value is out of range or memory runs out.
 */
#include "recognizer.hpp"

#include <cmath>
#include <new>

namespace transcribe {

std::optional<AudioFormat> AudioFormat::standard(double sample_rate, unsigned channels) {
  // NaN compares false with both bounds, so without the finite check it would pass as a valid
  // rate.
  if (!std::isfinite(sample_rate) || sample_rate < MIN_SAMPLE_RATE || sample_rate > MAX_SAMPLE_RATE) {
    return std::nullopt;
  }
  if (channels == 0) return std::nullopt;
  return AudioFormat{sample_rate, channels};
}

std::optional<PcmBuffer> PcmBuffer::make(const AudioFormat& format, std::size_t frame_capacity) {
  if (frame_capacity == 0 || format.channels == 0) return std::nullopt;
  try {
    PcmBuffer buffer;
    buffer.format = format;
    buffer.frame_capacity = frame_capacity;
    buffer.planes.assign(format.channels, std::vector<float>(frame_capacity));
    return buffer;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  } catch (const std::length_error&) {
    return std::nullopt;
  }
}

}  // namespace transcribe
