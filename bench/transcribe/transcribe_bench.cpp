// Measures orvane-transcribe end to end: start-up, time to the first partial
// line when speech arrives in real time, real-time factor of stream and file
// recognition, and the tool's peak memory.
//
// Usage: transcribe_bench [TOOL [TESTDATA_DIR]]
#include <fcntl.h>
#include <poll.h>
#include <sndfile.h>
#include <soxr.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double to_seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// One line of the tool's output without its newline, stamped when this program read it from the
// pipe, so buffering inside the tool counts towards the time.
struct Line {
  double at;  // seconds since start
  std::string text;
};

struct Outcome {
  std::vector<Line> lines;
  double wall = 0;
  double cpu = 0;  // user + system seconds of the tool
  // Taken from ru_maxrss, which Linux reports in KiB; print_outcome divides by 1024 to get MiB.
  long peak_kib = 0;
  // The tool's exit code, or -1 when it did not end by exiting, for example when a signal killed
  // it.
  int status = -1;
};

// Runs the tool with `args`; feeds `audio` (float32 mono) in chunks of
// `chunk` frames, pacing them in real time at `rate` when `realtime`.
Outcome run_tool(const std::string& tool, const std::vector<std::string>& args,
                 const std::vector<float>& audio, double rate, bool realtime, std::size_t chunk = 960) {
  // `in` carries audio to the tool's stdin and `out` carries its stdout back; index 0 is the read
  // end and 1 the write end. Each process closes the ends it doesn't use, since a pipe reports end
  // of file only after every copy of its write end is closed.
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[1]);
    ::close(out[0]);
    std::vector<std::string> copies = args;
    // execv wants mutable char pointers ending in a null, with the program path as argv[0].
    // `copies` owns the argument text and must live until the exec. If execv returns, it failed,
    // and the child exits with 127.
    std::vector<char*> argv{const_cast<char*>(tool.c_str())};
    for (auto& a : copies)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(tool.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::fcntl(in[1], F_SETFL, O_NONBLOCK);

  Outcome outcome;
  std::string pending_out;
  const char* bytes = reinterpret_cast<const char*>(audio.data());
  // `total`, `sent` and `allowed` count bytes, at 4 per float sample, while `chunk` and `rate`
  // count frames.
  const std::size_t total = audio.size() * 4;
  std::size_t sent = 0;
  bool input_open = true;
  // With no audio the tool sees end of input at once; the start-up and file runs use this.
  if (total == 0) {
    ::close(in[1]);
    input_open = false;
  }
  while (true) {
    // How much audio may have been sent by now.
    std::size_t allowed = total;
    if (realtime) {
      const double elapsed = to_seconds(Clock::now() - start);
      // Whole chunks that have elapsed, plus one so that the first goes out immediately. At 48000
      // Hz and 0.05 s, 2400 frames round down to 1920, or 7680 bytes; one more chunk of 3840
      // allows 11520.
      allowed = std::min(total, static_cast<std::size_t>(elapsed * rate) / chunk * chunk * 4 + chunk * 4);
    }
    if (input_open && sent < allowed) {
      // The pipe is non-blocking, so a full one cannot stall the reading of output below. A short
      // or failed write leaves the rest for the next pass.
      const ssize_t n = ::write(in[1], bytes + sent, allowed - sent);
      if (n > 0) sent += static_cast<std::size_t>(n);
    }
    if (input_open && sent == total) {
      ::close(in[1]);
      input_open = false;
    }
    // poll ignores a negative descriptor. The input end is also left out while no byte is due,
    // because a writable pipe would make poll return at once and the loop would spin.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {input_open ? in[1] : -1, POLLOUT, 0}};
    // Real-time pacing needs a short wait, as the next chunk falls due by the clock and not by a
    // pipe event; 5 ms is well under the 20 ms that 960 frames last at 48000 Hz.
    const int timeout_ms = realtime ? 5 : 50;
    ::poll(fds, input_open && sent < allowed ? 2 : 1, timeout_ms);
    // POLLHUP matters once the tool has closed its output: read then drains what is left and
    // returns 0, which ends the loop.
    if (fds[0].revents & (POLLIN | POLLHUP)) {
      char buffer[4096];
      const ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      pending_out.append(buffer, static_cast<std::size_t>(n));
      std::size_t pos;
      // One read may hold several lines or part of one. An unfinished line waits in pending_out,
      // and text that never gets a newline is not recorded.
      while ((pos = pending_out.find('\n')) != std::string::npos) {
        outcome.lines.push_back({to_seconds(Clock::now() - start), pending_out.substr(0, pos)});
        pending_out.erase(0, pos + 1);
      }
    }
  }
  // Reached with input still open when the tool closes its output before taking all the audio.
  if (input_open) ::close(in[1]);
  ::close(out[0]);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  // Taken after wait4, so wall time includes the tool's exit as well as its last output.
  outcome.wall = to_seconds(Clock::now() - start);
  outcome.peak_kib = usage.ru_maxrss;
  outcome.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

// Reads headerless 16-bit mono samples at 16 kHz, in the machine's byte order, and resamples them
// to `rate`.
std::vector<float> load_goforward_audio(const std::string& dir, double rate) {
  std::ifstream in(dir + "/goforward.raw", std::ios::binary);
  std::vector<char> pcm((std::istreambuf_iterator<char>(in)), {});
  std::vector<float> samples(pcm.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    int16_t v;
    std::memcpy(&v, pcm.data() + 2 * i, 2);
    samples[i] = static_cast<float>(v) / 32768.0f;
  }
  // Sized for the rate ratio plus 16 spare frames for rounding: 16000 samples at 48000 Hz get room
  // for 48016. The resize below trims this to what soxr produced.
  std::vector<float> out(static_cast<std::size_t>(static_cast<double>(samples.size()) * rate / 16000) + 16);
  std::size_t produced = 0;
  soxr_oneshot(16000, rate, 1, samples.data(), samples.size(), nullptr, out.data(), out.size(), &produced,
               nullptr, nullptr, nullptr);
  out.resize(produced);
  return out;
}

double speech_onset(const std::vector<float>& audio, double rate) {
  // Speech is taken to start at the first sample louder than 5% of full scale; audio that never
  // gets there yields 0.
  for (std::size_t i = 0; i < audio.size(); ++i) {
    if (std::fabs(audio[i]) > 0.05f) return static_cast<double>(i) / rate;
  }
  return 0;
}

void print_outcome(const char* name, const Outcome& o, double audio_seconds) {
  std::printf(
      "%-34s wall %6.2f s  cpu %6.2f s  audio %6.2f s  RTF %5.2f (cpu %4.2f)  peak %6.1f MiB  exit %d\n",
      name, o.wall, o.cpu, audio_seconds, audio_seconds > 0 ? o.wall / audio_seconds : 0.0,
      audio_seconds > 0 ? o.cpu / audio_seconds : 0.0, static_cast<double>(o.peak_kib) / 1024, o.status);
  if (!o.lines.empty()) std::printf("%-34s last line: %s\n", "", o.lines.back().text.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const std::string tool = argc > 1 ? argv[1] : TRANSCRIBE_BINARY;
  const std::string data = argc > 2 ? argv[2] : TESTDATA_DIR;
  constexpr double RATE = 48000;

  const std::vector<float> one = load_goforward_audio(data, RATE);
  // About 15 s: the phrase five times with half a second of silence between.
  std::vector<float> long_audio;
  for (int i = 0; i < 5; ++i) {
    long_audio.insert(long_audio.end(), one.begin(), one.end());
    long_audio.insert(long_audio.end(), static_cast<std::size_t>(RATE / 2), 0.0f);
  }
  const double long_seconds = static_cast<double>(long_audio.size()) / RATE;

  // This run is also the baseline whose wall and CPU times are subtracted from the two 15 s runs
  // below.
  const Outcome startup = run_tool(tool, {"--stream"}, {}, RATE, false);
  print_outcome("start-up (empty stream)", startup, 0);

  // Real time, speech at once (start-up included) and after 1.5 s of silence
  // (the tool ready when the speaker starts).
  std::vector<float> late = std::vector<float>(static_cast<std::size_t>(RATE * 1.5), 0.0f);
  late.insert(late.end(), one.begin(), one.end());
  struct Live {
    const char* name;
    const std::vector<float>* audio;
  };
  for (const Live& live_case :
       {Live{"stream, real time, 2.8 s", &one}, Live{"stream, real time, 1.5 s lead", &late}}) {
    const auto& audio = *live_case.audio;
    const double seconds = static_cast<double>(audio.size()) / RATE;
    const Outcome live = run_tool(tool, {"--stream"}, audio, RATE, true);
    const double onset = speech_onset(audio, RATE);
    // Stays -1 if the tool prints no partial line.
    double first_partial = -1;
    for (const auto& line : live.lines) {
      // A plain search for the quoted word, without parsing the line.
      if (line.text.find("\"partial\"") != std::string::npos) {
        first_partial = line.at;
        break;
      }
    }
    print_outcome(live_case.name, live, seconds);
    std::printf("%-34s speech starts at %.2f s; first partial at %.2f s (%.2f s after speech)\n", "", onset,
                first_partial, first_partial - onset);
    // Paced input ends about `seconds` after the start, so a last line at 3.1 s for 2.8 s of audio
    // gives 0.3 s.
    if (!live.lines.empty())
      std::printf("%-34s final %.2f s after the end of input\n", "", live.lines.back().at - seconds);
  }

  const Outcome fast = run_tool(tool, {"--stream"}, long_audio, RATE, false);
  print_outcome("stream, as fast as possible, 15 s", fast, long_seconds);
  std::printf("%-34s RTF without start-up %.2f (cpu %.2f)\n", "", (fast.wall - startup.wall) / long_seconds,
              (fast.cpu - startup.cpu) / long_seconds);

  // File mode: the same 15 s written as a 44.1 HZ stereo FLAC.
  const std::string flac =
      (std::filesystem::temp_directory_path() / ("transcribe-bench-" + std::to_string(::getpid()) + ".flac"))
          .string();
  {
    std::vector<float> at44(static_cast<std::size_t>(static_cast<double>(long_audio.size()) * 44100 / RATE) +
                            16);
    std::size_t produced = 0;
    soxr_oneshot(RATE, 44100, 1, long_audio.data(), long_audio.size(), nullptr, at44.data(), at44.size(),
                 &produced, nullptr, nullptr, nullptr);
    std::vector<float> stereo(produced * 2);
    // Both channels get the same sample, so frame i fills slots 2i and 2i + 1.
    for (std::size_t i = 0; i < produced; ++i)
      stereo[2 * i] = stereo[2 * i + 1] = at44[i];
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = 2;
    info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(flac.c_str(), SFM_WRITE, &info);
    if (file == nullptr) throw std::runtime_error("cannot write the FLAC file");
    sf_writef_float(file, stereo.data(), static_cast<sf_count_t>(produced));
    sf_close(file);
  }
  // The path is the only argument, and stdin is closed at once.
  const Outcome file = run_tool(tool, {flac}, {}, RATE, false);
  ::unlink(flac.c_str());
  print_outcome("file, 44.1 HZ stereo FLAC, 15 s", file, long_seconds);
  std::printf("%-34s RTF without start-up %.2f (cpu %.2f)\n", "", (file.wall - startup.wall) / long_seconds,
              (file.cpu - startup.cpu) / long_seconds);
  return 0;
}
