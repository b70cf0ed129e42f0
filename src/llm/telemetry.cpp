/*
 * Stores one row per model call in an SQLite database, either at once on the caller's thread or
 * through a background writer. make_row turns a CallRecord into a self-contained CallRow, which
 * record_llm_call_safe hands to TelemetryWriter::enqueue, or writes itself when there is no
 * writer. The writer's run() takes rows off the queue in batches and writes each batch in one
 * transaction over a connection it keeps, while a direct write opens a connection of its own. Both
 * ways hold WRITE_LOCK during the database work. The queue and its flags are guarded by lock_,
 * which run() releases while it writes, so callers can go on adding rows.
 */
#include "llm/telemetry.hpp"

#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "core/cancel.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "llm/errors.hpp"
#include "llm/model_call.hpp"
#include "llm/providers.hpp"
#include "net/http_client.hpp"

namespace llm {
namespace {

// Held for the whole of a direct write or a batch, including any wait for SQLite, so threads of
// this process take turns instead of running into each other's database lock. It is separate from
// the writer's lock_, so enqueue does not wait for the disk.
std::mutex WRITE_LOCK;

// Patience of direct writes only; the writer thread passes its own, shorter time.
std::atomic<int> busy_timeout_ms{30'000};
// The writer thread's patience: each attempt waits this long for a lock; a
// batch that keeps meeting a locked database is retried for as long as a
// single write would have waited, then dropped with the warning.
constexpr auto BATCH_BUSY_TIMEOUT = std::chrono::milliseconds(250);
// With the busy wait of 250 ms before it, this makes about two attempts a second while the
// database stays locked.
constexpr auto LOCKED_RETRY_PAUSE = std::chrono::milliseconds(250);
constexpr auto LOCKED_PATIENCE = std::chrono::seconds(30);
// Limits how long one transaction keeps other programs out and how many rows one failure can lose.
// 1,200 waiting rows for one database go out as 500, 500 and 200.
constexpr std::size_t MAX_BATCH_ROWS = 500;

// cached_input_tokens is not listed here: ensure_schema adds it, even to a table created a moment
// earlier. A new column written only here would not reach existing databases, because IF NOT
// EXISTS leaves their table as it is; it belongs in REQUIRED_COLUMNS too.
constexpr const char* CREATE_TABLE = R"sql(
CREATE TABLE IF NOT EXISTS llm_call (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  schema_version INTEGER NOT NULL,
  recorded_at TEXT NOT NULL,
  call_id TEXT NOT NULL UNIQUE,
  provider TEXT NOT NULL,
  key_type TEXT NOT NULL,
  call_kind TEXT NOT NULL,
  requested_model TEXT NOT NULL,
  response_model TEXT NOT NULL,
  source_input_format TEXT NOT NULL,
  llm_input_format TEXT NOT NULL,
  requested_output_format TEXT NOT NULL,
  track_count INTEGER NOT NULL,
  note_count INTEGER NOT NULL,
  clip_length_ticks INTEGER NOT NULL,
  clip_length_beats REAL,
  clip_length_seconds_estimate REAL,
  ticks_per_beat INTEGER,
  bpm REAL,
  selected_app TEXT,
  previous_response_id_used INTEGER NOT NULL,
  input_tokens INTEGER,
  output_tokens INTEGER,
  total_tokens INTEGER,
  response_duration_ms REAL,
  response_id TEXT,
  http_status INTEGER,
  success INTEGER NOT NULL,
  error_type TEXT,
  error_message TEXT
))sql";

constexpr const char* CREATE_INDEXES[] = {
    "CREATE INDEX IF NOT EXISTS idx_llm_call_recorded_at ON llm_call (recorded_at)",
    "CREATE INDEX IF NOT EXISTS idx_llm_call_model_kind ON llm_call (response_model, call_kind, recorded_at)",
    "CREATE INDEX IF NOT EXISTS idx_llm_call_formats ON llm_call "
    "(source_input_format, llm_input_format, requested_output_format, recorded_at)",
    "CREATE INDEX IF NOT EXISTS idx_llm_call_shape ON llm_call (track_count, note_count, clip_length_ticks, "
    "recorded_at)",
    "CREATE INDEX IF NOT EXISTS idx_llm_call_success ON llm_call (success, recorded_at)",
};

// Columns added after the first version, with their declared types.
constexpr std::pair<const char*, const char*> REQUIRED_COLUMNS[] = {{"response_duration_ms", "REAL"},
                                                                    {"cached_input_tokens", "INTEGER"}};

// The numbers ?1 to ?30 must agree with the indexes in insert_row. Columns are listed by name, so
// it does not matter that ALTER TABLE puts an added one last.
constexpr const char* INSERT = R"sql(
INSERT INTO llm_call (
  schema_version, recorded_at, call_id, provider, key_type, call_kind, requested_model, response_model,
  source_input_format, llm_input_format, requested_output_format, track_count, note_count,
  clip_length_ticks, clip_length_beats, clip_length_seconds_estimate, ticks_per_beat, bpm, selected_app,
  previous_response_id_used, input_tokens, output_tokens, total_tokens, response_duration_ms, response_id,
  http_status, success, error_type, error_message, cached_input_tokens
) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21,
          ?22, ?23, ?24, ?25, ?26, ?27, ?28, ?29, ?30))sql";

