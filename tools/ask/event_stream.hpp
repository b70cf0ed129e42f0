// Follows a job's server-sent event stream (GET /jobs/{job_id}/events): one
// JSON event per "data: " frame, handed over as it arrives, until the service
// ends the stream after the job's closing event. Between frames a tick lets
// the caller redraw its activity line or give up.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace ask {

// The stream could not be opened or broke off.
class StreamError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The service answered the stream request with an error status.
class StreamRefused : public std::runtime_error {
 public:
  StreamRefused(int status, std::string body)
      : std::runtime_error("HTTP " + std::to_string(status)), status_(status), body_(std::move(body)) {}
  int status() const { return status_; }
  const std::string& body() const { return body_; }

 private:
  int status_;
  std::string body_;
};

// Splits stream text into frames: feed() takes any piece of the body and
// returns the events completed by it, in order.
class FrameSplitter {
 public:
  std::vector<core::Json> feed(std::string_view piece);

 private:
  std::string pending_;
};

struct StreamHandlers {
  // Receives each event; returns false to stop following.
  std::function<bool(const core::Json&)> on_event;
  // Called while waiting (at least about once a second); returns false to stop.
  std::function<bool()> on_tick;
};

// Follows the stream at `url` with the bearer `token` (none when empty) until
// it ends or a handler stops it. Throws StreamRefused or StreamError.
void follow_event_stream(const std::string& url, const std::string& token, const StreamHandlers& handlers);

}  // namespace ask
