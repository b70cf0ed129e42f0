// The offline recogniser of the Linux build, on pocketsphinx with its US
// English model: authorisation always succeeds, the recogniser is
// unavailable when the model files are missing, stream requests report a
// partial result after each buffer that changes the hypothesis, and files
// are read with libsndfile (WAV, FLAC, OGG, AIFF, ...). Audio is resampled
// to the model's 16 kHz with libsoxr.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "recognizer.hpp"

namespace transcribe {

// Environment variable naming the model directory (the one holding
// "en-us/", "en-us.lm.bin" and "cmudict-en-us.dict").
inline constexpr const char* MODEL_DIR_VARIABLE = "ORVANE_TRANSCRIBE_MODEL_DIR";
inline constexpr const char* DEFAULT_MODEL_DIR = "/usr/share/pocketsphinx/model/en-us";

// The model's sample rate.
inline constexpr double DECODER_SAMPLE_RATE = 16000.0;

struct ModelFiles {
  std::string acoustic_model;  // directory
  std::string language_model;
  std::string dictionary;

  // Returns the files under `dir`, or nothing when one of them is missing.
  static std::optional<ModelFiles> find(const std::string& dir);
};

// A word a producer dictates and its pronunciation in the model's phones.
// "word(2)" adds a second pronunciation.
struct DictationWord {
  const char* word;
  const char* phones;
};
extern const std::vector<DictationWord> DICTATION_WORDS;

// Returns the last error pocketsphinx logged (its other output is dropped).
std::string last_decoder_error();

std::unique_ptr<SpeechPlatform> make_pocketsphinx_platform(RunLoop& main_loop);

}  // namespace transcribe
