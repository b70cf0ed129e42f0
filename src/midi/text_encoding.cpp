/*
 * Converts meta-event text between one-byte Latin-1 and UTF-8 byte by byte, the way back giving up
 * on the whole string when one character does not fit.
 */
#include "midi/text_encoding.hpp"

namespace midi {

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // The top two bits go to the lead byte, the low six to the second: 0xE9 becomes 0xC3 0xA9.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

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
      out += static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3F));
      ++i;
    } else {
      // Drops what was converted so far, so the result never mixes the two encodings.
      return std::string(text);
    }
  }
  return out;
}

}  // namespace midi
