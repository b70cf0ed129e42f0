/*
 * Applies case rules to whole texts by decoding them to code points, and splits text into lines on
 * the raw bytes without decoding. The functions share no state.
 */
#include "prefs/utf8_text.hpp"

#include "core/env.hpp"
#include "core/unicode.hpp"

namespace prefs {

std::string unicode_lower(const std::string& text) {
  return core::decode_utf8(text) ? core::lower_unicode(text) : core::lower(text);
}

std::optional<std::string> unicode_capitalize(std::string_view text) {
  auto word = core::decode_utf8(text);
  if (!word || word->empty()) return std::nullopt;
  // Each code point is replaced in place by one other, so the number of code points stays the
  // same.
  for (std::size_t i = 0; i < word->size(); ++i)
    (*word)[i] = i == 0 ? core::to_upper((*word)[i]) : core::to_lower((*word)[i]);
  return core::encode_utf8(*word);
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
      // The loop's own ++i passes the last byte of the break: for CR LF at 4, i becomes 5 and the
      // next round reads 6.
      i += skip - 1;
    } else {
      current += c;
      pending = true;
    }
  }
  // Text after the last break is a line of its own, so "a\n" gives one line and empty text gives
  // none.
  if (pending) lines.push_back(current);
  return lines;
}

}  // namespace prefs
