// Captures the service log's records for the life of the object.
#pragma once

#include <cstdio>
#include <string>

#include "core/logging.hpp"

namespace llm_testing {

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
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file_)) > 0;)
      out.append(buffer, n);
    std::fseek(file_, 0, SEEK_END);
    return out;
  }

 private:
  std::FILE* file_;
};

}  // namespace llm_testing
