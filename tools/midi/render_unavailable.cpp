// The renderer of a build without a synthesizer.
#include "render.hpp"

namespace midi_view {

bool rendering_built() {
  return false;
}

void render_wav(const std::filesystem::path&, const std::filesystem::path&) {
  throw RenderError(
      "this build cannot render audio: it was built without libfluidsynth (install it and a General MIDI "
      "soundfont with 'bash scripts/setup.sh --audio', then rebuild)");
}

}  // namespace midi_view
