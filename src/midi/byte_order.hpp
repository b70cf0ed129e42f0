// Big-endian numbers as a Standard MIDI File stores them: read from bytes
// whose length the caller has checked, and appended to a file being written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace midi::detail {

// Returns the 16-bit number at `at`; `bytes` holds at least at + 2 bytes.
inline std::uint16_t read_be16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(bytes[at]) << 8) |
                                    static_cast<unsigned char>(bytes[at + 1]));
}

// Returns the 32-bit number at `at`; `bytes` holds at least at + 4 bytes.
inline std::uint32_t read_be32(std::string_view bytes, std::size_t at) {
  const auto byte = [&](std::size_t i) { return std::uint32_t{static_cast<unsigned char>(bytes[at + i])}; };
  return (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
}

// Appends `value` as four bytes, the most significant first.
inline void append_be32(std::string& out, std::uint32_t value) {
  out += static_cast<char>((value >> 24) & 0xFF);
  out += static_cast<char>((value >> 16) & 0xFF);
  out += static_cast<char>((value >> 8) & 0xFF);
  out += static_cast<char>(value & 0xFF);
}

}  // namespace midi::detail
