// Unicode text as the settings see it: UTF-8 decoding and encoding,
// lower-casing and letter-or-digit tests by the C.UTF-8 locale (whatever the
// process locale is), and line splitting at every Unicode line break.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hotkeys {

// Decodes UTF-8; returns nothing for malformed input (overlong forms,
// surrogates and code points beyond U+10FFFF included).
std::optional<std::u32string> decode_utf8(std::string_view text);
std::string encode_utf8(std::u32string_view text);

// Lower-cases every character; text that is not UTF-8 is lower-cased as ASCII.
std::string unicode_lower(const std::string& text);

// Upper-cases the first character and lower-cases the rest; returns nothing
// for text that is not UTF-8 or is empty.
std::optional<std::string> unicode_capitalize(std::string_view text);

// Returns true for a letter or digit of any script.
bool is_unicode_alnum(char32_t code);

// Splits text into lines at every line break Python's str.splitlines knows
// (CR, LF, CR LF, VT, FF, FS, GS, RS, NEL, LS, PS); a final break ends the
// last line rather than starting an empty one.
std::vector<std::string> split_lines(const std::string& text);

}  // namespace hotkeys
