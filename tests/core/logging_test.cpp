#include "core/logging.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <string>

namespace core {
namespace {

// Captures records in a temporary file for the life of the object.
class CapturedLog {
 public:
  CapturedLog() : file_(std::tmpfile()) { set_log_stream(file_); }
  ~CapturedLog() {
    set_log_stream(nullptr);
    std::fclose(file_);
  }
  std::string text() {
    std::fflush(file_);
    std::rewind(file_);
    std::string out;
    char buffer[512];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0)
      out.append(buffer, n);
    return out;
  }

 private:
  std::FILE* file_;
};

TEST(Logging, FormatLevelsAndIdempotentSetUp) {
  configure_backend_logging();
  configure_backend_logging(LogLevel::DEBUG);  // second call changes nothing
  CapturedLog log;
  log_debug("hidden {}", 1);
  log_info("job {} queued operation={}", "abc", "audio_transcribe");
  log_warning("careful");
  EXPECT_EQ(log.text(),
            "[backend] INFO: job abc queued operation=audio_transcribe\n"
            "[backend] WARNING: careful\n");
}

TEST(Logging, FailureDescriptionFollowsTheRecord) {
  configure_backend_logging();
  CapturedLog log;
  try {
    try {
      throw std::invalid_argument("inner");
    } catch (...) {
      std::throw_with_nested(std::runtime_error("outer"));
    }
  } catch (...) {
    log_exception("request failed: {} {}", "GET", "/api/v1/x");
  }
  const std::string text = log.text();
  EXPECT_EQ(text.rfind("[backend] ERROR: request failed: GET /api/v1/x\n", 0), 0u) << text;
  EXPECT_NE(text.find("runtime_error"), std::string::npos) << text;
  EXPECT_NE(text.find(": outer\nCaused by: std::invalid_argument: inner\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace core
