// The tool's two recognition modes and the steps they share: authorisation,
// recogniser creation, the stdin reader of stream mode and the dispatch from
// the command line. Each mode ends the process with exactly one terminating
// line (through ToolContext::exit_fn).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "output.hpp"
#include "recognizer.hpp"
#include "run_loop.hpp"

namespace transcribe {

inline constexpr std::chrono::seconds STREAM_DEADLINE{65};
inline constexpr std::chrono::seconds FILE_DEADLINE{60};

// Everything a mode reaches outside itself. The tool uses the defaults;
// tests substitute descriptors, deadlines and an exit function that throws.
struct ToolContext {
  ToolContext(SpeechPlatform& platform, RunLoop& main_loop) : platform(platform), main_loop(main_loop) {}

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
void authorizeOrExit(const ToolContext& context);

// Returns an available recogniser; otherwise emits "recognizer_unavailable".
std::unique_ptr<SpeechRecognizer> makeRecognizerOrExit(const ToolContext& context);

// Reads raw float32 mono frames from `fd` until end of input, appending one
// buffer of every whole frame received per read; a trailing partial frame
// waits for the next read and is dropped at the end. Then ends the audio.
void read_stdin_frames(int fd, const AudioFormat& format, AudioBufferRequest& request);

[[noreturn]] void runStreamMode(const ToolContext& context, double rate);
[[noreturn]] void runFileMode(const ToolContext& context, const std::string& path);

// Runs the mode `args` (program name first) ask for, or emits "usage".
[[noreturn]] void run_tool(const ToolContext& context, const std::vector<std::string>& args);

}  // namespace transcribe
