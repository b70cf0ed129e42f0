/*
 * Works on UTF-8 text one code point at a time, so that multi-byte spaces and letters are judged
 * whole.
 */
#include "pipeline/text.hpp"

#include <algorithm>

#include "core/unicode.hpp"

namespace pipeline::detail {
std::string bracketed(const std::optional<std::string>& description) {
  return description ? " (" + *description + ")" : std::string();
}

std::string collapse_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_blank = false;
  for (std::size_t i = 0; i < text.size();) {
    const core::CodePoint point = core::decode_utf8_at(text, i);
    if (core::is_unicode_space(point.value)) {
      // A blank is written just before the next non-space character, so leading and trailing space
      // leaves none: "  a \t b " gives "a b".
      pending_blank = !out.empty();
    } else {
      if (pending_blank) out.push_back(' ');
      pending_blank = false;
      out.append(text.substr(i, point.length));
    }
    i += point.length;
  }
  return out;
}

std::size_t find_whole_word(std::string_view text, std::string_view word, std::size_t from) {
  if (word.empty()) return std::string_view::npos;
  const auto word_at = [&](std::size_t pos) {
    return core::is_word_character(core::decode_utf8_at(text, pos).value);
  };
  // A hit inside a longer word is passed over and the search resumes one byte on: in "concat cat",
  // "cat" fails at 3 and matches at 7.
  for (std::size_t at = text.find(word, from); at != std::string_view::npos; at = text.find(word, at + 1)) {
    const bool open = at == 0 || !word_at(core::utf8_previous_start(text, at));
    const std::size_t end = at + word.size();
    const bool close = end == text.size() || !word_at(end);
    if (open && close) return at;
  }
  return std::string_view::npos;
}

}  // namespace pipeline::detail
