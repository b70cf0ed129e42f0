// Unicode text as the settings see it: case rules over whole texts and line
// splitting at every Unicode line break (the character classes are core's).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace prefs {

// Lower-cases every character; text that is not UTF-8 is lower-cased as ASCII.
std::string unicode_lower(const std::string& text);

// Upper-cases the first character and lower-cases the rest; returns nothing
// for text that is not UTF-8 or is empty.
std::optional<std::string> unicode_capitalize(std::string_view text);

// Splits text into lines at every line break Python's str.splitlines knows
// (CR, LF, CR LF, VT, FF, FS, GS, RS, NEL, LS, PS); a final break ends the
// last line rather than starting an empty one.
std::vector<std::string> split_lines(const std::string& text);

}  // namespace prefs
