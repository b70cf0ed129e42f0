/*
 * Turns a recording into a stored MIDI file with one blocking HTTP request. transcribe_audio
 * drives the work: it resolves and checks the path, reads the bytes, picks an endpoint from the
 * environment, sends the upload, then checks, decodes and stores the answer. Refused input is
 * thrown as typed errors carrying a failure kind, while endpoint and service problems become
 * runtime_error with a message for the user. No state is kept between calls; concurrent calls meet
 * only in the output directory, where write_transcribed_midi claims a separate name for each.
 */
#include "audio/transcribe.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/atomic_file.hpp"
#include "core/base64.hpp"
#include "core/env.hpp"
#include "core/logging.hpp"
#include "core/output_names.hpp"
#include "core/paths.hpp"
#include "core/unicode.hpp"
#include "core/unique_fd.hpp"
#include "net/http_client.hpp"

namespace audio {
namespace fs = std::filesystem;

namespace {

constexpr const char* NO_ENDPOINT_MESSAGE =
    "Audio transcription requires the Orvane proxy (ORVANE_PROXY_URL + ORVANE_BETA_TOKEN, or "
    "ORVANE_TRANSCRIBE_PROXY_URL + ORVANE_TRANSCRIBE_BETA_TOKEN) or a direct service URL "
    "(ORVANE_TRANSCRIBE_URL).";
// The figure is text only: transcribe_audio sets no answer limit on its request, so this has to
// agree with the limit http_exchange applies.
constexpr const char* TOO_LARGE_ANSWER_MESSAGE =
    "Transcription service returned an answer larger than 64 MB; nothing was stored.";
constexpr const char* UNREACHABLE_MESSAGE =
    "Could not reach the transcription service \xE2\x80\x94 check your internet connection and try again.";

// Removes every trailing slash, so a base ending in "//" still joins to a path with a single one.
// A value made of slashes alone becomes empty, which resolve_transcribe_endpoint treats as unset
// for the app-wide and direct URLs.
std::string without_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/')
    text.pop_back();
  return text;
}

TranscribeEndpoint proxy_endpoint(const std::string& base, const std::string& token) {
  TranscribeEndpoint endpoint{without_trailing_slashes(base) + "/api/v1/audio/transcribe", {}};
  endpoint.headers.emplace_back("X-Beta-Token", token);
  // The version and install headers are left out when their variables are blank, rather than sent
  // empty.
  if (auto version = core::env_trimmed("ORVANE_APP_VERSION"); !version.empty()) {
    endpoint.headers.emplace_back("X-Orvane-App-Version", version);
  }
  if (auto install = core::env_trimmed("ORVANE_BETA_INSTALL_ID"); !install.empty()) {
    endpoint.headers.emplace_back("X-Orvane-Install-Id", install);
  }
  return endpoint;
}

// Sorts a copy, so the list in an error message reads the same however the constant array is
// ordered: the timing modes give "as_recorded, infer_grid".
std::string joined(const auto& values) {
  std::vector<std::string> sorted(values.begin(), values.end());
  std::sort(sorted.begin(), sorted.end());
  std::string out;
  for (const auto& value : sorted)
    out += (out.empty() ? "" : ", ") + value;
  return out;
}

// Sizes are shown in units of 1048576 bytes: 50000000 bytes reads as 47.7 MB. The "32 MB" here and
// in status_message is fixed text and has to follow MAX_UPLOAD_BYTES.
AudioRefusedError too_large(std::uintmax_t size) {
  return AudioRefusedError(fmt::format("Audio file is too large to transcribe ({:.1f} MB; limit is 32 MB)",
                                       static_cast<double>(size) / 1048576.0),
                           core::FailureKind::clip_too_large);
}

}  // namespace

