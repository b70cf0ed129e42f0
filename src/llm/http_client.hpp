// Blocking HTTP(S) client on libcurl for the outside services: POST and GET
// with JSON or raw bodies, custom headers, per-request time-outs, the status,
// headers and body of error answers, and TLS verified against the service's CA
// bundle. Each thread keeps one curl handle whose connection cache lets
// consecutive calls to the same host skip the TCP and TLS handshakes.
#pragma once

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace llm {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "POST";
  std::string url;
  HeaderList headers{};  // sent in this order, names exactly as written
  std::string body{};
  std::chrono::milliseconds timeout{240'000};
};

struct HttpResponse {
  int status = 0;
  HeaderList headers;  // as received
  std::string body{};
  // Returns the first header of that name (case-insensitive), or "".
  std::string header(std::string_view name) const;
};

// The base of every transport failure; `kind()` names it for telemetry.
class TransportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  virtual const char* kind() const noexcept = 0;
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

// Connection counters of the calling thread's handle, for benchmarks and tests.
struct ConnectionStats {
  std::uint64_t requests = 0;
  std::uint64_t new_connections = 0;  // requests that opened a connection
};

// Sends the request on the calling thread's handle and returns the answer;
// throws HttpStatusError for statuses of 400 and above, ConnectionError or
// TimeoutError when no answer arrives. TLS is verified against ca_bundle_path().
HttpResponse http_send(const HttpRequest& request);

// Same as http_send, then parses the body as JSON (ResponseDecodeError if not).
core::Json http_send_json(const HttpRequest& request, HttpResponse* raw = nullptr);

// Returns the counters of the calling thread's handle.
ConnectionStats connection_stats();

// Drops the calling thread's handle and its connections.
void reset_thread_connections();

// Percent-encodes every byte except ASCII letters, digits and "-._~".
std::string percent_encode(std::string_view text);

// Returns the reason phrase of a status ("Too Many Requests"), or "".
std::string_view reason_phrase(int status);

}  // namespace llm
