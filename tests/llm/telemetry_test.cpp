#include "llm/telemetry.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/logging.hpp"
#include "llm/anthropic_messages.hpp"
#include "llm/model_call.hpp"
#include "llm/openai_chat_completions.hpp"
#include "llm/openai_responses.hpp"
#include "llm/scoped_env.hpp"
#include "llm/sqlite_reader.hpp"
#include "llm/temp_dir.hpp"
#include "midi/payload_summary.hpp"
#include "net/http_client.hpp"
#include "support/log_capture.hpp"

namespace llm {
namespace {

using llm_testing::query_rows;
using llm_testing::ScopedEnv;
using llm_testing::TempDir;

// One track of one note ending at tick 7680: 16 beats, 8 seconds at 120.
LLMCallTelemetryContext context(LlmCallKind kind = LlmCallKind::editor) {
  return context_from_summary(kind, "mid", "instruction_text+midi_note_json", "midi_note_json",
                              ClipSummary{.track_count = 1,
                                          .note_count = 1,
                                          .clip_length_ticks = 7680,
                                          .clip_length_beats = 16.0,
                                          .clip_length_seconds_estimate = 8.0,
                                          .ticks_per_beat = 480,
                                          .bpm = 120.0},
                              "ableton", true);
}

TEST(Summary, Table) {
  struct Row {
    const char* name;
    const char* payload;
    long tracks, notes, ticks;
    std::optional<double> beats, seconds;
    std::optional<long> tpb;
    std::optional<double> bpm;
  };
  const Row rows[] = {
      {"sixteen beats at 120",
       R"({"ticks_per_beat":480,"bpm":120,"tracks":[{"notes":[{"start":0,"duration":480},{"start":7200,"duration":480}]}]})",
       1, 2, 7680, 16.0, 8.0, 480, 120.0},
      {"not an object", R"([1])", 0, 0, 0, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"non-object tracks and notes skipped", R"({"tracks":[3,{"notes":[1,{"start":10}]},{"notes":"x"}]})", 2,
       1, 10, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"fractions cut and negatives floored",
       R"({"ticks_per_beat":96,"tracks":[{"notes":[{"start":-50,"duration":95.9}]}]})", 1, 1, 95, 95.0 / 96,
       std::nullopt, 96, std::nullopt},
      {"unreadable note counts but adds nothing",
       R"({"tracks":[{"notes":[{"start":"soon","duration":9999}]}],"bpm":"fast"})", 1, 1, 0, std::nullopt,
       std::nullopt, std::nullopt, std::nullopt},
      {"zero ticks per beat", R"({"ticks_per_beat":0,"bpm":100,"tracks":[]})", 0, 0, 0, std::nullopt,
       std::nullopt, 0, 100.0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const midi::MidiPayloadSummary s = midi::summarize_midi_payload(core::Json::parse(row.payload));
    EXPECT_EQ(s.track_count, row.tracks);
    EXPECT_EQ(s.note_count, row.notes);
    EXPECT_EQ(s.clip_length_ticks, row.ticks);
    EXPECT_EQ(s.clip_length_beats, row.beats);
    EXPECT_EQ(s.clip_length_seconds_estimate, row.seconds);
    EXPECT_EQ(s.ticks_per_beat, row.tpb);
    EXPECT_EQ(s.bpm, row.bpm);
  }
}

// Each format reads its own usage: Messages counts cached input as input.
TEST(Usage, Table) {
  using Reader = ModelAnswer (*)(core::Json);
  const Reader openai = read_openai_responses_answer;
  const Reader anthropic = read_anthropic_messages_answer;
  const Reader chat = read_chat_completions_answer;
  struct Row {
    const char* name;
    Reader reader;
    const char* response;
    std::optional<long> input, output, total;
  };
  const Row rows[] = {
      {"openai total derived", openai, R"({"usage":{"input_tokens":1200,"output_tokens":300}})", 1200, 300,
       1500},
      {"openai total kept", openai, R"({"usage":{"input_tokens":1,"output_tokens":2,"total_tokens":10}})", 1,
       2, 10},
      {"anthropic sums cache", anthropic,
       R"({"usage":{"input_tokens":10,"cache_read_input_tokens":4000,"output_tokens":250}})", 4010, 250,
       4260},
      {"anthropic output only", anthropic, R"({"usage":{"output_tokens":5}})", std::nullopt, 5, 5},
      {"no usage", openai, R"({"id":"x"})", std::nullopt, std::nullopt, std::nullopt},
      {"compatible servers count like Responses", chat, R"({"usage":{"input_tokens":7,"output_tokens":2}})",
       7, 2, 9},
      {"unreadable value nulls all", openai, R"({"usage":{"input_tokens":"many","output_tokens":3}})",
       std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const TokenUsage usage = row.reader(core::Json::parse(row.response)).usage;
    EXPECT_EQ(usage.input_tokens, row.input);
    EXPECT_EQ(usage.output_tokens, row.output);
    EXPECT_EQ(usage.total_tokens, row.total);
  }
}

TEST(Record, SuccessRow) {
  TempDir data;
  ScopedEnv env{{"QUAVIX_DATA_DIR", data.path().string()}};
  const ModelAnswer response = read_openai_responses_answer(core::Json::parse(
      R"({"id":"resp_9","model":"gpt-5-2025","usage":{"input_tokens":1200,"output_tokens":300}})"));
  const auto path = record_llm_call({.provider = "openai",
                                     .key_role = ApiKeyRole::response,
                                     .requested_model = "gpt-5.4",
                                     .context = context(),
                                     .answer = &response,
                                     .http_status = 200,
                                     .duration_ms = 812.5});
  EXPECT_EQ(path, data.path() / "analytics" / "llm_calls.sqlite3");
  const auto rows = query_rows(path, "SELECT * FROM llm_call");
  ASSERT_EQ(rows.size(), 1u);
  const auto& row = rows[0];
  EXPECT_EQ(row.at("schema_version"), "1");
  EXPECT_EQ(row.at("call_id")->size(), 36u);
  EXPECT_TRUE(row.at("recorded_at")->ends_with("+00:00"));
  EXPECT_EQ(row.at("provider"), "openai");
  EXPECT_EQ(row.at("key_type"), "response");
  EXPECT_EQ(row.at("call_kind"), "editor");
  EXPECT_EQ(row.at("requested_model"), "gpt-5.4");
  EXPECT_EQ(row.at("response_model"), "gpt-5-2025");
  EXPECT_EQ(row.at("source_input_format"), "mid");
  EXPECT_EQ(row.at("track_count"), "1");
  EXPECT_EQ(row.at("clip_length_ticks"), "7680");
  EXPECT_EQ(row.at("clip_length_beats"), "16.0");
  EXPECT_EQ(row.at("clip_length_seconds_estimate"), "8.0");
  EXPECT_EQ(row.at("selected_app"), "ableton");
  EXPECT_EQ(row.at("previous_response_id_used"), "1");
  EXPECT_EQ(row.at("total_tokens"), "1500");
  EXPECT_EQ(row.at("response_duration_ms"), "812.5");
  EXPECT_EQ(row.at("response_id"), "resp_9");
  EXPECT_EQ(row.at("http_status"), "200");
  EXPECT_EQ(row.at("success"), "1");
  EXPECT_EQ(row.at("error_type"), std::nullopt);
  EXPECT_EQ(row.at("error_message"), std::nullopt);
  const auto indexes = query_rows(
      path, "SELECT name FROM sqlite_master WHERE type='index' AND name LIKE 'idx_%' ORDER BY name");
  EXPECT_EQ(indexes.size(), 5u);
  EXPECT_EQ(query_rows(path, "PRAGMA journal_mode")[0].at("journal_mode"), "wal");
}

TEST(Record, TheCallKindIsRecordedUnderItsLabel) {
  TempDir data;
  ScopedEnv env{{"QUAVIX_DATA_DIR", data.path().string()}};
  // The operator's enumerator is not its label; the row holds the label.
  for (const LlmCallKind kind : {LlmCallKind::operator_agent, LlmCallKind::suggest_message})
    record_llm_call({.provider = "openai",
                     .key_role = ApiKeyRole::response,
                     .requested_model = "m",
                     .context = context(kind),
                     .http_status = 200,
                     .duration_ms = 1.0});
  const auto rows = query_rows(telemetry_db_path(), "SELECT call_kind FROM llm_call ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].at("call_kind"), "operator");
  EXPECT_EQ(rows[1].at("call_kind"), "suggest_message");
}

TEST(Record, FailureRowUsesRequestedModel) {
  TempDir data;
  ScopedEnv env{{"QUAVIX_DATA_DIR", data.path().string()}};
  net::HttpResponse answer;
  answer.status = 429;
  const auto failure = std::make_exception_ptr(net::HttpStatusError(answer));
  record_llm_call({.provider = "anthropic",
                   .key_role = ApiKeyRole::classifier,
                   .requested_model = "claude-haiku-4-5",
                   .context = context(LlmCallKind::classifier),
                   .failure = failure,
                   .http_status = 429,
                   .duration_ms = 40.0});
  const auto row = query_rows(telemetry_db_path(), "SELECT * FROM llm_call")[0];
  EXPECT_EQ(row.at("success"), "0");
  EXPECT_EQ(row.at("http_status"), "429");
  EXPECT_EQ(row.at("error_type"), "HTTPError");
  EXPECT_EQ(row.at("error_message"), "HTTP Error 429: Too Many Requests");
  EXPECT_EQ(row.at("response_model"), "claude-haiku-4-5");
  EXPECT_EQ(row.at("input_tokens"), std::nullopt);
  EXPECT_EQ(row.at("total_tokens"), std::nullopt);
  EXPECT_EQ(row.at("response_id"), std::nullopt);
}

TEST(Record, AddsDurationColumnToOlderDatabase) {
  TempDir data;
  ScopedEnv env{{"QUAVIX_DATA_DIR", data.path().string()}};
  std::filesystem::create_directories(data.path() / "analytics");
  const auto path = data.path() / "analytics" / "llm_calls.sqlite3";
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    const char* old_schema =
        "CREATE TABLE llm_call (id INTEGER PRIMARY KEY AUTOINCREMENT, schema_version INTEGER NOT NULL, "
        "recorded_at "
        "TEXT NOT NULL, call_id TEXT NOT NULL UNIQUE, provider TEXT NOT NULL, key_type TEXT NOT NULL, "
        "call_kind TEXT "
        "NOT NULL, requested_model TEXT NOT NULL, response_model TEXT NOT NULL, source_input_format TEXT NOT "
        "NULL, "
        "llm_input_format TEXT NOT NULL, requested_output_format TEXT NOT NULL, track_count INTEGER NOT "
        "NULL, "
        "note_count INTEGER NOT NULL, clip_length_ticks INTEGER NOT NULL, clip_length_beats REAL, "
        "clip_length_seconds_estimate REAL, ticks_per_beat INTEGER, bpm REAL, selected_app TEXT, "
        "previous_response_id_used INTEGER NOT NULL, input_tokens INTEGER, output_tokens INTEGER, "
        "total_tokens "
        "INTEGER, response_id TEXT, http_status INTEGER, success INTEGER NOT NULL, error_type TEXT, "
        "error_message "
        "TEXT);"
        "INSERT INTO llm_call (schema_version, recorded_at, call_id, provider, key_type, call_kind, "
        "requested_model, "
        "response_model, source_input_format, llm_input_format, requested_output_format, track_count, "
        "note_count, "
        "clip_length_ticks, previous_response_id_used, success) VALUES (1, 'then', 'old-row', 'openai', "
        "'response', "
        "'semantic', 'm', 'm', 'mid', 'x', 'y', 0, 0, 0, 0, 1);";
    ASSERT_EQ(sqlite3_exec(db, old_schema, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  record_llm_call({.provider = "openai",
                   .key_role = ApiKeyRole::response,
                   .requested_model = "gpt-5.4",
                   .context = context(),
                   .http_status = 200,
                   .duration_ms = 12.25});
  record_llm_call({.provider = "openai",
                   .key_role = ApiKeyRole::response,
                   .requested_model = "gpt-5.4",
                   .context = context(),
                   .http_status = 200,
                   .duration_ms = 7.0});
  const auto columns = query_rows(path, "PRAGMA table_info(llm_call)");
  // The columns added since, in the order they were added, at the end.
  ASSERT_GE(columns.size(), 2u);
  EXPECT_EQ(columns[columns.size() - 2].at("name"), "response_duration_ms");
  EXPECT_EQ(columns.back().at("name"), "cached_input_tokens");
  EXPECT_EQ(std::count_if(columns.begin(), columns.end(),
                          [](const auto& c) { return c.at("name") == "response_duration_ms"; }),
            1);
  const auto rows = query_rows(path, "SELECT call_id, response_duration_ms FROM llm_call ORDER BY id");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].at("response_duration_ms"), std::nullopt);
  EXPECT_EQ(rows[1].at("response_duration_ms"), "12.25");
  EXPECT_EQ(rows[2].at("response_duration_ms"), "7.0");
}

TEST(Record, UnwritableDirectoryOnlyWarns) {
  TempDir data;
  ScopedEnv env{{"QUAVIX_DATA_DIR", data.path().string()}};
  data.write("analytics", "a file where the directory should be");
  EXPECT_ANY_THROW(record_llm_call({.provider = "openai",
                                    .key_role = ApiKeyRole::response,
                                    .requested_model = "m",
                                    .context = context(),
                                    .http_status = 200,
                                    .duration_ms = 1.0}));
  testing_support::LogCapture log;
  detail::record_llm_call_safe(nullptr, {.provider = "openai",
                                         .key_role = ApiKeyRole::response,
                                         .requested_model = "m",
                                         .context = context(),
                                         .http_status = 200,
                                         .duration_ms = 1.0});
  const std::string logged = log.text();
  EXPECT_TRUE(logged.starts_with("[backend] WARNING: llm telemetry write failed: ")) << logged;
}

TEST(TelemetryWriterTest, WritesQueuedRowsOffTheCallersThreadAndInOrder) {
  TempDir data;
  ScopedEnv env{{"QUAVIX_DATA_DIR", data.path().string()}};
  TelemetryWriter writer;
  for (int i = 0; i < 600; ++i)
    detail::record_llm_call_safe(&writer, {.provider = "openai",
                                           .key_role = ApiKeyRole::response,
                                           .requested_model = "m" + std::to_string(i),
                                           .context = context(),
                                           .http_status = 200,
                                           .duration_ms = 1.0});
  writer.flush();
  const auto rows = query_rows(telemetry_db_path(), "SELECT requested_model FROM llm_call ORDER BY id");
  ASSERT_EQ(rows.size(), 600u);
  EXPECT_EQ(rows.front().at("requested_model"), "m0");
  EXPECT_EQ(rows.back().at("requested_model"), "m599");
  EXPECT_EQ(writer.stop(std::chrono::steady_clock::now()), 0u);
}

CallRecord writer_row(const std::string& model, const LLMCallTelemetryContext& call) {
  return {.provider = "openai",
          .key_role = ApiKeyRole::response,
          .requested_model = model,
          .context = call,
          .http_status = 200,
          .duration_ms = 1.0};
}

TEST(TelemetryWriterTest, RowsFromManyThreadsAllLandInEachThreadsOrder) {
  TempDir data;
  ScopedEnv env{{"QUAVIX_DATA_DIR", data.path().string()}};
  TelemetryWriter writer;
  constexpr int THREADS = 8;
  constexpr int PER_THREAD = 40;
  const LLMCallTelemetryContext call = context();
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([t, &call, &writer] {
      for (int i = 0; i < PER_THREAD; ++i)
        detail::record_llm_call_safe(&writer, writer_row(fmt::format("t{}-{:03}", t, i), call));
    });
  for (std::thread& thread : threads)
    thread.join();
  writer.flush();
  const auto rows = query_rows(telemetry_db_path(), "SELECT requested_model FROM llm_call ORDER BY id");
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(THREADS * PER_THREAD));
  std::vector<int> next(THREADS, 0);
  for (const auto& row : rows) {
    const std::string model = *row.at("requested_model");
    const int t = model[1] - '0';
    EXPECT_EQ(model, fmt::format("t{}-{:03}", t, next[t]));
    ++next[t];
  }
  EXPECT_EQ(writer.stop(std::chrono::steady_clock::now()), 0u);
}

// The writer keeps its database open between rows; rows written after the
// database went away still land in the file at the path.
TEST(TelemetryWriterTest, RowsLandAtThePathAfterTheDatabaseIsRemovedOrMovedAside) {
  TempDir data;
  ScopedEnv env{{"QUAVIX_DATA_DIR", data.path().string()}};
  const LLMCallTelemetryContext call = context();
  TelemetryWriter writer;
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> change;
  };
  const Case cases[] = {
      {"the analytics folder removed",
       [](const std::filesystem::path& db) { std::filesystem::remove_all(db.parent_path()); }},
      {"the database moved aside",
       [](const std::filesystem::path& db) {
         for (const char* suffix : {"", "-wal", "-shm"})
           if (std::filesystem::exists(db.string() + suffix))
             std::filesystem::rename(db.string() + suffix, db.string() + ".old" + suffix);
       }},
  };
  for (const Case& change : cases) {
    SCOPED_TRACE(change.name);
    detail::record_llm_call_safe(&writer, writer_row("before", call));
    writer.flush();
    ASSERT_EQ(query_rows(telemetry_db_path(), "SELECT id FROM llm_call").size(), 1u);
    change.change(telemetry_db_path());
    detail::record_llm_call_safe(&writer, writer_row("after", call));
    writer.flush();
    const auto rows = query_rows(telemetry_db_path(), "SELECT requested_model FROM llm_call");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].at("requested_model"), "after");
    std::filesystem::remove_all(telemetry_db_path().parent_path());
  }
  EXPECT_EQ(writer.stop(std::chrono::steady_clock::now()), 0u);
}

TEST(TelemetryWriterTest, StopsByItsDeadlineWithTheDatabaseLockedAndCountsTheRowsLeft) {
  TempDir data;
  ScopedEnv env{{"QUAVIX_DATA_DIR", data.path().string()}};
  record_llm_call({.provider = "openai",
                   .key_role = ApiKeyRole::response,
                   .requested_model = "m",
                   .context = context(),
                   .http_status = 200,
                   .duration_ms = 1.0});  // creates the database
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(telemetry_db_path().c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  testing_support::LogCapture log;
  std::size_t left = 0;
  const auto started = std::chrono::steady_clock::now();
  {
    TelemetryWriter writer;
    for (int i = 0; i < 8; ++i)
      detail::record_llm_call_safe(&writer, {.provider = "openai",
                                             .key_role = ApiKeyRole::response,
                                             .requested_model = "m",
                                             .context = context(),
                                             .http_status = 200,
                                             .duration_ms = 1.0});
    left = writer.stop(started + std::chrono::milliseconds(500));
  }
  const auto took = std::chrono::steady_clock::now() - started;
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  EXPECT_EQ(left, 8u);
  EXPECT_LT(took, std::chrono::milliseconds(1200));
  EXPECT_EQ(log.text(), "[backend] WARNING: llm telemetry: 8 call row(s) not written before shut-down\n");
  EXPECT_EQ(query_rows(telemetry_db_path(), "SELECT id FROM llm_call").size(), 1u);
}

TEST(Record, ManyThreadsAtOnce) {
  TempDir data;
  ScopedEnv env{{"QUAVIX_DATA_DIR", data.path().string()}};
  constexpr int THREADS = 8;
  constexpr int PER_THREAD = 10;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < PER_THREAD; ++i) {
        try {
          record_llm_call({.provider = "openai",
                           .key_role = ApiKeyRole::response,
                           .requested_model = "m" + std::to_string(t),
                           .context = context(),
                           .http_status = 200,
                           .duration_ms = i});
        } catch (...) {
          ++failures;
        }
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(failures.load(), 0);
  const auto rows =
      query_rows(telemetry_db_path(), "SELECT COUNT(*) AS n, COUNT(DISTINCT call_id) AS ids FROM llm_call");
  EXPECT_EQ(rows[0].at("n"), std::to_string(THREADS * PER_THREAD));
  EXPECT_EQ(rows[0].at("ids"), std::to_string(THREADS * PER_THREAD));
}

}  // namespace
}  // namespace llm
