// The LLM call telemetry store: one SQLite row per model call made with a
// telemetry context, success or failure, in analytics/llm_calls.sqlite3.
// Every write of the process goes through one lock and opens its own short
// connection; the database is in write-ahead-log mode so readers never block.
#pragma once

#include <chrono>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "midi/payload_summary.hpp"

namespace llm {

// The payload summary belongs to midi; the names stay reachable here, where
// every telemetry context is built from one.
using midi::MidiPayloadSummary;
using midi::summarize_midi_payload;

struct LLMCallTelemetryContext {
  std::string call_kind;
  std::string source_input_format;
  std::string llm_input_format;
  std::string requested_output_format;
  long track_count = 0;
  long note_count = 0;
  long clip_length_ticks = 0;
  std::optional<double> clip_length_beats;
  std::optional<double> clip_length_seconds_estimate;
  std::optional<long> ticks_per_beat;
  std::optional<double> bpm;
  std::optional<std::string> selected_app;
  bool previous_response_id_used = false;
};

// Token counts read from an answer's usage object.
struct TokenUsage {
  std::optional<long> input_tokens;
  std::optional<long> output_tokens;
  std::optional<long> total_tokens;
};

LLMCallTelemetryContext context_from_summary(std::string call_kind, std::string source_input_format,
                                             std::string llm_input_format,
                                             std::string requested_output_format,
                                             const MidiPayloadSummary& summary,
                                             std::optional<std::string> selected_app = std::nullopt,
                                             bool previous_response_id_used = false);

// Returns analytics_dir() / "llm_calls.sqlite3".
std::filesystem::path telemetry_db_path();

// Writes one row and returns the database path; throws on any failure.
std::filesystem::path record_llm_call(std::string_view provider, std::string_view key_type,
                                      std::string_view requested_model,
                                      const LLMCallTelemetryContext& context, const core::Json* response,
                                      std::exception_ptr failure, std::optional<int> http_status,
                                      std::optional<double> duration_ms);

// Names the kind of a failure for the error_type column.
std::string failure_kind(std::exception_ptr failure);

namespace detail {

inline constexpr int TELEMETRY_SCHEMA_VERSION = 1;

// Reads the token counts of `response` for `provider` ("anthropic" sums the cache counts).
TokenUsage extract_usage(std::string_view provider, const core::Json* response);

// Records the call like record_llm_call, off the caller's path: the row (its
// database path and time taken now) is written by one writer thread, in
// order, so a model call never waits for the disk. A failure becomes the
// warning "llm telemetry write failed: %s".
void record_llm_call_safe(std::string_view provider, std::string_view key_type,
                          std::string_view requested_model, const LLMCallTelemetryContext& context,
                          const core::Json* response, std::exception_ptr failure,
                          std::optional<int> http_status, std::optional<double> duration_ms) noexcept;

// Waits until every row handed to record_llm_call_safe so far is written
// (tests, and the service's shut-down).
void flush_telemetry();

// Sets how long a write waits for a locked database (30 s unless changed);
// tests shorten it to exercise the locked case quickly.
void set_telemetry_busy_timeout(std::chrono::milliseconds timeout);

}  // namespace detail
}  // namespace llm
