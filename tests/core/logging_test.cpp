#include "core/logging.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>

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

// Returns what has reached the file itself, bypassing the stream's buffer.
std::string written(std::FILE* file) {
  std::string out(16384, '\0');
  const ssize_t n = ::pread(fileno(file), out.data(), out.size(), 0);
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

TEST(Logging, QuietLinesAndWarningsAtOnceBurstsWhole) {
  configure_backend_logging();
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  set_log_stream(file);
  std::string expected;
  {
    LogFlusher flusher;
    EXPECT_THROW(LogFlusher second, std::logic_error);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a quiet spell
    log_info("first");
    EXPECT_EQ(written(file), "[backend] INFO: first\n");  // after quiet: at once
    log_info("second");
    log_warning("third");
    EXPECT_EQ(written(file), "[backend] INFO: first\n[backend] INFO: second\n[backend] WARNING: third\n");
    // A burst longer than the lines flushed at once still arrives whole, in order.
    expected = written(file);
    for (int i = 0; i < 40; ++i) {
      log_info("burst {}", i);
      expected += "[backend] INFO: burst " + std::to_string(i) + "\n";
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (written(file) != expected && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(written(file), expected);
    // What the flusher still holds when it goes away is written by its end.
    for (int i = 0; i < 40; ++i) {
      log_info("late {}", i);
      expected += "[backend] INFO: late " + std::to_string(i) + "\n";
    }
  }
  EXPECT_EQ(written(file), expected);
  // Without a flusher every record reaches the file as it is written.
  for (int i = 0; i < 40; ++i) {
    log_info("unbatched {}", i);
    expected += "[backend] INFO: unbatched " + std::to_string(i) + "\n";
    ASSERT_EQ(written(file), expected);
  }
  set_log_stream(nullptr);
  std::fclose(file);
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
