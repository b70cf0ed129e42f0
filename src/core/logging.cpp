#include "core/logging.hpp"

#include <cxxabi.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <typeinfo>

#include "core/json.hpp"

namespace core {
namespace {

std::atomic<int> g_level{static_cast<int>(LogLevel::info)};
std::atomic<bool> g_configured{false};
std::mutex g_write_mutex;
std::FILE* g_stream = nullptr;  // guarded by g_write_mutex

// A flush per record costs a write(2) per line, which under load is a good
// share of a small request's cost. While a LogFlusher runs, the first
// BURST_LINES records of each FLUSH_DELAY window are flushed at once (start-up
// lines and a quiet service's lines are never held back) and later ones in
// the window are flushed together by the flusher's thread, at most
// FLUSH_DELAY later. Warnings and worse never wait; without a flusher every
// record is flushed as it is written.
constexpr auto FLUSH_DELAY = std::chrono::milliseconds(20);
constexpr int BURST_LINES = 16;
std::chrono::steady_clock::time_point g_window_start;  // guarded by g_write_mutex
int g_window_lines = 0;                                // guarded by g_write_mutex
bool g_unflushed = false;                              // guarded by g_write_mutex
bool g_flusher_running = false;                        // guarded by g_write_mutex
bool g_flusher_stopping = false;                       // guarded by g_write_mutex
std::condition_variable g_flush_wanted;

std::FILE* current_stream() {
  return g_stream ? g_stream : stdout;
}

// Writes `line`, then flushes it now or leaves it to the flusher. Call with
// g_write_mutex held.
void write_line(const std::string& line, LogLevel level) {
  std::FILE* out = current_stream();
  std::fwrite(line.data(), 1, line.size(), out);
  const auto now = std::chrono::steady_clock::now();
  if (now - g_window_start >= FLUSH_DELAY) {
    g_window_start = now;
    g_window_lines = 0;
  }
  if (!g_flusher_running || level >= LogLevel::warning || ++g_window_lines <= BURST_LINES) {
    std::fflush(out);
    return;
  }
  if (g_unflushed) return;  // the flusher takes this one too
  g_unflushed = true;
  g_flush_wanted.notify_one();
}

std::string demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                                   std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(name);
}

// Appends the failure chain, one "Type: message" a line; with `escaped`, each
// message's own control characters are escaped so only the chain breaks lines.
void describe(std::exception_ptr failure, std::string& out, int depth, bool escaped) {
  if (!failure || depth > 8) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    if (!out.empty()) out += "\nCaused by: ";
    // The message alone says what to do; the C++ type only helps a developer.
    if (log_enabled(LogLevel::debug)) out += demangle(typeid(error).name()) + ": ";
    const std::string message = *error.what() ? error.what() : "unknown failure";
    out += escaped ? escape_control_characters(message) : message;
    try {
      std::rethrow_if_nested(error);
    } catch (...) {
      describe(std::current_exception(), out, depth + 1, escaped);
    }
  } catch (...) {
    if (!out.empty()) out += "\nCaused by: ";
    out += "unknown failure";
  }
}

}  // namespace

std::string_view level_name(LogLevel level) {
  switch (level) {
    case LogLevel::debug:
      return "DEBUG";
    case LogLevel::info:
      return "INFO";
    case LogLevel::warning:
      return "WARNING";
    case LogLevel::error:
      return "ERROR";
    case LogLevel::critical:
      return "CRITICAL";
  }
  return "INFO";
}

void configure_backend_logging(LogLevel level) {
  bool expected = false;
  if (!g_configured.compare_exchange_strong(expected, true)) return;
  g_level.store(static_cast<int>(level));
}

bool log_enabled(LogLevel level) {
  return static_cast<int>(level) >= g_level.load(std::memory_order_relaxed);
}

void set_log_stream(std::FILE* stream) {
  std::lock_guard lock(g_write_mutex);
  std::fflush(current_stream());  // nothing waits for a stream that is going away
  g_stream = stream;
}

void log_record(LogLevel level, std::string_view message, std::exception_ptr failure) {
  if (!log_enabled(level)) return;
  std::string line = fmt::format("[backend] {}: {}\n", level_name(level), escape_control_characters(message));
  if (failure) {
    std::string description;
    describe(failure, description, 0, /*escaped=*/true);
    line += description;
    line += '\n';
  }
  std::lock_guard lock(g_write_mutex);
  write_line(line, level);
}

namespace {

void run_flusher() {
  std::unique_lock lock(g_write_mutex);
  while (!g_flusher_stopping) {
    g_flush_wanted.wait(lock, [] { return g_unflushed || g_flusher_stopping; });
    if (g_flusher_stopping) break;
    // Let the window's later records gather, then write them with one flush.
    g_flush_wanted.wait_for(lock, FLUSH_DELAY, [] { return g_flusher_stopping; });
    std::fflush(current_stream());
    g_unflushed = false;
  }
}

}  // namespace

struct LogFlusher::Thread {
  std::thread thread{run_flusher};
};

LogFlusher::LogFlusher() {
  std::lock_guard lock(g_write_mutex);
  if (g_flusher_running) throw std::logic_error("a log flusher is already running");
  g_flusher_stopping = false;
  thread_ = std::make_unique<Thread>();  // waits for the lock before it looks at anything
  g_flusher_running = true;
}

LogFlusher::~LogFlusher() {
  {
    std::lock_guard lock(g_write_mutex);
    g_flusher_stopping = true;
    g_flusher_running = false;  // records from here on are flushed by their writers
  }
  g_flush_wanted.notify_one();
  thread_->thread.join();
  std::lock_guard lock(g_write_mutex);
  std::fflush(current_stream());
  g_unflushed = false;
}

std::string describe_failure(std::exception_ptr failure) {
  std::string out;
  describe(failure, out, 0, /*escaped=*/false);
  return out;
}

std::string failure_message(std::exception_ptr failure) {
  if (!failure) return {};
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace core