// Checks the opened descriptor rather than the path, so the type and size tests apply to the very
// file that is read even if the path is replaced meanwhile.
std::string detail::read_audio_file(const fs::path& path) {
  auto failure = [&](int error) {
    return std::system_error(error, std::generic_category(), "Cannot read " + path.string());
  };
  // Non-blocking, so that opening a FIFO without a writer returns at once.
  const core::UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!file.valid()) throw failure(errno);
  const int fd = file.get();
  struct stat info {};
  if (::fstat(fd, &info) != 0) throw failure(errno);
  // A read-only open of a directory succeeds, so the error has to be raised here.
  if (S_ISDIR(info.st_mode)) throw failure(EISDIR);
  // A FIFO may never end and a device may never end or block for ever.
  if (!S_ISREG(info.st_mode))
    throw AudioRefusedError("Cannot read " + path.string() + ": not a regular file");
  // Refuses by the reported size before a buffer of that size is allocated below.
  if (static_cast<std::uintmax_t>(info.st_size) > MAX_UPLOAD_BYTES) throw too_large(info.st_size);
  // O_NONBLOCK was only needed for the open; clearing it gives the reads below ordinary blocking
  // behaviour.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) throw failure(errno);

  // The file may have grown since fstat: read one byte past the limit to see it.
  std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t used = 0;
  for (;;) {
    // A full buffer does not prove the end of the file; only a read of 0 does. So it grows,
    // doubling from at least 65536 bytes and capped at the limit plus one. A 100000-byte file
    // fills its buffer, which grows to 200000, and the next read returns 0. An empty file starts
    // with no buffer and gets 65536 bytes, since a zero-length read would look like the end.
    if (used == bytes.size()) {
      if (bytes.size() > MAX_UPLOAD_BYTES) break;
      bytes.resize(
          std::min<std::size_t>(std::max<std::size_t>(bytes.size() * 2, 65536), MAX_UPLOAD_BYTES + 1));
    }
    const ssize_t n = ::read(fd, bytes.data() + used, bytes.size() - used);
    // A signal interrupted the read before any data arrived; nothing was consumed, so it is simply
    // repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw failure(errno);
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  // Drops the unused tail, so the size tested next is the number of bytes read; limit plus one
  // means the file grew too large.
  bytes.resize(used);
  if (bytes.size() > MAX_UPLOAD_BYTES) throw too_large(bytes.size());
  return bytes;
}

// A pair counts only when both its URL and its token are set: a scoped URL without a scoped token
// falls through to the app-wide pair, then to the direct URL. The direct service uses another path
// and header, and its token is optional.
std::optional<TranscribeEndpoint> resolve_transcribe_endpoint() {
  const std::string scoped_url = core::env_trimmed("ORVANE_TRANSCRIBE_PROXY_URL");
  const std::string scoped_token = core::env_trimmed("ORVANE_TRANSCRIBE_BETA_TOKEN");
  if (!scoped_url.empty() && !scoped_token.empty()) return proxy_endpoint(scoped_url, scoped_token);
  const std::string proxy_url = without_trailing_slashes(core::env_trimmed("ORVANE_PROXY_URL"));
  const std::string beta_token = core::env_trimmed("ORVANE_BETA_TOKEN");
  if (!proxy_url.empty() && !beta_token.empty()) return proxy_endpoint(proxy_url, beta_token);
  const std::string direct = without_trailing_slashes(core::env_trimmed("ORVANE_TRANSCRIBE_URL"));
  if (direct.empty()) return std::nullopt;
  TranscribeEndpoint endpoint{direct + "/transcribe", {}};
  if (auto token = core::env_trimmed("ORVANE_TRANSCRIBE_TOKEN"); !token.empty()) {
    endpoint.headers.emplace_back("X-Service-Token", token);
  }
  return endpoint;
}

// Form encoding differs from the percent encoding used here in writing a blank as "+", so each
// "%20" is rewritten: "my take.wav" becomes "my+take.wav". A literal "%20" in a name is not
// mistaken for a blank, since its percent sign is already encoded as "%25".
std::string transcribe_query(std::string_view timing, std::string_view filename) {
  auto form = [](std::string_view text) {
    std::string encoded = net::percent_encode(text);
    std::string out;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
      if (encoded.compare(i, 3, "%20") == 0) {
        out += '+';
        i += 2;
      } else {
        out += encoded[i];
      }
    }
    return out;
  };
  return "timing=" + form(timing) + "&filename=" + form(filename);
}

