/*
 * Reads, writes, classifies and cuts UTF-8 text held as plain bytes. Strict decoding happens in
 * decode_utf8_at; stepping back, whole-text decoding, lower-casing and bounding build on it, and
 * the forward loops advance by the length it returns, which is never zero. Counting and prefix
 * cutting do not decode: they look for bytes that are not continuation bytes, so on malformed text
 * they can disagree with the decoder. Classes and case beyond ASCII come from one shared locale,
 * opened at first use, and each function has its own fallback when none opens.
 */
#include "core/unicode.hpp"

#include <fmt/format.h>
#include <locale.h>
#include <wctype.h>

#include <algorithm>

namespace core {
namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

bool is_continuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

// A UTF-8 character-class locale for the wide-character tables, opened once.
locale_t utf8_locale() {
  // The result is kept for the life of the process, a null handle included, so a failed search is
  // not repeated and callers must test for null.
  static const locale_t locale = [] {
    for (const char* name : {"C.UTF-8", "en_US.UTF-8", "UTF-8"}) {
      if (locale_t opened = ::newlocale(LC_CTYPE_MASK, name, locale_t{})) return opened;
    }
    return locale_t{};
  }();
  return locale;
}

// Covers five blocks only; other marks, such as Hebrew vowel points, fall through to the later
// tests in is_word_character.
bool is_combining_mark(char32_t c) {
  return (c >= 0x0300 && c <= 0x036F) || (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) ||
         (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE20 && c <= 0xFE2F);
}

}  // namespace

CodePoint decode_utf8_at(std::string_view text, std::size_t pos) {
  // `pos` must be below text.size(); nothing here checks it.
  const auto lead = static_cast<unsigned char>(text[pos]);
  if (lead < 0x80) return {lead, 1};
  std::size_t length = 0;
  char32_t value = 0;
  // C0 and C1 could only begin over-long two-byte forms, so they are refused here and the
  // over-long test below needs lengths 3 and 4 alone.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
  } else {
    return {REPLACEMENT, 1};
  }
  if (pos + length > text.size()) return {REPLACEMENT, 1};
  for (std::size_t i = 1; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(text[pos + i]);
    if (!is_continuation(byte)) return {REPLACEMENT, 1};
    // Each continuation byte adds six bits: E2 80 A6 goes 0x2, 0x80, 0x2026.
    value = (value << 6) | (byte & 0x3F);
  }
  // Over-long forms, surrogates and values past U+10FFFF are malformed.
  const bool overlong = (length == 3 && value < 0x800) || (length == 4 && value < 0x10000);
  if (overlong || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) return {REPLACEMENT, 1};
  return {value, length};
}

std::size_t utf8_previous_start(std::string_view text, std::size_t pos) {
  if (pos == 0) return 0;
  std::size_t start = pos - 1;
  // At most three continuation bytes belong to one character.
  for (int i = 0; i < 3 && start > 0 && is_continuation(static_cast<unsigned char>(text[start])); ++i)
    --start;
  // The sequence must end exactly at `pos`; otherwise the last byte is a stray and counts alone.
  // For "a" followed by 0x80 and pos 2, the walk reaches 0, decodes length 1 instead of 2, and
  // returns 1.
  return decode_utf8_at(text, start).length == pos - start ? start : pos - 1;
}

std::size_t utf8_length(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(
      text.begin(), text.end(), [](char c) { return !is_continuation(static_cast<unsigned char>(c)); }));
}

std::string_view utf8_prefix(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_continuation(static_cast<unsigned char>(text[i]))) continue;
    // Cutting at the next lead byte keeps the last counted character whole: with bytes C3 A9 21
    // and count 1, the cut falls at index 2.
    if (seen == count) return text.substr(0, i);
    ++seen;
  }
  return text;
}

// Takes `c` as given: a surrogate is encoded too, into bytes that decode_utf8_at refuses. U+00E9
// becomes C3 A9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::optional<std::u32string> decode_utf8(std::string_view text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    const CodePoint point = decode_utf8_at(text, i);
    // A well-formed U+FFFD takes three bytes; one byte of it is a malformed sequence.
    if (point.value == REPLACEMENT && point.length == 1) return std::nullopt;
    out.push_back(point.value);
    i += point.length;
  }
  return out;
}

std::string encode_utf8(std::u32string_view text) {
  std::string out;
  for (const char32_t c : text)
    append_utf8(out, c);
  return out;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_unicode_alnum(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  const locale_t locale = utf8_locale();
  return locale && ::iswalnum_l(static_cast<wint_t>(c), locale) != 0;
}

bool is_word_character(char32_t c) {
  // Marks are accepted before any table lookup, so a letter typed as base plus accent stays in one
  // word.
  if (c == '_' || is_combining_mark(c)) return true;
  if (c < 0x80 || utf8_locale()) return is_unicode_alnum(c);
  // Without tables: the Latin-1 signs, spaces and the general punctuation
  // block (dashes, typographic quotes, the ellipsis) separate words.
  return !(c < 0xC0 || c == 0xD7 || c == 0xF7 || c == REPLACEMENT || is_unicode_space(c) ||
           (c >= 0x2000 && c <= 0x206F));
}

char32_t to_lower(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
  const locale_t locale = utf8_locale();
  return locale ? static_cast<char32_t>(::towlower_l(static_cast<wint_t>(c), locale)) : c;
}

char32_t to_upper(char32_t c) {
  if (c < 0x80) return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c;
  const locale_t locale = utf8_locale();
  return locale ? static_cast<char32_t>(::towupper_l(static_cast<wint_t>(c), locale)) : c;
}

std::string lower_unicode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const CodePoint point = decode_utf8_at(text, i);
    // A well-formed U+FFFD also lands here, and its three bytes are copied as they stand.
    if (point.value == REPLACEMENT) {
      out.append(text.substr(i, point.length));  // malformed bytes pass through unchanged
    } else {
      append_utf8(out, to_lower(point.value));
    }
    i += point.length;
  }
  return out;
}

std::string bounded_text(std::string_view text, std::size_t max_bytes) {
  std::string out;
  out.reserve(std::min(text.size(), max_bytes) + 32);
  std::size_t pos = 0;
  while (pos < text.size()) {
    const CodePoint point = decode_utf8_at(text, pos);
    const char32_t value = point.value == 0 ? U'\uFFFD' : point.value;
    std::string piece;
    if (value == U'\uFFFD' || point.value == 0)
      append_utf8(piece, value);
    else
      piece.assign(text.substr(pos, point.length));
    // The limit applies to output bytes, where a replaced byte costs three. With max_bytes 4,
    // "ab", 0xFF, "c" stops after "ab", since 2 + 3 exceeds 4, and 2 bytes are reported as left.
    if (out.size() + piece.size() > max_bytes) break;
    out += piece;
    pos += point.length;
  }
  // The marker comes on top of max_bytes, and its number counts source bytes.
  if (pos < text.size()) out += fmt::format("\u2026 [{} more bytes]", text.size() - pos);
  return out;
}

std::string provider_error_text(std::string_view text) {
  return bounded_text(text, MAX_PROVIDER_ERROR_TEXT_BYTES);
}

}  // namespace core
