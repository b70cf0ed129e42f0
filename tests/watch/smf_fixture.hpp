// Small Standard MIDI Files for the watch tests: whole ones that tell each
// other apart by a text event, and the pieces a writer puts down in turn.
#pragma once

#include <string>
#include <vector>

namespace watch_test {

inline std::string be32(std::size_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
          static_cast<char>(value)};
}

// Returns one track chunk: a text event holding `text`, a note, and the end of the track.
inline std::string track_chunk(const std::string& text) {
  std::string events;
  events += std::string("\x00\xFF\x01", 3) + static_cast<char>(text.size()) + text;
  events += std::string("\x00\x90\x3C\x64\x83\x60\x80\x3C\x00", 9);
  events += std::string("\x00\xFF\x2F\x00", 4);
  return "MTrk" + be32(events.size()) + events;
}

// Returns a whole file with one track per text (format 1 when there are several).
inline std::string smf_tracks(const std::vector<std::string>& texts) {
  const char format = texts.size() > 1 ? 1 : 0;
  std::string file = "MThd" + be32(6) + std::string("\x00", 1) + format + std::string("\x00", 1) +
                     static_cast<char>(texts.size()) + std::string("\x01\xE0", 2);
  for (const std::string& text : texts)
    file += track_chunk(text);
  return file;
}

inline std::string smf(const std::string& text = "take") {
  return smf_tracks({text});
}

}  // namespace watch_test
