// The renderer on libfluidsynth: its MIDI player, timed by the samples it
// renders rather than by a clock, drives its synthesizer into its file
// renderer, so a clip renders as fast as the machine allows.
#include <fluidsynth.h>

#include <fmt/format.h>

#include <memory>

#include "midi/loading.hpp"
#include "render.hpp"

namespace midi_view {
namespace {

template <typename T, auto Delete>
using Owned = std::unique_ptr<T, std::integral_constant<decltype(Delete), Delete>>;

// Keeps the library's warnings and notes off the terminal; errors are
// reported through the calls that fail.
void quiet_library() {
  for (const int level : {FLUID_WARN, FLUID_INFO, FLUID_DBG})
    fluid_set_log_function(level, nullptr, nullptr);
}

}  // namespace

bool rendering_built() {
  return true;
}

void render_wav(const std::filesystem::path& clip, const std::filesystem::path& wav) {
  const std::optional<std::filesystem::path> soundfont = find_soundfont();
  if (!soundfont)
    throw RenderError(
        "no General MIDI soundfont found (install one with 'bash scripts/setup.sh --audio', or set "
        "QUAVIX_SOUNDFONT to a .sf2 or .sf3 file)");
  std::error_code error;
  if (!std::filesystem::is_regular_file(*soundfont, error))
    throw RenderError(fmt::format("soundfont {} (from QUAVIX_SOUNDFONT) is not a file", soundfont->string()));
  // Our reader first: its errors say what is wrong with the clip.
  try {
    midi::load_midi_file_for_payload(clip, midi::ReadLimits{});
  } catch (const std::exception& failure) {
    throw RenderError(failure.what());
  }
  quiet_library();

  const Owned<fluid_settings_t, delete_fluid_settings> settings(new_fluid_settings());
  fluid_settings_setstr(settings.get(), "audio.file.name", wav.c_str());
  fluid_settings_setstr(settings.get(), "audio.file.type", "wav");
  fluid_settings_setstr(settings.get(), "audio.file.format", "s16");
  fluid_settings_setstr(settings.get(), "player.timing-source", "sample");
  fluid_settings_setint(settings.get(), "synth.lock-memory", 0);
  fluid_settings_setnum(settings.get(), "synth.sample-rate", RENDER_SAMPLE_RATE);
  const Owned<fluid_synth_t, delete_fluid_synth> synth(new_fluid_synth(settings.get()));
  if (!synth) throw RenderError("cannot start the synthesizer");
  if (fluid_synth_sfload(synth.get(), soundfont->c_str(), 1) == FLUID_FAILED)
    throw RenderError(fmt::format("cannot load the soundfont {}", soundfont->string()));
  const Owned<fluid_player_t, delete_fluid_player> player(new_fluid_player(synth.get()));
  if (!player || fluid_player_add(player.get(), clip.c_str()) != FLUID_OK)
    throw RenderError(fmt::format("the synthesizer cannot read {}", clip.string()));
  const Owned<fluid_file_renderer_t, delete_fluid_file_renderer> renderer(
      new_fluid_file_renderer(synth.get()));
  if (!renderer) throw RenderError(fmt::format("cannot write {}", wav.string()));

  if (fluid_player_play(player.get()) != FLUID_OK) throw RenderError("the synthesizer cannot play the clip");
  while (fluid_player_get_status(player.get()) == FLUID_PLAYER_PLAYING)
    if (fluid_file_renderer_process_block(renderer.get()) != FLUID_OK)
      throw RenderError(fmt::format("cannot write {}", wav.string()));
  // A second more, so the last notes ring out instead of stopping dead.
  int period = 64;
  fluid_settings_getint(settings.get(), "audio.period-size", &period);
  for (int done = 0; done < RENDER_SAMPLE_RATE; done += std::max(1, period))
    if (fluid_file_renderer_process_block(renderer.get()) != FLUID_OK)
      throw RenderError(fmt::format("cannot write {}", wav.string()));
}

}  // namespace midi_view
