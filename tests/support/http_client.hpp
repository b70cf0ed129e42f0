// A small blocking HTTP/1.1 client over real sockets for end-to-end tests. It
// writes requests as given (so tests can send odd ones) and reads responses
// with Content-Length, chunked or close-delimited bodies.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace testing_support {

struct HttpResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  core::Json json() const;
  std::string header(const std::string& name) const;
};

class HttpConnection {
 public:
  explicit HttpConnection(int port, std::string host = "127.0.0.1");
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  // Sends one request and reads the whole response (keeps the connection).
  HttpResponse request(const std::string& method, const std::string& target,
                       const std::map<std::string, std::string>& headers = {}, const std::string& body = "");
  // Sends a request and reads only the status line and headers; the body is
  // then read with read_sse_frame or read_some.
  HttpResponse begin(const std::string& method, const std::string& target,
                     const std::map<std::string, std::string>& headers = {});
  // Returns the next "data: ...\n\n" frame's JSON text, or nothing at the end
  // of the stream or after `timeout`.
  std::optional<std::string> read_sse_frame(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Writes raw bytes.
  void send_raw(const std::string& bytes);
  // Reads whatever arrives within `timeout` ("" at end of stream).
  std::optional<std::string> read_some(std::chrono::milliseconds timeout);
  // Returns true if the peer closed the connection within `timeout`.
  bool wait_closed(std::chrono::milliseconds timeout);
  void close();

 private:
  bool fill(std::chrono::milliseconds timeout);
  std::string read_line(std::chrono::milliseconds timeout);
  HttpResponse read_head(std::chrono::milliseconds timeout);
  std::string body_chunk(std::chrono::milliseconds timeout);

  int fd_ = -1;
  std::string host_;
  std::string buffer_;
  bool chunked_ = false;
  std::string decoded_;  // de-chunked stream body not yet consumed
};

// One request on a fresh connection.
HttpResponse http_request(int port, const std::string& method, const std::string& target,
                          const std::map<std::string, std::string>& headers = {},
                          const std::string& body = "");

// A job's event stream, read to its end.
struct JobRun {
  std::vector<core::Json> events;  // every event, "queued" first
  std::vector<std::string> logs;   // the messages of the "log" events
  core::Json last;                 // the final event (null when the stream had none)
  bool logged(const std::string& message) const;
};

// POSTs `body` to `route` with the bearer token; expects 200 and returns the
// job id ("" when there is none).
std::string post_job(int port, const std::string& route, const core::Json& body,
                     const std::string& token = "tk");

// Follows GET /api/v1/jobs/{job_id}/events to the end of the stream.
JobRun follow_job(int port, const std::string& job_id, const std::string& token = "tk",
                  std::chrono::milliseconds frame_timeout = std::chrono::seconds(60));

}  // namespace testing_support
