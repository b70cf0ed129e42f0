// The LLM call telemetry store: one SQLite row per model call made with a
// telemetry context, success or failure, in analytics/llm_calls.sqlite3.
// Every write of the process goes through one lock; the database is in
// write-ahead-log mode so readers never block. In the service, rows are
// written off the callers' path by a TelemetryWriter that the service owns:
// in batches, one transaction each, through one connection it keeps open,
// with a short busy time-out, and stopped within a deadline at shut-down.
// Without a writer, each row opens its own short connection.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/json.hpp"

namespace llm {

// Declared with their labels in model_call.hpp, which builds on this header.
enum class LlmCallKind;
enum class ApiKeyRole;
struct ModelAnswer;

// The shape of the clip a call works on, as its caller summarised it (the
// stages fill it from the MIDI payload summary); recorded as it is.
struct ClipSummary {
  long track_count = 0;
  long note_count = 0;
  long clip_length_ticks = 0;
  std::optional<double> clip_length_beats{};
  std::optional<double> clip_length_seconds_estimate{};
  std::optional<long> ticks_per_beat{};
  std::optional<double> bpm{};
};

struct LLMCallTelemetryContext {
  LlmCallKind call_kind;  // recorded under its label (call_kind_label)
  std::string source_input_format;
  std::string llm_input_format;
  std::string requested_output_format;
  ClipSummary clip;  // the clip the call works on
  std::optional<std::string> selected_app;
  bool previous_response_id_used = false;
};

// Token counts of an answer, as its wire format reads them.
struct TokenUsage {
  std::optional<long> input_tokens;
  std::optional<long> output_tokens;
  std::optional<long> total_tokens;
  // The part of the input read from the provider's prompt cache, as the
  // answer reports it (inside input_tokens; nothing when it says nothing).
  std::optional<long> cached_input_tokens;
};

LLMCallTelemetryContext context_from_summary(LlmCallKind call_kind, std::string source_input_format,
                                             std::string llm_input_format,
                                             std::string requested_output_format, const ClipSummary& summary,
                                             std::optional<std::string> selected_app = std::nullopt,
                                             bool previous_response_id_used = false);

// One finished model call, as telemetry records it. The references and
// pointers are borrowed for the duration of the recording.
struct CallRecord {
  std::string_view provider;  // "openai", "anthropic" or "openai_compatible"
  ApiKeyRole key_role;
  std::string_view requested_model;
  const LLMCallTelemetryContext& context;
  const ModelAnswer* answer = nullptr;  // the answer read; null when the call failed
  std::exception_ptr failure{};         // null when the call succeeded
  std::optional<int> http_status{};
  std::optional<double> duration_ms{};
};

// Returns analytics_dir() / "llm_calls.sqlite3".
std::filesystem::path telemetry_db_path();

// Writes one row and returns the database path; throws on any failure.
std::filesystem::path record_llm_call(const CallRecord& record);

// Names the kind of a failure for the error_type column.
std::string failure_kind(std::exception_ptr failure);

namespace detail {
struct CallRow;
}  // namespace detail

// The thread that writes the rows handed to detail::record_llm_call_safe, in
// order and in batches (one transaction per batch). Constructing one starts
// its thread; stop() or the destructor joins it, and rows handed in after
// that are counted, not written. The service owns one and hands it to its
// model client (HttpLlmClient); without a writer, record_llm_call_safe
// writes each row at once on the caller's thread. A database locked by another program is retried for up to
// 30 s per batch with a 250 ms busy time-out per attempt, so stop() is never held up by it for long.
class TelemetryWriter {
 public:
  TelemetryWriter();
  ~TelemetryWriter();
  TelemetryWriter(const TelemetryWriter&) = delete;
  TelemetryWriter& operator=(const TelemetryWriter&) = delete;

  using CallRowPtr = std::unique_ptr<detail::CallRow>;
  void enqueue(CallRowPtr row);
  // Waits until every row queued so far is written (or dropped).
  void flush();
  // Takes no more rows, writes what is queued until `deadline`, joins the
  // thread and returns how many rows were left unwritten; those are counted
  // in one warning. Later calls return 0.
  std::size_t stop(std::chrono::steady_clock::time_point deadline);

 private:
  void run();

  std::mutex lock_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<CallRowPtr> queue_;
  bool busy_ = false;
  bool stopping_ = false;
  bool finished_ = false;
  std::size_t late_rows_ = 0;  // handed in after stop() began
  std::chrono::steady_clock::time_point deadline_{};
  std::thread thread_;  // last: starts once the members above exist
};

namespace detail {

inline constexpr int TELEMETRY_SCHEMA_VERSION = 1;

// Records the call like record_llm_call; with a `writer`, off the caller's
// path: the row (its database path and time taken now) is written by the
// writer's thread, in order, so a model call never waits for the disk.
// Without one the row is written at once. A failure becomes the warning
// "llm telemetry write failed: %s".
void record_llm_call_safe(TelemetryWriter* writer, const CallRecord& record) noexcept;

// Sets how long a write waits for a locked database (30 s unless changed);
// tests shorten it to exercise the locked case quickly.
void set_telemetry_busy_timeout(std::chrono::milliseconds timeout);

}  // namespace detail
}  // namespace llm
