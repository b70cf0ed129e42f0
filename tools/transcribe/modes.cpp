/*
 * Carries one run from the parsed command line to its terminating line. run_tool picks a mode; the
 * mode obtains authorisation and a recogniser, starts a task, then pumps the main loop until the
 * task's callback releases the signal in a shared RunState or the deadline passes. In stream mode
 * a StdinReader thread feeds the audio request meanwhile. The checks rely on emit not returning:
 * the code after them uses their values without testing again.
 */
#include "modes.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>

#include "cli/version.hpp"
#include "command_line.hpp"

namespace transcribe {

namespace {

// Shared by a mode and its result callback. The cells are written by the
// callback (on the main thread) before it gives `done`, and read after it.
struct RunState {
  // Starts at zero; a final result or an error releases it, a partial result does not.
  DoneSignal done{0};
  std::optional<std::string> final_text;
  std::optional<std::string> error_text;
};

constexpr std::size_t READ_CHUNK = 64 * 1024;

// Ends the run after the wait: the final text, else the error, else "no result before end".
[[noreturn]] void finish(const ToolContext& context, const RunState& state, const char* success_member) {
  // An empty final text still counts as a result, since only the presence of the optional is
  // tested. The second emit is reached only without one.
  if (state.final_text) emit(context, {{success_member, *state.final_text}});
  emit(context,
       {{"error", "recognition_failed"}, {"detail", state.error_text.value_or("no result before end")}});
}

}  // namespace

void emit(const ToolContext& context, const Fields& fields) {
  emit(fields, context.output_fd, context.exit_fn);
}

void authorize_or_exit(const ToolContext& context) {
  std::binary_semaphore answered{0};
  // Shared with the callback, which may run late on another thread.
  auto status = std::make_shared<std::atomic<int>>(0);
  context.platform.request_authorization([status, &answered](AuthorizationStatus received) {
    // Stored before the release, so the waiting thread finds the answer once acquire returns.
    status->store(static_cast<int>(received));
    answered.release();
  });
  answered.acquire();  // no time limit: the system may be asking the user
  if (status->load() != static_cast<int>(AuthorizationStatus::authorized))
    emit(context, {{"error", "auth_denied"}});
}

std::unique_ptr<SpeechRecognizer> make_recognizer_or_exit(const ToolContext& context) {
  auto recognizer = context.platform.make_default_recognizer();
  if (!recognizer || !recognizer->is_available()) emit(context, {{"error", "recognizer_unavailable"}});
  return recognizer;
}

namespace {

// Waits until `fd` has input or `stop_fd` turns readable; false on the latter.
bool wait_for_input(int fd, int stop_fd) {
  // poll ignores a negative descriptor and leaves its revents at 0, so a stop_fd of -1 never
  // reports a stop.
  pollfd watched[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  while (true) {
    const int ready = ::poll(watched, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    // A failed poll is left to the read below, which then reports the input's state.
    if (ready < 0) return true;
    // The stop wins when both descriptors are ready. Any event bit counts, because a closed write
    // end may show as POLLHUP without POLLIN.
    if (watched[1].revents != 0) return false;
    return true;
  }
}

}  // namespace

void read_stdin_frames(int fd, const AudioFormat& format, AudioBufferRequest& request, int stop_fd) {
  std::vector<char> pending;
  std::vector<char> chunk(READ_CHUNK);
  while (true) {
    if (!wait_for_input(fd, stop_fd)) return;
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    // A failed read ends the input like its end does: what arrived is still recognised.
    if (n <= 0) {
      request.end_audio();
      return;
    }
    pending.insert(pending.end(), chunk.begin(), chunk.begin() + n);
    // A frame is one 4-byte float: 10 pending bytes give 8 usable bytes and 2 frames, and the last
    // 2 bytes stay in pending for the next read.
    const std::size_t usable = pending.size() / 4 * 4;
    if (usable == 0) continue;
    const std::size_t frames = usable / 4;
    if (auto buffer = PcmBuffer::make(format, frames); buffer && !buffer->planes.empty()) {
      // run_stream_task feeds exactly frame_length samples and skips a buffer where it is 0, so it
      // must be set before the buffer is queued.
      buffer->frame_length = frames;
      std::memcpy(buffer->planes[0].data(), pending.data(), usable);
      request.append_audio_buffer(*buffer);
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(usable));
  }
}

StdinReader::StdinReader(int fd, const AudioFormat& format, std::shared_ptr<AudioBufferRequest> request) {
  int ends[2];
  // Close-on-exec keeps a program started meanwhile from inheriting the write end; a copy held
  // there would hide the close that stop() uses as its signal.
  if (::pipe2(ends, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
  stop_read_.reset(ends[0]);
  stop_write_.reset(ends[1]);
  // The thread gets only the number of the stop descriptor, so stop_read_ must stay open until the
  // join. It holds its own share of the request.
  thread_ = std::thread([fd, format, request = std::move(request), stop_fd = stop_read_.get()] {
    read_stdin_frames(fd, format, *request, stop_fd);
  });
}

StdinReader::~StdinReader() {
  stop();
}

void StdinReader::stop() {
  // A joined thread is no longer joinable, which makes a second call, such as the destructor's,
  // return here.
  if (!thread_.joinable()) return;
  stop_write_.reset();  // the read end sees the pipe close
  thread_.join();
}

void run_stream_mode(const ToolContext& context, double rate) {
  authorize_or_exit(context);
  auto recognizer = make_recognizer_or_exit(context);

  RequestOptions options;
  options.should_report_partial_results = true;
  options.requires_on_device_recognition = recognizer->supports_on_device_recognition();
  auto request = recognizer->make_buffer_request(options);

  const auto format = AudioFormat::standard(rate, 1);
  if (!format) emit(context, {{"error", "bad_format"}});

  auto state = std::make_shared<RunState>();
  // Copied so that the callback depends on the descriptor alone and not on the context's lifetime.
  const int output_fd = context.output_fd;
  auto task =
      recognizer->start_task(request, [state, output_fd](const std::optional<RecognitionResult>& result,
                                                         const std::optional<std::string>& error) {
        if (result) {
          if (result->is_final) {
            // Set before the release, as finish reads it after the wait. The return below ignores
            // an error passed along with a final result, so the signal is released once.
            state->final_text = result->formatted_text;
            state->done.release();
            return;
          }
          write_line({{"partial", result->formatted_text}}, output_fd);
        }
        if (error) {
          state->error_text = *error;
          state->done.release();
        }
      });

  // Built after the checks above, so no reader thread exists while they can still end the run.
  StdinReader reader(context.input_fd, *format, request);

  // The time starts here, so waiting for the user's authorisation or for the model to load does
  // not count against it.
  const auto deadline = Clock::now() + context.stream_deadline;
  pump_until(state->done, deadline, context.main_loop, [&] {
    // Cancelling comes first so that the recogniser drops results still under way; the reader is
    // then joined before the terminating line goes out.
    task->cancel();
    reader.stop();
    emit(context, {{"error", "recognition_failed"}, {"detail", "timeout"}});
  });
  // An error can end the wait while standard input is still open, so the reader has to be woken,
  // not just joined.
  reader.stop();
  finish(context, *state, "final");
}

void run_file_mode(const ToolContext& context, const std::string& path) {
  std::error_code ignored;
  // On failure this returns an empty path, which the next check catches, so the error code is not
  // read.
  const auto location = std::filesystem::absolute(path, ignored);
  struct stat info;
  // Comes before authorisation, so a wrong path costs neither a question to the user nor a model
  // load. A directory passes here and is left for the recogniser to report.
  if (location.empty() || ::stat(location.c_str(), &info) != 0) emit(context, {{"error", "file_not_found"}});

  authorize_or_exit(context);
  auto recognizer = make_recognizer_or_exit(context);

  RequestOptions options;
  options.should_report_partial_results = false;
  options.requires_on_device_recognition = recognizer->supports_on_device_recognition();

  auto state = std::make_shared<RunState>();
  recognizer->start_file_task(
      location.string(), options,
      [state](const std::optional<RecognitionResult>& result, const std::optional<std::string>& error) {
        // Results that are not final are ignored, as file mode prints no partial lines.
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
  pump_until(state->done, deadline, context.main_loop, [&] {
    emit(context, {{"error", "recognition_failed"}, {"detail", "timeout"}});
  });
  finish(context, *state, "text");
}

namespace {

// Writes `text` (help or version, not a protocol line) and ends with status 0.
[[noreturn]] void print_and_exit(const ToolContext& context, const std::string& text) {
  {
    // Keeps the text from mixing with lines of other threads. The inner block releases the lock
    // before exit_fn runs.
    std::lock_guard lock(output_lock);
    for (std::size_t done = 0; done < text.size();) {
      const ssize_t wrote = ::write(context.output_fd, text.data() + done, text.size() - done);
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) std::_Exit(1);
      // write may take only part of the text; the next round continues after the bytes already
      // written.
      done += static_cast<std::size_t>(wrote);
    }
  }
  if (context.exit_fn) context.exit_fn(0);
  std::_Exit(0);
}

}  // namespace

void run_tool(const ToolContext& context, const std::vector<std::string>& args) {
  const CommandLine line = parse_command_line(args);
  // The cases need no break because the functions they call do not return; only usage reaches the
  // emit below.
  switch (line.mode) {
    case Mode::stream:
      run_stream_mode(context, line.rate);
    case Mode::file:
      run_file_mode(context, line.path);
    case Mode::help:
      print_and_exit(context, usage_text());
    case Mode::version:
      print_and_exit(context, cli::version_line("orvane-transcribe"));
    case Mode::usage:
      break;
  }
  emit(context, {{"error", "usage"}});
}

}  // namespace transcribe
