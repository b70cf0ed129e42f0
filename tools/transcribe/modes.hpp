// The tool's two recognition modes and the steps they share: authorisation,
// recogniser creation, the stdin reader of stream mode and the dispatch from
// the command line. Each mode ends the process with exactly one terminating
// line (through ToolContext::exit_fn).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/unique_fd.hpp"

#include "output.hpp"
#include "recognizer.hpp"
#include "run_loop.hpp"

namespace transcribe {

inline constexpr std::chrono::seconds STREAM_DEADLINE{65};
inline constexpr std::chrono::seconds FILE_DEADLINE{60};

// Everything a mode reaches outside itself. The tool uses the defaults;
// tests substitute descriptors, deadlines and an exit function that throws.
struct ToolContext {
  ToolContext(SpeechPlatform& speech, RunLoop& loop) : platform(speech), main_loop(loop) {}

  SpeechPlatform& platform;
  RunLoop& main_loop;
  int input_fd = STDIN_FILENO;
  int output_fd = STDOUT_FILENO;
  Clock::duration stream_deadline = STREAM_DEADLINE;
  Clock::duration file_deadline = FILE_DEADLINE;
  ExitFunction exit_fn;
};

// Writes `fields` to the context's output and ends the process.
[[noreturn]] void emit(const ToolContext& context, const Fields& fields);

// Returns when speech recognition is authorised; otherwise emits "auth_denied".
void authorize_or_exit(const ToolContext& context);

// Returns an available recogniser; otherwise emits "recognizer_unavailable".
std::unique_ptr<SpeechRecognizer> make_recognizer_or_exit(const ToolContext& context);

// Reads raw float32 mono frames from `fd` until end of input, appending one
// buffer of every whole frame received per read; a trailing partial frame
// waits for the next read and is dropped at the end. Then ends the audio.
// Returns early, without ending the audio, once `stop_fd` turns readable
// (a byte written or its write end closed); -1 means no stop descriptor.
void read_stdin_frames(int fd, const AudioFormat& format, AudioBufferRequest& request, int stop_fd = -1);

// Runs read_stdin_frames on a thread of its own for stream mode. stop() (and
// the destructor) wakes the reader through a pipe and joins it, so a mode
// that ends before the input does leaves no thread behind.
class StdinReader {
 public:
  StdinReader(int fd, const AudioFormat& format, std::shared_ptr<AudioBufferRequest> request);
  ~StdinReader();
  StdinReader(const StdinReader&) = delete;
  StdinReader& operator=(const StdinReader&) = delete;

  // Stops the reader and waits for it; safe to call more than once.
  void stop();

 private:
  core::UniqueFd stop_read_;
  core::UniqueFd stop_write_;
  std::thread thread_;
};

[[noreturn]] void run_stream_mode(const ToolContext& context, double rate);
[[noreturn]] void run_file_mode(const ToolContext& context, const std::string& path);

// Runs the mode `args` (program name first) ask for, or emits "usage".
[[noreturn]] void run_tool(const ToolContext& context, const std::vector<std::string>& args);

}  // namespace transcribe
