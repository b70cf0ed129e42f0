/*
 * Renders a clip to WAV in a fresh temporary folder, then looks for a player and runs it as a
 * child process while watching the interrupt flag. Every outcome worth telling goes to the
 * display, and no status is returned to the caller. The folder is removed when rendering fails;
 * after a successful rendering it stays, because the messages name the file in it.
 */
#include "playback.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "core/env.hpp"
#include "core/subprocess.hpp"
#include "render.hpp"

namespace ask {
namespace fs = std::filesystem;

std::optional<fs::path> find_player() {
  const std::string path = core::get_env("PATH").value_or("");
  // Players form the outer loop, so preference beats PATH order: paplay in the last folder wins
  // over aplay in the first.
  for (const char* player : PLAYERS) {
    std::istringstream folders(path);
    for (std::string folder; std::getline(folders, folder, ':');) {
      if (folder.empty()) continue;
      const fs::path candidate = fs::path(folder) / player;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
  }
  return std::nullopt;
}

namespace {

// A new folder of our own in the temporary directory, or nothing.
std::optional<fs::path> scratch_folder() {
  std::error_code error;
  // The string must be writable, since mkdtemp() replaces the X's in place; afterwards `pattern`
  // holds the real folder name.
  std::string pattern = (fs::temp_directory_path(error) / "quavix-ask-XXXXXX").string();
  if (error || ::mkdtemp(pattern.data()) == nullptr) return std::nullopt;
  return fs::path(pattern);
}

// Runs the player to its end, or stops it (and everything it started) when
// `interrupted` is set. Returns true when it played to the end.
bool run_player(const fs::path& player, const fs::path& wav, const std::atomic<bool>& interrupted) {
  core::SpawnedProcess child;
  try {
    // The player gets its own process group so that a signal to the negative pid reaches its
    // children too.
    child = core::spawn_process({player.string(), wav.string()}, {.environment = {},
                                                                  .search_path = false,
                                                                  .stdin_pipe = false,
                                                                  .output = core::OutputMode::discard,
                                                                  .new_process_group = true});
  } catch (const std::exception&) {
    return false;
  }
  int status = 0;
  // With WNOHANG, waitpid() returns 0 while the player runs, so the flag is looked at about every
  // 50 ms.
  while (::waitpid(child.pid, &status, WNOHANG) == 0) {
    if (interrupted.load()) {
      ::kill(-child.pid, SIGTERM);
      ::waitpid(child.pid, &status, 0);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // A non-zero exit status and death by a signal both count as not played to the end.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

void play_clip(const fs::path& clip, ProgressDisplay& display, const std::atomic<bool>& interrupted) {
  const std::optional<fs::path> folder = scratch_folder();
  if (!folder) {
    display.problem("quavix-ask: cannot play the edit: no temporary folder to render into");
    return;
  }
  const fs::path wav = *folder / clip.filename().replace_extension(".wav");
  try {
    midi_view::render_wav(clip, wav);
  } catch (const std::exception& failure) {
    display.problem(std::string("quavix-ask: cannot play the edit: ") + failure.what());
    std::error_code error;
    fs::remove_all(*folder, error);
    return;
  }
  const std::optional<fs::path> player = find_player();
  if (!player) {
    display.advice("Rendered the edit to " + wav.string() + " (no paplay, pw-play or aplay here to play it)");
    return;
  }
  display.advice("Playing " + wav.string() + " with " + player->filename().string() + "...");
  if (!run_player(*player, wav, interrupted))
    display.advice("The player stopped before the end; the rendering stays at " + wav.string());
}

}  // namespace ask
