// Shared pieces of the audio tests: a clean transcription environment, Base64
// for scripted answers, and the MIDI file the fake service sends back.
#pragma once

#include <openssl/evp.h>

#include <string>

#include "llm/fake_provider.hpp"
#include "llm/scoped_env.hpp"

namespace audio_testing {

inline std::string base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

inline std::string midi_bytes() {
  return llm_testing::read_file(TESTDATA_DIR "/c-major-scale.mid");
}

// Every variable that chooses the transcription endpoint, unset.
inline void clear_transcribe_environment(llm_testing::ScopedEnv& env) {
  for (const char* name : {"ORVANE_TRANSCRIBE_PROXY_URL", "ORVANE_TRANSCRIBE_BETA_TOKEN", "ORVANE_PROXY_URL",
                           "ORVANE_BETA_TOKEN", "ORVANE_TRANSCRIBE_URL", "ORVANE_TRANSCRIBE_TOKEN",
                           "ORVANE_APP_VERSION", "ORVANE_BETA_INSTALL_ID"}) {
    env.set(name, std::nullopt);
  }
}

}  // namespace audio_testing
