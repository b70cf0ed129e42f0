/*
 * Converts between UTF-8 bytes and code points so that case changes and character tests work on
 * whole characters. The case functions decode, map each code point through one shared locale and
 * encode again; when decoding fails, one falls back to ASCII and the other returns nothing. Line
 * splitting needs no decoding and works on the bytes directly.
 */
#include "hotkeys/utf8_text.hpp"

#include <locale.h>
#include <wctype.h>

#include <cctype>

#include "core/env.hpp"

namespace hotkeys {
namespace {

// Unicode character classes come from the C.UTF-8 locale, independent of the
// process locale.
locale_t unicode_locale() {
  // Created once and kept for the life of the process. newlocale returns a null handle when the
  // system lacks this locale, so each caller tests it before use.
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return locale;
}

}  // namespace

std::optional<std::u32string> decode_utf8(std::string_view text) {
  std::u32string out;
  for (size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    int extra = 0;
    char32_t code = 0;
    if (byte < 0x80) {
      code = byte;
    } else if ((byte & 0xE0) == 0xC0) {
      extra = 1;
      code = byte & 0x1F;
    } else if ((byte & 0xF0) == 0xE0) {
      extra = 2;
      code = byte & 0x0F;
    } else if ((byte & 0xF8) == 0xF0) {
      extra = 3;
      code = byte & 0x07;
    } else {
      // A continuation byte in lead position (0x80 to 0xBF) or a byte from 0xF8 up cannot start a
      // character.
      return std::nullopt;
    }
    // The last continuation byte sits at i + extra and must exist before the loop reads it. With
    // E2 82 alone, 0 + 2 >= 2 refuses the text.
    if (i + static_cast<size_t>(extra) >= text.size() && extra > 0) return std::nullopt;
    for (int k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return std::nullopt;
      // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
      code = (code << 6) | (next & 0x3F);
    }
    // Indexed by the number of continuation bytes, this is the smallest value that needs that
    // length. C0 80 yields 0, below 0x80, and is refused as overlong.
    static constexpr char32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
    if (code < kMinimum[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
    out.push_back(code);
    i += 1 + extra;
  }
  return out;
}

std::string encode_utf8(std::u32string_view text) {
  std::string out;
  // Values are not checked here, so the caller must pass valid code points, as decode_utf8
  // produces.
  for (char32_t code : text) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  return out;
}

std::string unicode_lower(const std::string& text) {
  auto decoded = decode_utf8(text);
  if (!decoded) return core::lower(text);
  const locale_t locale = unicode_locale();
  for (char32_t& code : *decoded) {
    // The mapping is one code point to one, so the character count stays the same although the
    // byte length may change. Without the locale only ASCII letters are lowered.
    code = locale ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(code), locale))
                  : static_cast<char32_t>(code < 0x80 ? std::tolower(static_cast<int>(code)) : code);
  }
  return encode_utf8(*decoded);
}

std::optional<std::string> unicode_capitalize(std::string_view text) {
  auto decoded = decode_utf8(text);
  if (!decoded || decoded->empty()) return std::nullopt;
  const locale_t locale = unicode_locale();
  std::u32string word = *decoded;
  for (size_t i = 0; i < word.size(); ++i) {
    const auto code = static_cast<wint_t>(word[i]);
    // Without the locale the word comes back unchanged.
    word[i] =
        static_cast<char32_t>(locale ? (i == 0 ? towupper_l(code, locale) : towlower_l(code, locale)) : code);
  }
  return encode_utf8(word);
}

bool is_unicode_alnum(char32_t code) {
  // ASCII is answered without the locale; beyond it, a missing locale means false.
  if (code < 0x80) return std::isalnum(static_cast<int>(code)) != 0;
  const locale_t locale = unicode_locale();
  return locale && iswalnum_l(static_cast<wint_t>(code), locale) != 0;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string current;
  bool pending = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    size_t skip = 0;
    if (c == '\r') {
      skip = (i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
    } else if (c == '\n' || c == '\v' || c == '\f' || c == '\x1c' || c == '\x1d' || c == '\x1e') {
      // The two- and three-byte breaks below are matched as bytes. compare clamps its length at
      // the end of the text, so a cut-off sequence simply does not match.
      skip = 1;
    } else if (text.compare(i, 2, "\xC2\x85") == 0) {
      skip = 2;
    } else if (text.compare(i, 3, "\xE2\x80\xA8") == 0 || text.compare(i, 3, "\xE2\x80\xA9") == 0) {
      skip = 3;
    }
    if (skip > 0) {
      lines.push_back(current);
      current.clear();
      pending = false;
      // The loop's own increment supplies the last step, so CR LF advances by two in total.
      i += skip - 1;
    } else {
      current += c;
      pending = true;
    }
  }
  // Only text after the last break is still pending: "a\n\nb" gives "a", "" and "b", "a\n" gives
  // just "a", and empty text gives no lines.
  if (pending) lines.push_back(current);
  return lines;
}

}  // namespace hotkeys
