// Measures how long storing a transcription takes when the MIDI output folder
// already holds many outputs of the same name: EXISTING files
// "take_transcribed.mid", "take_transcribed_2.mid", ... are made first, then
// ROUNDS more transcriptions of "take" are stored one after another through
// the service's own writer. Prints the first store (it may learn the folder)
// and the mean and slowest of the rest.
//
// Usage: output_names_bench [EXISTING [ROUNDS]]   (defaults: 20000, 200)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "audio/transcribe.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

void touch(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd >= 0) ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  const long existing = argc > 1 ? std::atol(argv[1]) : 20000;
  const long rounds = argc > 2 ? std::atol(argv[2]) : 200;
  char pattern[] = "/tmp/quavix_output_names_XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const fs::path dir = pattern;
  if (existing >= 1) touch(dir / "take_transcribed.mid");
  for (long n = 2; n <= existing; ++n)
    touch(dir / ("take_transcribed_" + std::to_string(n) + ".mid"));

  const std::string bytes(64, 'M');
  std::vector<double> times;
  fs::path last;
  for (long i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    last = audio::write_transcribed_midi(dir, "take", bytes);
    times.push_back(ms(Clock::now() - start));
  }
  const double first = times.front();
  times.erase(times.begin());
  double sum = 0;
  for (double t : times)
    sum += t;
  const double mean = times.empty() ? 0 : sum / static_cast<double>(times.size());
  const double slowest = times.empty() ? 0 : *std::max_element(times.begin(), times.end());
  std::printf("existing=%ld rounds=%ld last=%s\n", existing, rounds, last.filename().c_str());
  std::printf("first store: %.3f ms\n", first);
  std::printf("later stores: mean %.3f ms, slowest %.3f ms\n", mean, slowest);
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return 0;
}
