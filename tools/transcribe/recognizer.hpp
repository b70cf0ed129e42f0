// The speech recogniser as the dictation tool sees it: authorisation, a
// recogniser for the user's language, audio formats and PCM buffers, a
// streaming request fed with float32 mono buffers, a file request, and the
// tasks that report partial and final results or an error. Every result
// callback runs on the main run loop (see run_loop.hpp), never on the
// recogniser's own threads.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace transcribe {

class RunLoop;

// Raw values follow the operating system's authorisation status.
enum class AuthorizationStatus : int { not_determined = 0, denied = 1, restricted = 2, authorized = 3 };

// The standard format: 32-bit float samples, one plane per channel.
struct AudioFormat {
  double sample_rate = 0;
  unsigned channels = 0;

  // Returns the standard format for `sample_rate` and `channels`, or nothing
  // when no such format can be made (a rate outside what the tool can take).
  static std::optional<AudioFormat> standard(double sample_rate, unsigned channels);
};

// Lowest and highest sample rates a standard format accepts.
inline constexpr double MIN_SAMPLE_RATE = 1000.0;
inline constexpr double MAX_SAMPLE_RATE = 768000.0;

// Samples in the standard format: channel c's frames are planes[c][0, frame_length).
struct PcmBuffer {
  AudioFormat format;
  std::size_t frame_capacity = 0;
  std::size_t frame_length = 0;
  std::vector<std::vector<float>> planes;

  // Returns a buffer with room for `frame_capacity` frames, or nothing when
  // it cannot be allocated (or the capacity is 0).
  static std::optional<PcmBuffer> make(const AudioFormat& format, std::size_t frame_capacity);
};

struct RecognitionResult {
  std::string formatted_text;  // the best transcription, formatted
  bool is_final = false;
};

// Called with a result, an error description, or (rarely) both.
using ResultHandler = std::function<void(const std::optional<RecognitionResult>& result,
                                         const std::optional<std::string>& error)>;

struct RequestOptions {
  bool should_report_partial_results = true;
  bool requires_on_device_recognition = false;
};

// Audio handed over while the speaker talks. Thread-safe: buffers may be
// appended from any one thread while the task runs.
class AudioBufferRequest {
 public:
  virtual ~AudioBufferRequest() = default;
  virtual void append_audio_buffer(const PcmBuffer& buffer) = 0;
  // Marks the end of the audio: the task then delivers its final result.
  virtual void end_audio() = 0;
};

class RecognitionTask {
 public:
  virtual ~RecognitionTask() = default;
  // Stops recognition; no callback runs after this returns.
  virtual void cancel() = 0;
};

class SpeechRecognizer {
 public:
  virtual ~SpeechRecognizer() = default;
  virtual bool is_available() const = 0;
  virtual bool supports_on_device_recognition() const = 0;

  // Creates a request whose audio arrives through append_audio_buffer().
  virtual std::shared_ptr<AudioBufferRequest> make_buffer_request(const RequestOptions& options) = 0;
  // Starts recognising `request`; `handler` runs on the main run loop.
  virtual std::shared_ptr<RecognitionTask> start_task(std::shared_ptr<AudioBufferRequest> request,
                                                      ResultHandler handler) = 0;
  // Starts recognising the audio file at `path`; `handler` runs on the main run loop.
  virtual std::shared_ptr<RecognitionTask> start_file_task(const std::string& path,
                                                           const RequestOptions& options,
                                                           ResultHandler handler) = 0;
};

// Authorisation and creation of recognisers on one platform.
class SpeechPlatform {
 public:
  virtual ~SpeechPlatform() = default;
  // Asks for authorisation; `callback` may run on any thread, once.
  virtual void request_authorization(std::function<void(AuthorizationStatus)> callback) = 0;
  // Returns the recogniser for the user's default language, or nothing.
  virtual std::unique_ptr<SpeechRecognizer> make_default_recognizer() = 0;
};

// Returns this platform's speech layer; its callbacks are posted to `main_loop`.
std::unique_ptr<SpeechPlatform> make_speech_platform(RunLoop& main_loop);

}  // namespace transcribe
