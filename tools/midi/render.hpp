// Renders a clip to a WAV file through a General MIDI synthesizer with a
// soundfont, so an edit can be heard. The synthesizer is optional: a build
// without it keeps every other command, and render_wav says what to install.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>

namespace midi_view {

// Rendering is impossible here: no synthesizer in this build, no soundfont
// on this machine, or a file the synthesizer refused. The message says
// what to do about it.
class RenderError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The sample rate of every rendering.
inline constexpr int RENDER_SAMPLE_RATE = 44100;

// Returns true when this build has a synthesizer.
bool rendering_built();

// Returns the soundfont to render with: QUAVIX_SOUNDFONT when set (whether
// or not it exists: rendering then names it), else the first General MIDI
// soundfont Debian's packages install; nothing when there is none.
std::optional<std::filesystem::path> find_soundfont();

// Renders the MIDI file `clip` into `wav` (16-bit stereo PCM, with a second
// of release after the last note). Throws RenderError.
void render_wav(const std::filesystem::path& clip, const std::filesystem::path& wav);

}  // namespace midi_view
