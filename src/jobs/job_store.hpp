// The job registry: one in-memory record per long operation, with its status,
// input, result or error and an append-only list of events that stream
// readers follow. Jobs are never removed while the process runs.
//
// Threads: every operation here runs on the event loop; the registry and the
// records belong to it. The cancel flag is the one field that worker threads
// read (through cancel_flag()).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/event_hub.hpp"
#include "core/failure_kind.hpp"
#include "core/json.hpp"

namespace jobs {

using core::Json;

enum class JobStatus { queued, running, succeeded, failed, canceled };
enum class EventType { status, log, progress, done, error };

std::string to_string(JobStatus status);
std::string to_string(EventType type);
bool is_terminal(JobStatus status);

struct JobEvent {
  EventType event_type;
  std::string timestamp;
  std::optional<std::string> message = std::nullopt;
  std::optional<Json> result = std::nullopt;
  std::optional<std::string> error = std::nullopt;
  std::optional<double> progress = std::nullopt;
  std::optional<core::FailureKind> error_kind = std::nullopt;  // beside `error`

  // Returns {type, timestamp, then message, result, error, progress and
  // error_kind when present}.
  Json to_json() const;
};

// Returns the event-stream frame "data: {json}\n\n" for `event`.
std::string sse_frame(const JobEvent& event);

class JobRecord {
 public:
  JobRecord(std::string job_id, std::string operation, Json input_payload, std::string now);

  const std::string job_id;
  const std::string operation;
  const Json input_payload;
  const std::string created_at;

  JobStatus status() const { return status_; }
  const std::string& updated_at() const { return updated_at_; }
  const std::optional<Json>& result() const { return result_; }
  const std::optional<std::string>& error() const { return error_; }
  const std::optional<core::FailureKind>& error_kind() const { return error_kind_; }
  const std::vector<JobEvent>& events() const { return events_; }
  // Returns the event-stream frame of events()[index], serialised at its first
  // use and then shared by every reader.
  const std::shared_ptr<const std::string>& frame(std::size_t index) const;

  // Returns {job_id, operation, status, created_at, updated_at, input, result,
  // error, error_kind}.
  Json snapshot() const;

  // Returns the flag that cancellation sets; safe to read from any thread.
  std::shared_ptr<const std::atomic<bool>> cancel_flag() const { return cancel_; }
  bool cancel_requested() const { return cancel_->load(); }

  // Wakes readers that have caught up, once per append.
  core::EventHub& appended() { return appended_; }

 private:
  friend class JobStore;
  void append(JobEvent event);

  JobStatus status_ = JobStatus::queued;
  std::string updated_at_;
  std::optional<Json> result_;
  std::optional<std::string> error_;
  std::optional<core::FailureKind> error_kind_;
  std::vector<JobEvent> events_;
  mutable std::vector<std::shared_ptr<const std::string>> frames_;  // by event index, filled on use
  std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);
  core::EventHub appended_;
};

using JobPtr = std::shared_ptr<JobRecord>;

class JobStore {
 public:
  JobPtr create_job(const std::string& operation, Json input_payload);
  JobPtr get_job(const std::string& job_id) const;
  void mark_running(JobRecord& job);
  void mark_succeeded(JobRecord& job, Json result);
  void mark_failed(JobRecord& job, const std::string& error,
                   core::FailureKind kind = core::FailureKind::internal);
  bool cancel_job(JobRecord& job);
  void append_event(JobRecord& job, EventType type, std::optional<std::string> message = std::nullopt,
                    std::optional<Json> result = std::nullopt,
                    std::optional<std::string> error = std::nullopt,
                    std::optional<double> progress = std::nullopt);
  std::size_t size() const { return jobs_.size(); }

 private:
  std::unordered_map<std::string, JobPtr> jobs_;
};

// Follows a job's events from an index: the whole history first, then live.
// Ends after the first "done" or "error" event, or when caught up with a job
// whose status is terminal. Loop thread only.
class EventCursor {
 public:
  EventCursor(JobPtr job, long long start_index);
  ~EventCursor();
  // Calls `deliver` with the next event's index in the job's events(), or
  // with nothing at the end; waits for an append when caught up with a live job.
  using Deliver = std::function<void(std::optional<std::size_t>)>;
  void next(Deliver deliver);
  // Drops a pending wait; `deliver` is not called after this.
  void cancel();
  // True once the closing event was delivered (or the end): the next call
  // to next() delivers nothing more.
  bool finished() const { return finished_; }

 private:
  JobPtr job_;
  std::size_t position_;
  bool finished_ = false;
  std::optional<core::EventHub::Handle> waiter_;
  // The pending wait's `deliver`, kept here so that the wake-up itself holds
  // only this cursor (and needs no memory of its own).
  Deliver waiting_;
};

}  // namespace jobs
