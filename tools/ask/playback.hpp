// Plays an edit: renders the clip to a WAV file in a folder of its own under
// the temporary directory and plays it with the first player found on PATH
// (paplay, pw-play, aplay); without one it says where the file is.
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>

#include "display.hpp"

namespace ask {

// The players tried, in order.
inline constexpr const char* PLAYERS[] = {"paplay", "pw-play", "aplay"};

// Returns the first of PLAYERS on PATH, or nothing.
std::optional<std::filesystem::path> find_player();

// Renders `clip` and plays it; problems (no synthesizer, no soundfont, no
// player) go to `display` and never fail the run. Setting `interrupted`
// stops the player.
void play_clip(const std::filesystem::path& clip, ProgressDisplay& display,
               const std::atomic<bool>& interrupted);

}  // namespace ask
