// The one place that picks the speech layer of the system being built for.
// The macOS layer (Speech framework) would be chosen here; every build made
// on this project's machines uses the offline pocketsphinx recogniser.
#include "pocketsphinx_recognizer.hpp"
#include "recognizer.hpp"

namespace transcribe {

std::unique_ptr<SpeechPlatform> make_speech_platform(RunLoop& main_loop) {
  return make_pocketsphinx_platform(main_loop);
}

}  // namespace transcribe
