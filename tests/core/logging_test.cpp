#include "core/logging.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "support/log_capture.hpp"

namespace core {
namespace {

using testing_support::LogCapture;

TEST(Logging, FormatLevelsAndIdempotentSetUp) {
  configure_backend_logging();
  configure_backend_logging(LogLevel::debug);  // second call changes nothing
  LogCapture log;
  log_debug("hidden {}", 1);
  log_info("job {} queued operation={}", "abc", "audio_transcribe");
  log_warning("careful");
  EXPECT_EQ(log.text(),
            "[backend] INFO: job abc queued operation=audio_transcribe\n"
            "[backend] WARNING: careful\n");
}

TEST(Logging, FailureDescriptionFollowsTheRecord) {
  configure_backend_logging();
  LogCapture log;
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
  // The description names no C++ type: the messages alone, outermost first.
  EXPECT_EQ(text, "[backend] ERROR: request failed: GET /api/v1/x\nouter\nCaused by: inner\n");
}

TEST(Logging, ControlCharactersInLoggedValuesCannotStartALine) {
  configure_backend_logging();
  LogCapture log;
  log_info("accepted file={}", "/tmp/a.wav\n[backend] ERROR: forged\r\tend");
  try {
    try {
      throw std::invalid_argument("inner\n[backend] ERROR: forged inner");
    } catch (...) {
      std::throw_with_nested(std::runtime_error("outer file=/x\n[backend] CRITICAL: forged outer"));
    }
  } catch (...) {
    log_exception("job failed file={}", "/x\n");
  }
  EXPECT_EQ(log.text(),
            "[backend] INFO: accepted file=/tmp/a.wav\\n[backend] ERROR: forged\\r\\tend\n"
            "[backend] ERROR: job failed file=/x\\n\n"
            "outer file=/x\\n[backend] CRITICAL: forged outer\n"
            "Caused by: inner\\n[backend] ERROR: forged inner\n");
  // The description for other uses than the log keeps the text as it is.
  EXPECT_EQ(describe_failure(std::make_exception_ptr(std::runtime_error("a\nb"))), "a\nb");
  // A failure without a message still says something.
  EXPECT_EQ(describe_failure(std::make_exception_ptr(std::runtime_error(""))), "unknown failure");
}

}  // namespace
}  // namespace core
