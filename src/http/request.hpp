// The request and response values that handlers see. Handlers never touch a
// socket: they take a Request and return a Response (or raise HttpError).
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace http {

using core::Json;

// A received request. Header names are stored lower-cased.
struct Request {
  std::string method;                             // "GET", "POST", ...
  std::string target;                             // as received, with the query string
  std::string path;                               // percent-decoded path without the query string
  std::multimap<std::string, std::string> query;  // decoded query parameters
  std::map<std::string, std::string> headers;
  std::string body;
  // Set (on the event loop) when the client closes its side of the
  // connection before the answer is written. Blocking handlers see it as
  // their thread's core::CancelScope, so a model call whose client has gone
  // stops within about a second.
  std::shared_ptr<std::atomic<bool>> client_gone = std::make_shared<std::atomic<bool>>(false);

  // Returns the header's value, or nothing when absent.
  std::optional<std::string> header(const std::string& name) const;
  // Returns the first value of the query parameter, or nothing.
  std::optional<std::string> query_param(const std::string& name) const;
};

// Produces an event stream's frames one at a time. Every call happens on the
// event loop; `next` is not called again until its callback has run.
class EventStream {
 public:
  // One frame's bytes. Readers of the same event share them: a frame is
  // serialised once however many connections write it.
  using Frame = std::shared_ptr<const std::string>;
  using Deliver = std::function<void(Frame frame)>;
  virtual ~EventStream() = default;
  // Calls `deliver` once with the next frame, or with a null frame at the end
  // of the stream; it may call back at once or later from the event loop.
  virtual void next(Deliver deliver) = 0;
  // Releases any pending wait: the client went away. `deliver` is not called after this.
  virtual void cancel() = 0;
  // True once the frame just delivered was the stream's last: the server
  // then ends the body in the same send.
  virtual bool ended() const { return false; }
};

struct Response {
  int status = 200;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::shared_ptr<EventStream> stream;  // set for a streamed (event-stream) response

  // Returns a JSON response (no blanks, UTF-8 text as is).
  static Response json(const Json& body, int status = 200);
  // Returns the error form {"detail": detail}.
  static Response error(int status, const Json& detail);
  // Returns an event-stream response whose frames come from `stream`, with the
  // headers that keep caches and proxies from holding frames back.
  static Response event_stream(std::shared_ptr<EventStream> stream);
};

// An error a handler raises to answer with `status` and {"detail": detail}.
class HttpError : public std::runtime_error {
 public:
  HttpError(int status, Json detail);
  int status() const { return status_; }
  const Json& detail() const { return detail_; }

 private:
  int status_;
  Json detail_;
};

// Decodes %XX escapes (and "+" as a blank when `plus_is_space`).
std::string percent_decode(std::string_view text, bool plus_is_space = false);

// Splits "a=1&b=x%20y" into decoded pairs.
std::multimap<std::string, std::string> parse_query(std::string_view query);

}  // namespace http
