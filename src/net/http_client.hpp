// Blocking HTTP(S) client on libcurl for the outside services: POST and GET
// with JSON or raw bodies, custom headers, per-request time-outs, a bounded
// answer body, the status, headers and body of error answers, TLS verified
// against the service's CA bundle, and a process-wide abort for shut-down.
// Each thread keeps one curl handle whose connection cache lets consecutive
// calls to the same host skip the TCP and TLS handshakes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/failure_kind.hpp"
#include "core/json.hpp"

namespace net {

// The largest answer body a call accepts: far above any model or
// transcription answer, and a bound on what a broken or hostile server can
// make the service hold in memory.
inline constexpr std::size_t MAX_RESPONSE_BODY_BYTES = 64u * 1024 * 1024;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  int status = 0;
  HeaderList headers;  // as received
  std::string body{};
  // Returns the first header of that name (case-insensitive), or "".
  std::string header(std::string_view name) const;
  // Returns the body decoded as UTF-8 (bad bytes replaced by U+FFFD), trimmed.
  std::string text() const;
};

// Takes the body of a successful answer piece by piece as it arrives: the
// answer's status and headers, and the next bytes. A throw ends the transfer
// (its connection is closed) and is what the send function throws.
using BodyObserver = std::function<void(const HttpResponse& head, std::string_view bytes)>;

struct HttpRequest {
  std::string method = "POST";
  std::string url{};
  HeaderList headers{};  // sent in this order, names exactly as written
  std::string body{};
  std::chrono::milliseconds timeout{240'000};  // the whole exchange
  // How long the answer may go without a byte arriving, from the moment the
  // request is sent (TimeoutError past it); none: only `timeout` counts.
  std::optional<std::chrono::milliseconds> idle_timeout{};
  std::size_t max_response_bytes = MAX_RESPONSE_BODY_BYTES;
  // When set, the body of an answer below 300 goes to the observer instead
  // of into HttpResponse::body (the observer bounds what it keeps); error
  // answers are still read whole.
  BodyObserver on_body{};
};

// The base of every transport failure; `kind()` names it for telemetry.
class TransportError : public std::runtime_error, public core::HasFailureKind {
 public:
  using std::runtime_error::runtime_error;
  virtual const char* kind() const noexcept = 0;
  core::FailureKind failure_kind() const noexcept override { return core::FailureKind::provider_error; }
};

// An answer with an HTTP error status (400 and above).
class HttpStatusError : public TransportError {
 public:
  explicit HttpStatusError(HttpResponse response);
  const char* kind() const noexcept override { return "HTTPError"; }
  int status() const { return response_.status; }
  const HttpResponse& response() const { return response_; }

 private:
  HttpResponse response_;
};

// The connection could not be made or broke (DNS, refused, reset, TLS).
class ConnectionError : public TransportError {
 public:
  using TransportError::TransportError;
  const char* kind() const noexcept override { return "ConnectionError"; }
};

// No complete answer arrived within the request's time-out.
class TimeoutError : public TransportError {
 public:
  using TransportError::TransportError;
  const char* kind() const noexcept override { return "TimeoutError"; }
};

// The answer arrived but is not the JSON that was expected.
class ResponseDecodeError : public TransportError {
 public:
  using TransportError::TransportError;
  const char* kind() const noexcept override { return "JSONDecodeError"; }
};

// The answer body grew past the request's max_response_bytes.
class ResponseTooLargeError : public TransportError {
 public:
  using TransportError::TransportError;
  const char* kind() const noexcept override { return "ResponseTooLargeError"; }
};

// The transfer was cut short (or never started) by abort_transfers().
class TransferAbortedError : public TransportError {
 public:
  using TransportError::TransportError;
  const char* kind() const noexcept override { return "TransferAbortedError"; }
};

// The transfer was cut short because the work it belongs to was cancelled:
// the calling thread's core::CancelScope flag was set before or during it.
// Only that thread's transfer ends; other transfers go on.
class TransferCancelledError : public TransportError {
 public:
  using TransportError::TransportError;
  const char* kind() const noexcept override { return "TransferCancelledError"; }
  core::FailureKind failure_kind() const noexcept override { return core::FailureKind::canceled; }
};

// An answer that redirects elsewhere (3xx): the services this client talks
// to are addressed directly, so a redirect is reported as what it is.
class RedirectError : public TransportError {
 public:
  RedirectError(int status, std::string url, std::string location);
  const char* kind() const noexcept override { return "RedirectError"; }
  int status() const { return status_; }

 private:
  int status_;
};

// Connection counters of the calling thread's handle, for benchmarks and tests.
struct ConnectionStats {
  std::uint64_t requests = 0;
  std::uint64_t new_connections = 0;  // requests that opened a connection
};

// Sends the request on the calling thread's handle and returns the answer;
// throws HttpStatusError for statuses of 400 and above, ConnectionError or
// TimeoutError when no answer arrives, ResponseTooLargeError past the body
// limit, TransferAbortedError after abort_transfers(), TransferCancelledError
// once the calling thread's core::CancelScope flag is set (checked before the
// transfer and about once a second during it) and RedirectError for a 3xx
// answer (redirects are not followed). TLS is verified against
// ca_bundle_path().
HttpResponse http_send(const HttpRequest& request);

// Same as http_send, but an answer with an error status is returned like any
// other, for callers that read error answers themselves.
HttpResponse http_exchange(const HttpRequest& request);

// Same as http_send, then parses the body as JSON (ResponseDecodeError if not).
core::Json http_send_json(const HttpRequest& request, HttpResponse* raw = nullptr);

// Makes every transfer in flight fail within about a second, and every later
// one at once, with TransferAbortedError; for shut-down. Safe from any thread
// (not from a signal handler: post to a thread first).
void abort_transfers() noexcept;

// Returns true once abort_transfers() was called (and not undone).
bool transfers_aborted() noexcept;

// Returns the CA bundle that verifies every outside service: QUAVIX_CA_BUNDLE
// when set and non-empty, else the bundle shipped in resources/ca-bundle.
std::filesystem::path ca_bundle_path();

// Reads an HTTP date ("Wed, 21 Oct 2015 07:28:00 GMT" and the older forms);
// nothing when the text is not one.
std::optional<std::time_t> parse_http_date(const std::string& text);

// Returns the counters of the calling thread's handle.
ConnectionStats connection_stats();

// Drops the calling thread's handle and its connections.
void reset_thread_connections();

// Percent-encodes every byte except ASCII letters, digits and "-._~".
std::string percent_encode(std::string_view text);

// Returns the reason phrase of a status ("Too Many Requests"), or "".
std::string_view reason_phrase(int status);

namespace detail {
// Lets transfers run again after abort_transfers() (tests).
void resume_transfers() noexcept;
}  // namespace detail

}  // namespace net
