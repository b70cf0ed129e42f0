// Unicode classes of UTF-8 text where user-typed prompts meet matching rules:
// white space beyond ASCII (a no-break space pasted from a chat app), the
// letters of any script as word characters (so "what’s", with a typographic
// apostrophe, still holds the word "what"), and lower case beyond ASCII.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace core {

struct CodePoint {
  char32_t value;
  std::size_t length;  // bytes taken
};

// The code point that starts at `pos`; a malformed or cut sequence reads as
// U+FFFD taking one byte, so a scan always moves on.
CodePoint decode_utf8_at(std::string_view text, std::size_t pos);

// The start of the code point that ends just before `pos`.
std::size_t utf8_previous_start(std::string_view text, std::size_t pos);

// Returns `text` fit to show in a message or log line whatever it holds:
// malformed UTF-8 and NUL bytes read as U+FFFD (a NUL would end the text of
// an exception early), and text beyond `max_bytes` is cut at a character
// boundary and marked with "… [N more bytes]".
std::string bounded_text(std::string_view text, std::size_t max_bytes);

// The most bytes of an outside service's text (a model provider's or the
// transcription service's error body) that an error message carries: enough
// for any real explanation, and a bound on what a broken service can put into
// job errors, events and log lines.
inline constexpr std::size_t MAX_PROVIDER_ERROR_TEXT_BYTES = 4096;

// Returns an outside service's text fit for an error message: bounded_text
// with MAX_PROVIDER_ERROR_TEXT_BYTES.
std::string provider_error_text(std::string_view text);

// Returns the number of characters (code points) of UTF-8 text, counted by
// their lead bytes: what character budgets and cuts count.
std::size_t utf8_length(std::string_view text);

// Returns the first `count` characters of UTF-8 text.
std::string_view utf8_prefix(std::string_view text, std::size_t count);

// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, char32_t c);

// The code points of well-formed UTF-8, or nothing for malformed text
// (overlong forms, surrogates and values beyond U+10FFFF included).
std::optional<std::u32string> decode_utf8(std::string_view text);
std::string encode_utf8(std::u32string_view text);

// The white space that text splitting and trimming treat as such: ASCII
// blanks, the information separators, NEL, the no-break spaces, the typographic
// spaces and the line and paragraph separators.
bool is_unicode_space(char32_t c);

// A letter or digit of any script.
bool is_unicode_alnum(char32_t c);

// Letters and digits of any script, combining marks and "_".
bool is_word_character(char32_t c);

// One character's lower or upper case by the C library's Unicode tables
// (unchanged beyond ASCII where the platform has no UTF-8 locale).
char32_t to_lower(char32_t c);
char32_t to_upper(char32_t c);

// Lower case of every well-formed character; malformed bytes pass through.
std::string lower_unicode(std::string_view text);

}  // namespace core