// A body that is empty, not JSON or not an object yields nothing, so status_message falls back to
// its own text.
std::optional<std::string> error_detail(std::string_view body_text) {
  if (body_text.empty()) return std::nullopt;
  auto parsed = core::parse_json(body_text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto& body = *parsed;
  auto non_blank = [](const core::Json& value) -> std::optional<std::string> {
    if (!value.is_string()) return std::nullopt;
    std::string text = core::trim(value.get<std::string>());
    if (text.empty()) return std::nullopt;
    return text;
  };
  // A blank or non-string `detail` does not end the search; `error` is tried next.
  if (body.contains("detail")) {
    if (auto detail = non_blank(body["detail"])) return detail;
  }
  if (body.contains("error")) {
    const auto& error = body["error"];
    // Once `error.message` is a string it decides the result: a blank one yields nothing. An
    // `error` object without such a message also yields nothing, because non_blank accepts strings
    // only.
    if (error.is_object() && error.contains("message") && error["message"].is_string()) {
      return non_blank(error["message"]);
    }
    return non_blank(error);
  }
  return std::nullopt;
}

// The order sets the priority: the texts for 401, 403 and 413 win over the service's detail, while
// those for 422, 429 and other statuses appear only without one. A 429 with the detail "busy"
// therefore reports "busy".
std::string status_message(int status, const std::optional<std::string>& detail) {
  if (status == 401 || status == 403) {
    return "Audio transcription authorization failed \xE2\x80\x94 check your Orvane beta access.";
  }
  if (status == 413) return "Audio file is too large to transcribe (limit 32 MB).";
  // The service's own words, bounded: a broken service's megabytes never
  // reach the job's error, its events or the log whole.
  if (detail) return core::provider_error_text(*detail);
  if (status == 422) return "The transcription service could not process this audio file.";
  if (status == 429) return "Daily transcription limit reached \xE2\x80\x94 try again tomorrow.";
  return fmt::format("Transcription service error (HTTP {}) \xE2\x80\x94 try again in a moment.", status);
}

fs::path write_transcribed_midi(const fs::path& directory, const std::string& stem,
                                const std::string& bytes) {
  fs::create_directories(directory);
  // The complete file is written and flushed out of sight first, then linked
  // to the first free final name: link() fails when the name exists, so a
  // name is never shared and never seen half-written.
  core::StagedFile staged =
      core::StagedFile::write(directory, stem, ".transcribing-", bytes, 0644, "transcribed MIDI");
  const std::string first = stem + "_transcribed.mid";
  const std::string numbered = stem + "_transcribed_";
  // `name` and `counter_of` translate between counters and file names: for the stem "song",
  // counter 1 is "song_transcribed.mid" and counter 3 is "song_transcribed_3.mid". They have to be
  // changed together, or existing files are no longer recognised as part of the series.
  const core::NameSeries series{
      .key = first,
      .name = [&](long counter) { return counter == 1 ? first : fmt::format("{}{}.mid", numbered, counter); },
      .counter_of = [&](std::string_view name) -> std::optional<long> {
        if (name == first) return 1;
        if (!name.starts_with(numbered) || !name.ends_with(".mid")) return std::nullopt;
        // The length cannot underflow: `numbered` ends in "_", which ".mid" does not contain, so
        // the prefix and suffix never overlap.
        const std::string_view digits = name.substr(numbered.size(), name.size() - numbered.size() - 4);
        // Rejects leading zeros, since `name` never writes them, and more than 18 digits, which
        // keeps the value within a 64-bit long so that stol does not throw.
        if (digits.empty() || digits.size() > 18 || digits.front() == '0' ||
            digits.find_first_not_of("0123456789") != std::string_view::npos)
          return std::nullopt;
        return std::stol(std::string(digits));
      }};
  return core::link_to_free_name(staged, directory, series);
}

// Unset optional values leave their keys out instead of writing null.
core::Json TranscriptionResult::to_json() const {
  core::Json out = {{"input_path", input_path}, {"output_path", output_path}, {"note_count", note_count}};
  if (estimated_bpm) out["estimated_bpm"] = *estimated_bpm;
  if (tempo_source) out["tempo_source"] = *tempo_source;
  if (engine) out["engine"] = *engine;
  return out;
}

// Local checks run first, so a bad file or mode is reported without any network traffic, and even
// when no endpoint is configured.
TranscriptionResult transcribe_audio(const std::string& file_path, const std::string& timing) {
  std::error_code error;
  fs::path input = fs::absolute(core::expand_user(file_path), error);
  if (!error) input = fs::weakly_canonical(input, error);
  if (error || !fs::exists(input)) throw AudioFileMissingError("File not found: " + input.string());

  // The extension comes from the resolved path, so a link is judged by its target's name, and that
  // name also supplies the uploaded filename and the output stem. Lowercasing lets ".WAV" pass; a
  // file without an extension is refused.
  const std::string extension = core::lower(input.extension().string());
  if (std::find(SUPPORTED_AUDIO_EXTENSIONS.begin(), SUPPORTED_AUDIO_EXTENSIONS.end(), extension) ==
      SUPPORTED_AUDIO_EXTENSIONS.end()) {
    throw AudioRefusedError("Unsupported audio format " + extension +
                            ". Supported: " + joined(SUPPORTED_AUDIO_EXTENSIONS));
  }
  // Guards callers that do not come through the route's request model. The kind is bad_request
  // because the recording itself is not at fault.
  if (std::find(SUPPORTED_TIMING_MODES.begin(), SUPPORTED_TIMING_MODES.end(), timing) ==
      SUPPORTED_TIMING_MODES.end()) {
    throw AudioRefusedError(
        "Unsupported timing mode '" + timing + "'. Supported: " + joined(SUPPORTED_TIMING_MODES),
        core::FailureKind::bad_request);
  }
  const std::string bytes = detail::read_audio_file(input);

  auto endpoint = resolve_transcribe_endpoint();
  if (!endpoint) throw std::runtime_error(NO_ENDPOINT_MESSAGE);

  net::HttpRequest request;
  request.method = "POST";
  request.url = endpoint->url + "?" + transcribe_query(timing, input.filename().string());
  request.headers = endpoint->headers;
  request.headers.emplace_back("Content-Type", "application/octet-stream");
  request.body = bytes;
  request.timeout = std::chrono::seconds(TRANSCRIBE_TIMEOUT_SECONDS);
  core::log_info("transcribing audio via cloud file={} timing={} bytes={}", input.string(), timing,
                 bytes.size());

  net::HttpResponse response;
  // Both handlers log the technical cause and throw a message for the user, keeping the original
  // exception nested inside for callers that unwrap it.
  try {
    response = net::http_exchange(request);
  } catch (const net::ResponseTooLargeError& failure) {
    core::log_warning("cloud transcription answer too large file={} error={}", input.string(),
                      failure.what());
    std::throw_with_nested(std::runtime_error(TOO_LARGE_ANSWER_MESSAGE));
  } catch (const net::TransportError& failure) {
    core::log_warning("cloud transcription unreachable file={} error={}", input.string(),
                      core::provider_error_text(failure.what()));
    std::throw_with_nested(std::runtime_error(UNREACHABLE_MESSAGE));
  }
  if (response.status >= 400) {
    core::log_warning("cloud transcription failed file={} status={}", input.string(), response.status);
    throw std::runtime_error(status_message(response.status, error_detail(response.text())));
  }

  auto parsed = core::parse_json(response.body);
  if (!parsed || !parsed->is_object()) {
    throw std::runtime_error("Transcription service returned an answer that is not a JSON object");
  }
  const core::Json& answer = *parsed;
  // A missing, non-string or empty value is refused here, and the Base64 is decoded in full before
  // anything is written, so a bad payload leaves no file behind.
  auto midi = answer.find("midi_base64");
  if (midi == answer.end() || !midi->is_string() || midi->get_ref<const std::string&>().empty()) {
    throw std::runtime_error("Transcription service returned no MIDI data");
  }
  auto decoded = core::strict_base64_decode(midi->get_ref<const std::string&>());
  if (!decoded) throw std::runtime_error("Transcription service returned invalid MIDI data");

  const fs::path output = write_transcribed_midi(core::output_dirs().second, input.stem().string(), *decoded);
  // The file is already stored, so a failure to resolve its path does not fail the job; the path
  // as written is reported instead.
  const fs::path resolved_output = fs::weakly_canonical(output, error);

  long long note_count = 0;
  // Accepts a number or a numeric string, so 42 and "42" both give 42. Null and other types leave
  // the count at 0, but a string that does not convert is an error.
  if (auto notes = answer.find("note_count"); notes != answer.end()) {
    if (notes->is_number()) {
      note_count = notes->get<long long>();
    } else if (notes->is_string()) {
      try {
        note_count = std::stoll(notes->get<std::string>());
      } catch (const std::exception&) {
        throw std::runtime_error("Transcription service returned an invalid note_count");
      }
    }
  }
  // Keeps the value as JSON without checking its type, so a number or a string reaches the job's
  // result unchanged.
  const auto passed_through = [&answer](const char* key) -> std::optional<core::Json> {
    const auto value = answer.find(key);
    if (value == answer.end() || value->is_null()) return std::nullopt;
    return *value;
  };
  TranscriptionResult result{.input_path = input.string(),
                             .output_path = (error ? output : resolved_output).string(),
                             .note_count = note_count,
                             .estimated_bpm = passed_through("estimated_bpm"),
                             .tempo_source = passed_through("tempo_source"),
                             .engine = passed_through("engine")};
  core::log_info("audio transcription complete file={} output={} notes={} timing={}", input.string(),
                 result.output_path, note_count, timing);
  return result;
}

}  // namespace audio
