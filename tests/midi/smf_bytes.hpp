// Small builders of Standard MIDI File bytes for tests: a header, chunks and
// raw byte lists, so that each case spells out exactly the bytes it feeds in.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>

namespace midi_test {

inline std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values)
    out += static_cast<char>(v);
  return out;
}

inline std::string be32(std::uint32_t v) {
  return bytes({static_cast<int>(v >> 24), static_cast<int>((v >> 16) & 0xFF),
                static_cast<int>((v >> 8) & 0xFF), static_cast<int>(v & 0xFF)});
}

inline std::string chunk(const std::string& id, const std::string& data) {
  return id + be32(static_cast<std::uint32_t>(data.size())) + data;
}

inline std::string header(int format, int tracks, int division) {
  return chunk("MThd", bytes({0, format, tracks >> 8, tracks & 0xFF, division >> 8, division & 0xFF}));
}

inline std::string track(const std::string& events) {
  return chunk("MTrk", events);
}

inline std::string testdata(const std::string& relative) {
  return (std::filesystem::path(TESTDATA_DIR) / relative).string();
}

}  // namespace midi_test
