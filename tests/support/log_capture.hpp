// Captures the service log's records, for tests that assert the exact lines
// a step writes.
#pragma once

#include <cstdio>
#include <string>

#include "core/logging.hpp"

namespace testing_support {

// Sends log records to a temporary file for the life of the object.
class LogCapture {
 public:
  LogCapture() : file_(std::tmpfile()) { core::set_log_stream(file_); }
  ~LogCapture() {
    core::set_log_stream(nullptr);
    std::fclose(file_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Returns everything logged so far.
  std::string text() {
    std::fflush(file_);
    std::rewind(file_);
    std::string out;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file_)) > 0;)
      out.append(buffer, n);
    std::fseek(file_, 0, SEEK_END);
    return out;
  }

 private:
  std::FILE* file_;
};

// Runs `body` and returns what it logged; a failure of `body` propagates.
template <typename Body>
std::string captured_log(Body body) {
  LogCapture capture;
  body();
  return capture.text();
}

}  // namespace testing_support
