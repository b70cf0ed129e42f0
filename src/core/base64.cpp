/*
 * Converts between raw bytes and Base64 text, carrying three bytes or four characters at a time
 * through a 24-bit integer. The decoder accepts only what the encoder would write, so each byte
 * string has exactly one accepted text. Neither direction keeps state, and empty input gives empty
 * output rather than a failure.
 */
#include "core/base64.hpp"

namespace core {

std::string base64_encode(std::string_view bytes) {
  static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t left = bytes.size() - i;
    // The cast keeps a byte of 0x80 or more from sign-extending over the other bits. A lone "M"
    // (0x4D) makes 0x4D0000, whose top sextets 19 and 16 give "TQ", then "==".
    unsigned triple = static_cast<unsigned char>(bytes[i]) << 16;
    if (left > 1) triple |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (left > 2) triple |= static_cast<unsigned char>(bytes[i + 2]);
    out += ALPHABET[(triple >> 18) & 0x3f];
    out += ALPHABET[(triple >> 12) & 0x3f];
    out += left > 1 ? ALPHABET[(triple >> 6) & 0x3f] : '=';
    out += left > 2 ? ALPHABET[triple & 0x3f] : '=';
  }
  return out;
}

std::optional<std::string> strict_base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int padding = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      // Elsewhere "=" falls through to value(), gets -1 and fails the whole decode.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++padding;
        continue;
      }
      if (padding > 0) return std::nullopt;  // data after "="
      v[k] = value(c);
      if (v[k] < 0) return std::nullopt;
    }
    const unsigned triple = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    // Unused bits before the padding must be zero (canonical encoding).
    if ((padding == 1 && (v[2] & 0x3)) || (padding == 2 && (v[1] & 0xf))) return std::nullopt;
    out += static_cast<char>((triple >> 16) & 0xff);
    // Each "=" stands for one absent byte: "TQ==" yields 0x4D alone.
    if (padding < 2) out += static_cast<char>((triple >> 8) & 0xff);
    if (padding < 1) out += static_cast<char>(triple & 0xff);
  }
  return out;
}

}  // namespace core
