/*
 * Chooses a soundfont path: a non-empty environment setting wins unchecked, otherwise the first
 * listed candidate that is a regular file.
 */
#include "render.hpp"

#include <array>

#include "core/env.hpp"

namespace midi_view {

std::optional<std::filesystem::path> find_soundfont() {
  if (const auto chosen = core::get_env("QUAVIX_SOUNDFONT"); chosen && !chosen->empty()) return *chosen;
  // The alternatives' defaults first, then the packages by name.
  constexpr std::array CANDIDATES{
      "/usr/share/sounds/sf2/default-GM.sf2",        "/usr/share/sounds/sf2/FluidR3_GM.sf2",
      "/usr/share/sounds/sf2/TimGM6mb.sf2",          "/usr/share/sounds/sf3/default-GM.sf3",
      "/usr/share/sounds/sf3/MuseScore_General.sf3",
  };
  for (const char* candidate : CANDIDATES) {
    // With an error code the check doesn't throw; a path that can't be examined counts as absent
    // and the search goes on.
    std::error_code error;
    if (std::filesystem::is_regular_file(candidate, error)) return std::filesystem::path(candidate);
  }
  return std::nullopt;
}

}  // namespace midi_view