class SqliteError : public std::runtime_error {
 public:
  explicit SqliteError(const std::string& message, int code = SQLITE_ERROR)
      : std::runtime_error(message), code_(code) {}
  // Returns true when another connection held the lock past the busy time-out.
  bool locked() const { return (code_ & 0xFF) == SQLITE_BUSY || (code_ & 0xFF) == SQLITE_LOCKED; }

 private:
  // The SQLite result code, possibly an extended one, whose low byte is the primary code.
  // SQLITE_BUSY_SNAPSHOT, for example, is 517, and 517 & 0xFF is 5, SQLITE_BUSY.
  int code_;
};

// One short connection, closed whatever happens.
class Connection {
 public:
  Connection(const std::filesystem::path& path, int busy_ms) {
    const int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
      // SQLite usually supplies a handle even when opening fails, and it must be closed by hand
      // here, since a constructor that throws gets no destructor call. The message belongs to that
      // handle, so it is copied first.
      const std::string message = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
      sqlite3_close(db_);
      db_ = nullptr;
      throw SqliteError(fmt::format("unable to open database file {}: {}", path.string(), message), rc);
    }
    sqlite3_busy_timeout(db_, busy_ms);
  }
  ~Connection() { sqlite3_close(db_); }
  // Leaves the source with a null handle, which sqlite3_close accepts, so the database is closed
  // once. open_database needs this to return its connection by value.
  Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void exec(const char* sql) {
    char* error = nullptr;
    if (const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &error); rc != SQLITE_OK) {
      // SQLite allocated this text: it is copied before being freed, and freed before the throw.
      std::string message = error != nullptr ? error : sqlite3_errmsg(db_);
      sqlite3_free(error);
      throw SqliteError(message, rc);
    }
  }
  sqlite3* get() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : db_(db) {
    if (const int rc = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); rc != SQLITE_OK)
      throw SqliteError(sqlite3_errmsg(db), rc);
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  void bind(int index, const std::string& text) {
    // SQLITE_TRANSIENT makes SQLite copy the text at once. insert_row binds temporary strings that
    // are gone before step() runs.
    check(sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
  }
  void bind(int index, long value) { check(sqlite3_bind_int64(stmt_, index, value)); }
  void bind(int index, double value) { check(sqlite3_bind_double(stmt_, index, value)); }
  template <typename T>
  void bind(int index, const std::optional<T>& value) {
    // An empty optional is stored as NULL, which keeps "not known" apart from 0 or an empty text.
    if (value)
      bind(index, *value);
    else
      check(sqlite3_bind_null(stmt_, index));
  }
  // Runs to completion; returns false once no row is left.
  bool step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw SqliteError(sqlite3_errmsg(db_), rc);
  }
  std::string column_text(int index) {
    const auto* text = sqlite3_column_text(stmt_, index);
    return text != nullptr ? reinterpret_cast<const char*>(text) : "";
  }

 private:
  void check(int rc) {
    // Passes no code, so a failed bind counts as an ordinary error: locked() is false and the
    // writer does not wait and retry.
    if (rc != SQLITE_OK) throw SqliteError(sqlite3_errmsg(db_));
  }
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// Brings a new or older database up to the columns that INSERT names. Each step does nothing when
// its work is already done, so it can run at every opening.
void ensure_schema(Connection& connection) {
  connection.exec(CREATE_TABLE);
  for (const char* sql : CREATE_INDEXES)
    connection.exec(sql);
  std::vector<std::string> columns;
  {
    // Column 1 of table_info is the column's name. The block finalizes this statement before ALTER
    // TABLE changes the table it describes.
    Statement info(connection.get(), "PRAGMA table_info(llm_call)");
    while (info.step())
      columns.push_back(info.column_text(1));
  }
  for (const auto& [name, type] : REQUIRED_COLUMNS) {
    if (std::find(columns.begin(), columns.end(), name) != columns.end()) continue;
    // Existing rows get NULL in the added column. A type declared NOT NULL without a default would
    // be refused by SQLite here.
    connection.exec(fmt::format("ALTER TABLE llm_call ADD COLUMN {} {}", name, type).c_str());
  }
}

}  // namespace

