// Small text helpers of the pipeline's prompt rules: white-space collapsing
// and whole-word search (character counts are core's utf8_length).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace pipeline::detail {

// " (description)", or nothing: how log lines add an optional detail.
std::string bracketed(const std::optional<std::string>& description);

// Runs of white space (Unicode spaces included) become one blank; the ends
// are trimmed.
std::string collapse_white_space(std::string_view text);

// The position of the first occurrence of `word` at or after `from` with no
// word character (a letter or digit of any script, or "_") on either side,
// or npos.
std::size_t find_whole_word(std::string_view text, std::string_view word, std::size_t from = 0);

inline bool contains_whole_word(std::string_view text, std::string_view word) {
  return find_whole_word(text, word) != std::string_view::npos;
}

}  // namespace pipeline::detail
