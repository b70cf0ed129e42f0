// The service's one logger, "quavix.backend": records go to standard output
// as "[backend] LEVEL: message", one line each, with a failure's description
// on the lines after the record that carries it. Safe to call from any thread.
#pragma once

#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

namespace core {

inline constexpr std::string_view LOGGER_NAME = "quavix.backend";

enum class LogLevel { debug = 10, info = 20, warning = 30, error = 40, critical = 50 };

// Returns the level's name in capitals ("INFO").
std::string_view level_name(LogLevel level);

// Installs the format and sets the minimum level. Acts once per process: a
// second call changes nothing.
void configure_backend_logging(LogLevel level = LogLevel::info);

// Writes one record if `level` passes the minimum level. With `failure`, the
// failure's description (see describe_failure) follows on its own lines. Control characters in
// the message and in each failure message are written escaped ("\\n" for a
// line feed), so a logged value can never start a line of its own.
void log_record(LogLevel level, std::string_view message, std::exception_ptr failure = nullptr);

// Batches the flushes of standard output while it lives: a burst of records
// reaches the stream with one flush at most 20 ms later (warnings and worse at
// once), instead of one write per line. The service owns one; without it every
// record is flushed as it is written. Its destructor flushes what is pending
// and joins the thread. At most one at a time.
class LogFlusher {
 public:
  LogFlusher();
  ~LogFlusher();
  LogFlusher(const LogFlusher&) = delete;
  LogFlusher& operator=(const LogFlusher&) = delete;

 private:
  struct Thread;
  std::unique_ptr<Thread> thread_;
};

// Returns true when records of `level` are written.
bool log_enabled(LogLevel level);

// Redirects records to `stream` (tests); nullptr restores standard output.
void set_log_stream(std::FILE* stream);

template <typename... Args>
void log_debug(fmt::format_string<Args...> format, Args&&... args) {
  if (log_enabled(LogLevel::debug))
    log_record(LogLevel::debug, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void log_info(fmt::format_string<Args...> format, Args&&... args) {
  if (log_enabled(LogLevel::info))
    log_record(LogLevel::info, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void log_warning(fmt::format_string<Args...> format, Args&&... args) {
  log_record(LogLevel::warning, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void log_error(fmt::format_string<Args...> format, Args&&... args) {
  log_record(LogLevel::error, fmt::format(format, std::forward<Args>(args)...));
}
// Logs at ERROR with the exception being handled (call inside a catch block).
template <typename... Args>
void log_exception(fmt::format_string<Args...> format, Args&&... args) {
  log_record(LogLevel::error, fmt::format(format, std::forward<Args>(args)...), std::current_exception());
}

// Describes a failure by its message, nested ones after "Caused by: " (C++ types only at DEBUG).
std::string describe_failure(std::exception_ptr failure);

// Returns the failure's message alone (what() of a std::exception).
std::string failure_message(std::exception_ptr failure);

}  // namespace core