LLMCallTelemetryContext context_from_summary(LlmCallKind call_kind, std::string source_input_format,
                                             std::string llm_input_format,
                                             std::string requested_output_format, const ClipSummary& summary,
                                             std::optional<std::string> selected_app,
                                             bool previous_response_id_used) {
  return LLMCallTelemetryContext{call_kind,
                                 std::move(source_input_format),
                                 std::move(llm_input_format),
                                 std::move(requested_output_format),
                                 summary,
                                 std::move(selected_app),
                                 previous_response_id_used};
}

std::filesystem::path telemetry_db_path() {
  return core::analytics_dir() / "llm_calls.sqlite3";
}

void detail::set_telemetry_busy_timeout(std::chrono::milliseconds timeout) {
  // Takes effect from the next direct write; a connection already open keeps the time it was
  // given.
  busy_timeout_ms.store(static_cast<int>(timeout.count()));
}

std::string failure_kind(std::exception_ptr failure) {
  if (!failure) return "";
  // Rethrowing is the way to learn the type behind an exception_ptr. Handlers are tried from top
  // to bottom, so specific types must stay above std::runtime_error and std::exception.
  // MissingKeyError, with no handler of its own, is reported as "RuntimeError", and std::bad_alloc
  // as "Exception".
  try {
    std::rethrow_exception(failure);
  } catch (const net::TransportError& error) {
    return error.kind();
  } catch (const RateLimitError&) {
    return "RateLimitError";
  } catch (const BedrockModelUnavailableError&) {
    return "BedrockModelUnavailableError";
  } catch (const UnknownLlmProviderError&) {
    return "UnknownLlmProviderError";
  } catch (const LlmInputLimitError&) {
    return "LlmInputLimitError";
  } catch (const core::Json::exception&) {
    return "JSONError";
  } catch (const std::runtime_error&) {
    return "RuntimeError";
  } catch (const std::exception&) {
    return "Exception";
  } catch (...) {
    return "UnknownError";
  }
}

// One call's row, settled on the caller's thread so that the writer holds
// no copy of the answer.
struct detail::CallRow {
  std::filesystem::path path;
  std::string recorded_at;
  std::string provider;
  std::string key_type;
  std::string requested_model;
  std::string response_model;
  LLMCallTelemetryContext context;
  TokenUsage usage;
  std::optional<std::string> response_id{};
  std::optional<int> http_status{};
  std::optional<double> duration_ms{};
  bool succeeded = true;
  // This and error_message are filled only for a failed call and are NULL in the table otherwise.
  std::optional<std::string> error_type{};
  std::optional<std::string> error_message{};
};

