#include "modes.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>

#include "command_line.hpp"

namespace transcribe {

namespace {

// Shared by a mode and its result callback. The cells are written by the
// callback (on the main thread) before it gives `done`, and read after it.
struct RunState {
  DoneSignal done{0};
  std::optional<std::string> final_text;
  std::optional<std::string> error_text;
};

constexpr std::size_t READ_CHUNK = 64 * 1024;

// Ends the run after the wait: the final text, else the error, else "no result before end".
[[noreturn]] void _finish(const ToolContext& context, const RunState& state, const char* success_member) {
  if (state.final_text) emit(context, {{success_member, *state.final_text}});
  emit(context,
       {{"error", "recognition_failed"}, {"detail", state.error_text.value_or("no result before end")}});
}

}  // namespace

void emit(const ToolContext& context, const Fields& fields) {
  emit(fields, context.output_fd, context.exit_fn);
}

void authorizeOrExit(const ToolContext& context) {
  std::binary_semaphore answered{0};
  // Shared with the callback, which may run late on another thread.
  auto status = std::make_shared<std::atomic<int>>(0);
  context.platform.request_authorization([status, &answered](AuthorizationStatus received) {
    status->store(static_cast<int>(received));
    answered.release();
  });
  answered.acquire();  // no time limit: the system may be asking the user
  if (status->load() != static_cast<int>(AuthorizationStatus::authorized))
    emit(context, {{"error", "auth_denied"}});
}

std::unique_ptr<SpeechRecognizer> makeRecognizerOrExit(const ToolContext& context) {
  auto recognizer = context.platform.make_default_recognizer();
  if (!recognizer || !recognizer->is_available()) emit(context, {{"error", "recognizer_unavailable"}});
  return recognizer;
}

void read_stdin_frames(int fd, const AudioFormat& format, AudioBufferRequest& request) {
  std::vector<char> pending;
  std::vector<char> chunk(READ_CHUNK);
  while (true) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    // A failed read ends the input like its end does: what arrived is still recognised.
    if (n <= 0) {
      request.end_audio();
      return;
    }
    pending.insert(pending.end(), chunk.begin(), chunk.begin() + n);
    const std::size_t usable = pending.size() / 4 * 4;
    if (usable == 0) continue;
    const std::size_t frames = usable / 4;
    if (auto buffer = PcmBuffer::make(format, frames); buffer && !buffer->planes.empty()) {
      buffer->frame_length = frames;
      std::memcpy(buffer->planes[0].data(), pending.data(), usable);
      request.append_audio_buffer(*buffer);
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(usable));
  }
}

void runStreamMode(const ToolContext& context, double rate) {
  authorizeOrExit(context);
  auto recognizer = makeRecognizerOrExit(context);

  RequestOptions options;
  options.should_report_partial_results = true;
  options.requires_on_device_recognition = recognizer->supports_on_device_recognition();
  auto request = recognizer->make_buffer_request(options);

  const auto format = AudioFormat::standard(rate, 1);
  if (!format) emit(context, {{"error", "bad_format"}});

  auto state = std::make_shared<RunState>();
  const int output_fd = context.output_fd;
  auto task =
      recognizer->start_task(request, [state, output_fd](const std::optional<RecognitionResult>& result,
                                                         const std::optional<std::string>& error) {
        if (result) {
          if (result->is_final) {
            state->final_text = result->formatted_text;
            state->done.release();
            return;
          }
          writeLine({{"partial", result->formatted_text}}, output_fd);
        }
        if (error) {
          state->error_text = *error;
          state->done.release();
        }
      });

  // The reader may outlive this mode (the process ends while it waits for input).
  std::thread([fd = context.input_fd, format = *format, request] {
    read_stdin_frames(fd, format, *request);
  }).detach();

  const auto deadline = Clock::now() + context.stream_deadline;
  pumpUntil(state->done, deadline, context.main_loop, [&] {
    task->cancel();
    emit(context, {{"error", "recognition_failed"}, {"detail", "timeout"}});
  });
  _finish(context, *state, "final");
}

void runFileMode(const ToolContext& context, const std::string& path) {
  std::error_code ignored;
  const auto location = std::filesystem::absolute(path, ignored);
  struct stat info;
  if (location.empty() || ::stat(location.c_str(), &info) != 0) emit(context, {{"error", "file_not_found"}});

  authorizeOrExit(context);
  auto recognizer = makeRecognizerOrExit(context);

  RequestOptions options;
  options.should_report_partial_results = false;
  options.requires_on_device_recognition = recognizer->supports_on_device_recognition();

  auto state = std::make_shared<RunState>();
  recognizer->start_file_task(
      location.string(), options,
      [state](const std::optional<RecognitionResult>& result, const std::optional<std::string>& error) {
        if (result && result->is_final) {
          state->final_text = result->formatted_text;
          state->done.release();
          return;
        }
        if (error) {
          state->error_text = *error;
          state->done.release();
        }
      });

  const auto deadline = Clock::now() + context.file_deadline;
  pumpUntil(state->done, deadline, context.main_loop, [&] {
    emit(context, {{"error", "recognition_failed"}, {"detail", "timeout"}});
  });
  _finish(context, *state, "text");
}

void run_tool(const ToolContext& context, const std::vector<std::string>& args) {
  const CommandLine line = parse_command_line(args);
  switch (line.mode) {
    case Mode::stream:
      runStreamMode(context, line.rate);
    case Mode::file:
      runFileMode(context, line.path);
    case Mode::usage:
      break;
  }
  emit(context, {{"error", "usage"}});
}

}  // namespace transcribe
