// The text of MIDI meta events: raw bytes read as Latin-1, shown as UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace midi {

// Latin-1 bytes to UTF-8 text, and back (characters beyond U+00FF are kept
// as their UTF-8 bytes so that no name is ever refused).
std::string latin1_to_utf8(std::string_view bytes);
std::string utf8_to_latin1(std::string_view text);

}  // namespace midi
