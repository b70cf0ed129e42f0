// Audio-to-MIDI transcription through the cloud transcription service: the
// recording's bytes go up (directly or through the proxy server), a Standard
// MIDI File comes back as Base64, and it is stored under a fresh name in the
// MIDI output directory. Blocking; called from a worker thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure_kind.hpp"
#include "core/json.hpp"

namespace audio {

inline constexpr std::array<std::string_view, 7> SUPPORTED_AUDIO_EXTENSIONS = {
    ".aif", ".aiff", ".flac", ".m4a", ".mp3", ".ogg", ".wav"};
inline constexpr std::array<std::string_view, 2> SUPPORTED_TIMING_MODES = {"as_recorded", "infer_grid"};
inline constexpr std::uintmax_t MAX_UPLOAD_BYTES = 32ull * 1024 * 1024;
inline constexpr int TRANSCRIBE_TIMEOUT_SECONDS = 300;

// The input path does not exist.
class AudioFileMissingError : public std::runtime_error, public core::HasFailureKind {
 public:
  using std::runtime_error::runtime_error;
  core::FailureKind failure_kind() const noexcept override { return core::FailureKind::bad_clip; }
};

// The input is refused before anything is sent (format, mode, size).
class AudioRefusedError : public std::invalid_argument, public core::HasFailureKind {
 public:
  explicit AudioRefusedError(const std::string& message, core::FailureKind kind = core::FailureKind::bad_clip)
      : std::invalid_argument(message), kind_(kind) {}
  core::FailureKind failure_kind() const noexcept override { return kind_; }

 private:
  core::FailureKind kind_;
};

// Where and how the upload goes.
struct TranscribeEndpoint {
  std::string url;                                           // without the query
  std::vector<std::pair<std::string, std::string>> headers;  // in sending order
};

// Resolves the endpoint from the environment (scoped proxy pair, app-wide
// proxy pair, direct URL; the first that applies); nothing when none does.
std::optional<TranscribeEndpoint> resolve_transcribe_endpoint();

// Builds "timing=...&filename=..." in form encoding (blanks as "+").
std::string transcribe_query(std::string_view timing, std::string_view filename);

// Returns the detail of an error body: `detail` (a non-blank string), else
// `error.message`, else `error` (a non-blank string); trimmed.
std::optional<std::string> error_detail(std::string_view body_text);

// Returns the user-facing message for an error status; a detail is bounded
// by core::provider_error_text.
std::string status_message(int status, const std::optional<std::string>& detail);

// Writes `bytes` as "{stem}_transcribed.mid" in `directory`, or with "_2",
// "_3", ... when the name is taken (the first free one, found without trying
// every earlier name). The name is claimed atomically with the complete
// content, so concurrent writers never share a file. Returns the path.
std::filesystem::path write_transcribed_midi(const std::filesystem::path& directory, const std::string& stem,
                                             const std::string& bytes);

// A finished transcription: the job's result.
struct TranscriptionResult {
  std::string input_path{};   // absolute, `~` expanded, links resolved
  std::string output_path{};  // the MIDI file written, absolute and resolved
  long long note_count = 0;   // the answer's note_count; 0 when absent or null
  // Passed through from the answer as received; unset when absent or null.
  std::optional<core::Json> estimated_bpm{};
  std::optional<core::Json> tempo_source{};
  std::optional<core::Json> engine{};

  // {input_path, output_path, note_count, estimated_bpm?, tempo_source?, engine?}
  core::Json to_json() const;
};

// Uploads the file and stores the MIDI that comes back.
TranscriptionResult transcribe_audio(const std::string& file_path, const std::string& timing = "as_recorded");

namespace detail {

// Reads a regular file of at most MAX_UPLOAD_BYTES; throws AudioRefusedError
// for anything else (a FIFO or device: "Cannot read {path}: not a regular
// file"; a larger file: the too-large message) without blocking or reading
// more than one byte past the limit, and std::system_error when it cannot read.
std::string read_audio_file(const std::filesystem::path& path);

}  // namespace detail

}  // namespace audio
