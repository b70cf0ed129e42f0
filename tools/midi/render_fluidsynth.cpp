// The renderer on libfluidsynth: its MIDI player, timed by the samples it
// renders rather than by a clock, drives its synthesizer into its file
// renderer, so a clip renders as fast as the machine allows. The library is
// loaded when the first clip is rendered: linked, its chain of audio, X11 and
// Wayland libraries (sixty-odd) cost every run of the tools about 10 ms of
// start-up, rendering or not.
#include <dlfcn.h>
#include <fluidsynth.h>

#include <fmt/format.h>

#include <memory>

#include "midi/loading.hpp"
#include "render.hpp"

namespace midi_view {
namespace {

// The library's functions this renderer calls.
struct FluidApi {
  decltype(&::fluid_set_log_function) set_log_function;
  decltype(&::new_fluid_settings) new_settings;
  decltype(&::delete_fluid_settings) delete_settings;
  decltype(&::fluid_settings_setstr) settings_setstr;
  decltype(&::fluid_settings_setint) settings_setint;
  decltype(&::fluid_settings_setnum) settings_setnum;
  decltype(&::fluid_settings_getint) settings_getint;
  decltype(&::new_fluid_synth) new_synth;
  decltype(&::delete_fluid_synth) delete_synth;
  decltype(&::fluid_synth_sfload) synth_sfload;
  decltype(&::new_fluid_player) new_player;
  decltype(&::delete_fluid_player) delete_player;
  decltype(&::fluid_player_add) player_add;
  decltype(&::fluid_player_play) player_play;
  decltype(&::fluid_player_get_status) player_get_status;
  decltype(&::new_fluid_file_renderer) new_file_renderer;
  decltype(&::delete_fluid_file_renderer) delete_file_renderer;
  decltype(&::fluid_file_renderer_process_block) file_renderer_process_block;
};

template <typename Function>
void bind_symbol(void* library, Function& slot, const char* name) {
  void* symbol = ::dlsym(library, name);
  if (symbol == nullptr) throw RenderError(fmt::format("libfluidsynth lacks {}", name));
  slot = reinterpret_cast<Function>(symbol);
}

FluidApi load() {
  void* library = ::dlopen("libfluidsynth.so.3", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* reason = ::dlerror();
    throw RenderError(fmt::format("cannot load libfluidsynth: {}", reason ? reason : "unknown reason"));
  }
  FluidApi api{};
  bind_symbol(library, api.set_log_function, "fluid_set_log_function");
  bind_symbol(library, api.new_settings, "new_fluid_settings");
  bind_symbol(library, api.delete_settings, "delete_fluid_settings");
  bind_symbol(library, api.settings_setstr, "fluid_settings_setstr");
  bind_symbol(library, api.settings_setint, "fluid_settings_setint");
  bind_symbol(library, api.settings_setnum, "fluid_settings_setnum");
  bind_symbol(library, api.settings_getint, "fluid_settings_getint");
  bind_symbol(library, api.new_synth, "new_fluid_synth");
  bind_symbol(library, api.delete_synth, "delete_fluid_synth");
  bind_symbol(library, api.synth_sfload, "fluid_synth_sfload");
  bind_symbol(library, api.new_player, "new_fluid_player");
  bind_symbol(library, api.delete_player, "delete_fluid_player");
  bind_symbol(library, api.player_add, "fluid_player_add");
  bind_symbol(library, api.player_play, "fluid_player_play");
  bind_symbol(library, api.player_get_status, "fluid_player_get_status");
  bind_symbol(library, api.new_file_renderer, "new_fluid_file_renderer");
  bind_symbol(library, api.delete_file_renderer, "delete_fluid_file_renderer");
  bind_symbol(library, api.file_renderer_process_block, "fluid_file_renderer_process_block");
  // Keeps the library's warnings and notes off the terminal; errors are
  // reported through the calls that fail.
  for (const int level : {FLUID_WARN, FLUID_INFO, FLUID_DBG})
    api.set_log_function(level, nullptr, nullptr);
  return api;  // the library stays loaded for the life of the process
}

const FluidApi& fluid_api() {
  static const FluidApi api = load();  // thread-safe; a failed load is retried on the next call
  return api;
}

template <typename T>
using Owned = std::unique_ptr<T, void (*)(T*)>;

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
  const FluidApi& fluid = fluid_api();

  const Owned<fluid_settings_t> settings(fluid.new_settings(), fluid.delete_settings);
  if (!settings) throw RenderError("cannot start the synthesizer");
  fluid.settings_setstr(settings.get(), "audio.file.name", wav.c_str());
  fluid.settings_setstr(settings.get(), "audio.file.type", "wav");
  fluid.settings_setstr(settings.get(), "audio.file.format", "s16");
  fluid.settings_setstr(settings.get(), "player.timing-source", "sample");
  fluid.settings_setint(settings.get(), "synth.lock-memory", 0);
  fluid.settings_setnum(settings.get(), "synth.sample-rate", RENDER_SAMPLE_RATE);
  const Owned<fluid_synth_t> synth(fluid.new_synth(settings.get()), fluid.delete_synth);
  if (!synth) throw RenderError("cannot start the synthesizer");
  if (fluid.synth_sfload(synth.get(), soundfont->c_str(), 1) == FLUID_FAILED)
    throw RenderError(fmt::format("cannot load the soundfont {}", soundfont->string()));
  const Owned<fluid_player_t> player(fluid.new_player(synth.get()), fluid.delete_player);
  if (!player || fluid.player_add(player.get(), clip.c_str()) != FLUID_OK)
    throw RenderError(fmt::format("the synthesizer cannot read {}", clip.string()));
  const Owned<fluid_file_renderer_t> renderer(fluid.new_file_renderer(synth.get()),
                                              fluid.delete_file_renderer);
  if (!renderer) throw RenderError(fmt::format("cannot write {}", wav.string()));

  if (fluid.player_play(player.get()) != FLUID_OK) throw RenderError("the synthesizer cannot play the clip");
  while (fluid.player_get_status(player.get()) == FLUID_PLAYER_PLAYING)
    if (fluid.file_renderer_process_block(renderer.get()) != FLUID_OK)
      throw RenderError(fmt::format("cannot write {}", wav.string()));
  // A second more, so the last notes ring out instead of stopping dead.
  int period = 64;
  fluid.settings_getint(settings.get(), "audio.period-size", &period);
  for (int done = 0; done < RENDER_SAMPLE_RATE; done += std::max(1, period))
    if (fluid.file_renderer_process_block(renderer.get()) != FLUID_OK)
      throw RenderError(fmt::format("cannot write {}", wav.string()));
}

}  // namespace midi_view
