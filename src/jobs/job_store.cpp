/*
 * Keeps the job records and turns changes to them into events that readers can replay or follow.
 * JobStore creates a record, and its mark and cancel methods set the status and append an event
 * through JobRecord::append, which also wakes the readers waiting on that record. EventCursor
 * walks the append-only list by index and subscribes for a wake-up once it has caught up with a
 * live job. Nothing here takes a lock, so the calls have to stay on one thread.
 */
#include "jobs/job_store.hpp"

#include "core/logging.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"

namespace jobs {

std::string to_string(JobStatus status) {
  switch (status) {
    case JobStatus::queued:
      return "queued";
    case JobStatus::running:
      return "running";
    case JobStatus::succeeded:
      return "succeeded";
    case JobStatus::failed:
      return "failed";
    case JobStatus::canceled:
      return "canceled";
  }
  return "queued";
}

std::string to_string(EventType type) {
  switch (type) {
    case EventType::status:
      return "status";
    case EventType::log:
      return "log";
    case EventType::progress:
      return "progress";
    case EventType::done:
      return "done";
    case EventType::error:
      return "error";
  }
  return "status";
}

bool is_terminal(JobStatus status) {
  return status == JobStatus::succeeded || status == JobStatus::failed || status == JobStatus::canceled;
}

Json JobEvent::to_json() const {
  Json out = Json::object();
  out["type"] = to_string(event_type);
  out["timestamp"] = timestamp;
  if (message) out["message"] = *message;
  if (result) out["result"] = *result;
  if (error) out["error"] = *error;
  if (progress) out["progress"] = *progress;
  if (error_kind) out["error_kind"] = core::failure_kind_name(*error_kind);
  return out;
}

std::string sse_frame(const JobEvent& event) {
  return "data: " + core::spaced_json(event.to_json()) + "\n\n";
}

// created_at is declared before updated_at_, so it copies now before the later initializer moves
// it away.
JobRecord::JobRecord(std::string id, std::string op, Json input, std::string now)
    : job_id(std::move(id)),
      operation(std::move(op)),
      input_payload(std::move(input)),
      created_at(now),
      updated_at_(std::move(now)) {}

Json JobRecord::snapshot() const {
  Json out = Json::object();
  out["job_id"] = job_id;
  out["operation"] = operation;
  out["status"] = to_string(status_);
  out["created_at"] = created_at;
  out["updated_at"] = updated_at_;
  out["input"] = input_payload;
  out["result"] = result_ ? *result_ : Json(nullptr);
  out["error"] = error_ ? Json(*error_) : Json(nullptr);
  out["error_kind"] = error_kind_ ? Json(core::failure_kind_name(*error_kind_)) : Json(nullptr);
  return out;
}

// Events do not change once appended, so a cached frame stays right. With 5 events and 3 slots,
// the resize adds two empty slots and keeps the cached frames. The returned reference points into
// frames_, which a later resize can move, so copy the pointer to keep it. An index past the events
// throws std::out_of_range.
const std::shared_ptr<const std::string>& JobRecord::frame(std::size_t index) const {
  if (frames_.size() < events_.size()) frames_.resize(events_.size());
  auto& frame = frames_.at(index);
  if (!frame) frame = std::make_shared<const std::string>(sse_frame(events_.at(index)));
  return frame;
}

void JobRecord::append(JobEvent event) {
  updated_at_ = event.timestamp;
  events_.push_back(std::move(event));
  // Readers re-subscribe if they want more.
  appended_.notify();
}

JobPtr JobStore::create_job(const std::string& operation, Json input_payload) {
  const std::string now = core::utc_now_iso();
  auto job = std::make_shared<JobRecord>(core::uuid4(), operation, std::move(input_payload), now);
  // Pushed directly rather than through append(): no reader can be waiting yet, and updated_at_
  // already equals this timestamp.
  job->events_.push_back(JobEvent{.event_type = EventType::status, .timestamp = now, .message = "queued"});
  jobs_.emplace(job->job_id, job);
  core::log_info("job {} queued operation={}", job->job_id, operation);
  return job;
}

JobPtr JobStore::get_job(const std::string& job_id) const {
  auto it = jobs_.find(job_id);
  return it == jobs_.end() ? nullptr : it->second;
}

// Leaves error_kind unset, which is why mark_failed and cancel_job build their events themselves.
void JobStore::append_event(JobRecord& job, EventType type, std::optional<std::string> message,
                            std::optional<Json> result, std::optional<std::string> error,
                            std::optional<double> progress) {
  job.append(
      JobEvent{type, core::utc_now_iso(), std::move(message), std::move(result), std::move(error), progress});
}

void JobStore::mark_running(JobRecord& job) {
  append_event(job, EventType::status, "running");
  job.status_ = JobStatus::running;
  job.updated_at_ = core::utc_now_iso();
  core::log_info("job {} running operation={}", job.job_id, job.operation);
}

// The status and result are set before the append, so a reader woken by it finds the job already
// terminal. The old status is not checked: under CancelPolicy::record_outcome a canceled job
// becomes succeeded here.
void JobStore::mark_succeeded(JobRecord& job, Json result) {
  job.status_ = JobStatus::succeeded;
  job.result_ = result;
  job.updated_at_ = core::utc_now_iso();
  append_event(job, EventType::done, std::nullopt, std::move(result));
  core::log_info("job {} succeeded operation={}", job.job_id, job.operation);
}

void JobStore::mark_failed(JobRecord& job, const std::string& error, core::FailureKind kind) {
  job.status_ = JobStatus::failed;
  job.error_ = error;
  job.error_kind_ = kind;
  job.updated_at_ = core::utc_now_iso();
  job.append(
      JobEvent{EventType::error, core::utc_now_iso(), std::nullopt, std::nullopt, error, std::nullopt, kind});
  core::log_info("job {} failed operation={} error={}", job.job_id, job.operation, error);
}

// Returns false and adds no event once the job has ended, so a second cancel does nothing. Work
// already running is not interrupted here; it has to notice the flag.
bool JobStore::cancel_job(JobRecord& job) {
  if (job.status_ != JobStatus::queued && job.status_ != JobStatus::running) return false;
  job.cancel_->store(true);
  job.status_ = JobStatus::canceled;
  job.updated_at_ = core::utc_now_iso();
  // As an error event this ends an EventCursor that reaches it. The text goes into the event
  // alone, so the snapshot's error stays null.
  job.append(JobEvent{EventType::error, core::utc_now_iso(), std::nullopt, std::nullopt, "canceled",
                      std::nullopt, core::FailureKind::canceled});
  core::log_info("job {} canceled operation={}", job.job_id, job.operation);
  return true;
}

EventCursor::EventCursor(JobPtr job, long long start_index)
    : job_(std::move(job)), position_(start_index < 0 ? 0 : static_cast<std::size_t>(start_index)) {}

EventCursor::~EventCursor() {
  cancel();
}

// A start past the end works too: from index 10 with 3 events, an append wakes the cursor and it
// waits again, until event 10 exists or the status is terminal.
void EventCursor::next(Deliver deliver) {
  if (finished_) return deliver(std::nullopt);
  const auto& events = job_->events();
  if (position_ < events.size()) {
    // position_ and finished_ change before the delivery, because the callback may call next() or
    // cancel() from inside.
    const std::size_t index = position_++;
    const EventType type = events[index].event_type;
    if (type == EventType::done || type == EventType::error) finished_ = true;
    return deliver(index);
  }
  if (is_terminal(job_->status())) {
    finished_ = true;
    return deliver(std::nullopt);
  }
  waiting_ = std::move(deliver);
  waiter_ = job_->appended().subscribe([this] {
    // This subscription is spent, so its handle is cleared first; cleared after next(), it would
    // wipe the handle of a new wait.
    waiter_.reset();
    next(std::move(waiting_));
  });
}

void EventCursor::cancel() {
  if (waiter_) job_->appended().unsubscribe(*waiter_);
  waiter_.reset();
  waiting_ = nullptr;
  finished_ = true;
}

}  // namespace jobs