namespace {

using detail::CallRow;

// Copies all that the row needs, so it can outlive the record and its answer. The database path
// and the time are fixed here too: a row that waits in the queue keeps the moment it was made, not
// the moment it was written.
CallRow make_row(const CallRecord& record) {
  const ModelAnswer* answer = record.answer;
  CallRow row{.path = telemetry_db_path(),
              .recorded_at = core::utc_now_iso(),
              .provider = std::string(record.provider),
              .key_type = std::string(api_key_role_label(record.key_role)),
              .requested_model = std::string(record.requested_model),
              .response_model = std::string(record.requested_model),
              .context = record.context,
              .usage = answer != nullptr ? answer->usage : TokenUsage{},
              .http_status = record.http_status,
              .duration_ms = record.duration_ms,
              .succeeded = !record.failure};
  if (answer != nullptr) {
    // The requested name, set above, remains when there is no answer or the answer names no model,
    // since the column does not accept NULL.
    if (answer->model) row.response_model = *answer->model;
    row.response_id = answer->answer_id;
  }
  if (record.failure) {
    row.error_type = failure_kind(record.failure);
    row.error_message = core::failure_message(record.failure);
  }
  return row;
}

// Opens the database with `busy_ms` of patience for a lock, sets the
// pragmas and makes sure of the schema.
Connection open_database(const std::filesystem::path& path, int busy_ms) {
  std::filesystem::create_directories(path.parent_path());
  Connection connection(path, busy_ms);
  connection.exec("PRAGMA journal_mode=WAL");
  connection.exec("PRAGMA synchronous=NORMAL");
  connection.exec("PRAGMA temp_store=MEMORY");
  connection.exec("PRAGMA foreign_keys=ON");
  ensure_schema(connection);
  return connection;
}

// Inserts one row through a prepared INSERT.
void insert_row(Connection& connection, const CallRow& row) {
  const LLMCallTelemetryContext& context = row.context;
  Statement insert(connection.get(), INSERT);
  insert.bind(1, static_cast<long>(detail::TELEMETRY_SCHEMA_VERSION));
  insert.bind(2, row.recorded_at);
  insert.bind(3, core::uuid4());
  // A new id is drawn at each attempt, so a row from a retried batch gets another call_id than in
  // the attempt that was rolled back.
  insert.bind(4, row.provider);
  insert.bind(5, row.key_type);
  insert.bind(6, std::string(call_kind_label(context.call_kind)));
  insert.bind(7, row.requested_model);
  insert.bind(8, row.response_model);
  insert.bind(9, context.source_input_format);
  insert.bind(10, context.llm_input_format);
  insert.bind(11, context.requested_output_format);
  insert.bind(12, context.clip.track_count);
  insert.bind(13, context.clip.note_count);
  insert.bind(14, context.clip.clip_length_ticks);
  insert.bind(15, context.clip.clip_length_beats);
  insert.bind(16, context.clip.clip_length_seconds_estimate);
  insert.bind(17, context.clip.ticks_per_beat);
  insert.bind(18, context.clip.bpm);
  insert.bind(19, context.selected_app);
  insert.bind(20, static_cast<long>(context.previous_response_id_used ? 1 : 0));
  insert.bind(21, row.usage.input_tokens);
  insert.bind(22, row.usage.output_tokens);
  insert.bind(23, row.usage.total_tokens);
  insert.bind(24, row.duration_ms);
  insert.bind(25, row.response_id);
  // Widened to long because bind has overloads for long and double, and a plain int would convert
  // equally well to either, making the call ambiguous.
  insert.bind(26, row.http_status ? std::optional<long>(*row.http_status) : std::nullopt);
  insert.bind(27, static_cast<long>(row.succeeded ? 1 : 0));
  insert.bind(28, row.error_type);
  insert.bind(29, row.error_message);
  insert.bind(30, row.usage.cached_input_tokens);
  insert.step();
}

// Writes one row into its database.
void write_llm_call(const CallRow& row) {
  std::lock_guard<std::mutex> lock(WRITE_LOCK);
  Connection connection = open_database(row.path, busy_timeout_ms.load());
  insert_row(connection, row);
}

// Writes rows that share one database in one transaction: all or none.
void write_llm_calls(Connection& connection, const std::vector<CallRow>& rows) {
  // IMMEDIATE asks for the write lock at once, so a busy database shows up before any row is
  // inserted. This stands outside the try block because a failed BEGIN leaves nothing to roll
  // back.
  connection.exec("BEGIN IMMEDIATE");
  try {
    for (const CallRow& row : rows)
      insert_row(connection, row);
    connection.exec("COMMIT");
  } catch (...) {
    // Called directly rather than through exec(), which could throw and replace the error being
    // passed on. The rollback is what lets the same batch be tried again without storing rows
    // twice.
    sqlite3_exec(connection.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

// The writer thread's connection, kept open from batch to batch: opening one
// (the pragmas, the schema check, the log's index) costs more than the rows.
// It is opened again when the rows go to another database, when the file at
// the path is no longer the one open (removed or replaced by another
// program), and after a failure.
class WriterConnection {
 public:
  // Writes the batch in one transaction, under the process's write lock.
  void write(const std::filesystem::path& path, const std::vector<CallRow>& rows, int busy_ms) {
    std::lock_guard<std::mutex> lock(WRITE_LOCK);
    // The file is compared on disk for each batch: after a removal, the open handle would still
    // accept rows, but into a file that no longer has a name.
    const bool reused = connection_ && path == path_ && still_the_file();
    try {
      write_llm_calls(open(path, busy_ms, reused), rows);
    } catch (const SqliteError& error) {
      // A database another program holds is waited for on this connection;
      // any other failure may come from what changed since it was opened
      // (the schema altered by hand), so a kept connection is opened afresh
      // and the batch tried once more.
      if (error.locked()) throw;
      connection_.reset();
      // A connection that was opened just now has already had its fresh start, so its failure goes
      // to the caller; only a kept one earns the second try.
      if (!reused) throw;
      write_llm_calls(open(path, busy_ms, false), rows);
    } catch (...) {
      connection_.reset();
      throw;
    }
  }

 private:
  Connection& open(const std::filesystem::path& path, int busy_ms, bool reuse) {
    if (reuse) {
      // The time is set again because it can differ from batch to batch: it shrinks as a shut-down
      // deadline nears.
      sqlite3_busy_timeout(connection_->get(), busy_ms);
      return *connection_;
    }
    // The old connection is dropped first, so if opening fails none is left and the next batch
    // starts afresh. The path and identity are noted only after success, when the file is sure to
    // have been created.
    connection_.reset();
    connection_.emplace(open_database(path, busy_ms));
    path_ = path;
    file_ = identity(path);
    return *connection_;
  }

  // Device and inode number together identify a file whatever its name, so a replacement at the
  // same path is noticed. Nothing is returned when the file cannot be examined, and still_the_file
  // then answers false.
  static std::optional<std::pair<dev_t, ino_t>> identity(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return std::pair{info.st_dev, info.st_ino};
  }

  bool still_the_file() const { return file_ && identity(path_) == file_; }

  std::optional<Connection> connection_;
  std::filesystem::path path_;
  std::optional<std::pair<dev_t, ino_t>> file_;
};

void warn_write_failed(std::exception_ptr failure) noexcept {
  try {
    core::log_warning("llm telemetry write failed: {}", core::failure_message(failure));
  } catch (...) {
  }
}

}  // namespace

// The thread may enter run() before this constructor ends, so the members that run() uses must be
// declared ahead of thread_.
TelemetryWriter::TelemetryWriter() : thread_([this] { run(); }) {}

TelemetryWriter::~TelemetryWriter() {
  // A deadline of now means that no further batch is begun. One already being written is still
  // waited for, and the rows left over are counted and dropped.
  stop(std::chrono::steady_clock::now());
}

void TelemetryWriter::enqueue(CallRowPtr row) {
  std::lock_guard guard(lock_);
  // Rows that arrive after shut-down has begun are only counted, so that stop() can include them
  // in its figure.
  if (stopping_) {
    ++late_rows_;
    return;
  }
  queue_.push_back(std::move(row));
  wake_.notify_all();
}

void TelemetryWriter::flush() {
  std::unique_lock guard(lock_);
  // An empty queue is not enough, as a batch being written has already left it; busy_ covers that.
  // finished_ frees the caller when the thread ended with rows still waiting.
  idle_.wait(guard, [this] { return (queue_.empty() && !busy_) || finished_; });
}

std::size_t TelemetryWriter::stop(std::chrono::steady_clock::time_point deadline) {
  {
    std::lock_guard guard(lock_);
    // Once the thread has been joined, a further call, such as the destructor's after an explicit
    // stop, returns 0 at once.
    if (!thread_.joinable()) return 0;
    stopping_ = true;
    deadline_ = deadline;
    wake_.notify_all();
  }
  // Joined without lock_, which run() must take again to finish its batch and see the stop.
  thread_.join();
  std::lock_guard guard(lock_);
  // A batch put back because the database was locked is in the queue again and so is counted here.
  const std::size_t unwritten = queue_.size() + late_rows_;
  queue_.clear();
  if (unwritten > 0) {
    try {
      core::log_warning("llm telemetry: {} call row(s) not written before shut-down", unwritten);
    } catch (...) {
    }
  }
  return unwritten;
}

void TelemetryWriter::run() {
  using Clock = std::chrono::steady_clock;
  std::unique_lock guard(lock_);
  bool locked = false;               // the front batch met a locked database
  Clock::time_point locked_since{};  // when it first did
  WriterConnection connection;       // closed when the thread ends
  for (;;) {
    wake_.wait(guard, [this] { return !queue_.empty() || stopping_; });
    const auto now = Clock::now();
    // After a stop the loop goes on emptying the queue until the deadline, then leaves the
    // remainder to stop().
    if (queue_.empty() || (stopping_ && now >= deadline_)) break;
    // One batch: the rows at the front that share the front row's database.
    std::vector<CallRow> batch;
    // A copy, because the front row is moved away in the loop below. Rows for databases A, A, B, A
    // make batches of two, one and one, which keeps them in order.
    const std::filesystem::path path = queue_.front()->path;
    while (!queue_.empty() && batch.size() < MAX_BATCH_ROWS && queue_.front()->path == path) {
      batch.push_back(std::move(*queue_.front()));
      queue_.pop_front();
    }
    int busy_ms = static_cast<int>(BATCH_BUSY_TIMEOUT.count());
    // While stopping, the wait for a lock must not outlast the deadline: with 100 ms left, 100 is
    // used instead of 250. Less than a millisecond is cut to 0, which would turn SQLite's waiting
    // off, so the call below raises it to 1.
    if (stopping_)
      busy_ms = std::min<int>(
          busy_ms,
          static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - now).count()));
    busy_ = true;
    guard.unlock();
    bool retry = false;
    try {
      connection.write(path, batch, std::max(busy_ms, 1));
      locked = false;
    } catch (const SqliteError& error) {
      const auto failed_at = Clock::now();
      // Only the first of a run of locked attempts sets the time, so the 30 seconds are measured
      // over the whole run and not from the latest attempt.
      if (!locked) locked_since = failed_at;
      if (error.locked() && failed_at - locked_since < LOCKED_PATIENCE) {
        locked = true;
        retry = true;
      } else {
        locked = false;
        warn_write_failed(std::current_exception());
      }
    } catch (...) {
      // An exception leaving the thread's function would end the process, so the batch is given up
      // with a warning.
      warn_write_failed(std::current_exception());
    }
    guard.lock();
    busy_ = false;
    if (retry) {
      // The batch goes back to the front, in order, and waits for the lock.
      for (auto it = batch.rbegin(); it != batch.rend(); ++it)
        queue_.push_front(std::make_unique<CallRow>(std::move(*it)));
      const auto pause =
          std::min(Clock::now() + LOCKED_RETRY_PAUSE, stopping_ ? deadline_ : Clock::time_point::max());
      // New rows wake this wait but do not end it, since the condition looks only at the deadline.
      // A stop whose deadline has already passed ends the pause early.
      wake_.wait_until(guard, pause, [this] { return stopping_ && Clock::now() >= deadline_; });
    }
    if (queue_.empty()) idle_.notify_all();
  }
  // Set on the way out even if rows remain, so that a flush() still waiting returns instead of
  // hanging.
  finished_ = true;
  idle_.notify_all();
}

// Writes on the caller's thread and lets failures through as exceptions, unlike
// record_llm_call_safe.
std::filesystem::path record_llm_call(const CallRecord& record) {
  const CallRow row = make_row(record);
  write_llm_call(row);
  return row.path;
}

void detail::record_llm_call_safe(TelemetryWriter* writer, const CallRecord& record) noexcept {
  // Reads the exception being handled, so it may be called only from a catch block. Its own try is
  // needed because logging can throw too, and an exception leaving a noexcept function ends the
  // program.
  const auto warn = [] {
    try {
      core::log_warning("llm telemetry write failed: {}", core::failure_message(std::current_exception()));
    } catch (...) {
    }
  };
  try {
    // Everything the environment and the answer decide is settled now, on the caller's thread.
    auto row = std::make_unique<CallRow>(make_row(record));
    if (writer) {
      writer->enqueue(std::move(row));
      return;
    }
    // No writer (tests and tools): the row is written now. During a
    // shut-down, a call still ending is not recorded.
    if (core::stop_requested_everywhere()) return;
    write_llm_call(*row);
  } catch (...) {
    warn();
  }
}

}  // namespace llm
