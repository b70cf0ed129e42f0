// The job frame that every long operation plugs into: run the blocking work
// on the job lane (marking the job running when a thread takes it), with the
// job's cancel flag as that thread's core::CancelScope, hand its progress
// lines back to the event loop in order, then record success or failure.
//
//   auto job = runner.store().create_job("audio_transcribe", body);
//   runner.schedule_background_job(job, [](jobs::JobContext& ctx) {
//     ctx.progress("Uploading audio...");
//     return do_blocking_work(ctx.input(), ctx);   // returns the result JSON
//   }, {.cancel_policy = jobs::CancelPolicy::record_outcome,
//       .failure_log = "audio transcription failed"});
//   return http::Response::json({{"job_id", job->job_id}});
//
// The service's job routes mount through job_route.hpp, which builds on this.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/executors.hpp"
#include "jobs/job_store.hpp"

namespace jobs {

// What happens when the work ends after a cancellation.
enum class CancelPolicy {
  stop_silently,   // add nothing more; the status stays "canceled"
  record_outcome,  // record the outcome anyway (a "done" or second "error" event)
};

// The lane a job's work runs on: one of the service's pools.
using JobLane = std::function<void(core::Task)> core::Executors::*;

struct JobOptions {
  CancelPolicy cancel_policy = CancelPolicy::stop_silently;
  JobLane lane = &core::Executors::jobs;
  // Logged at ERROR with the failure's description when the work fails.
  std::string failure_log = "job failed";
  // The work may write into the MIDI output directory: the job fails with an
  // error naming the setting that moves it (kind output_unwritable) before
  // the work starts, and so before any model call, when it cannot be written.
  bool writes_outputs = false;
};

// What the blocking work may use. Safe to use from the worker thread.
class JobContext {
 public:
  virtual ~JobContext() = default;
  const std::string& job_id() const { return job_id_; }
  const Json& input() const { return input_; }
  // Returns true once the job has been canceled.
  bool canceled() const { return cancel_->load(); }
  // Appends `line` as a "log" event (in the order of the calls).
  virtual void append_log(std::string line) = 0;
  // Logs `line` at INFO and appends it as a "log" event: a progress line.
  void progress(const std::string& line);

 protected:
  JobContext(std::string job_id, Json input, std::shared_ptr<const std::atomic<bool>> cancel)
      : job_id_(std::move(job_id)), input_(std::move(input)), cancel_(std::move(cancel)) {}

 private:
  std::string job_id_;
  Json input_;
  std::shared_ptr<const std::atomic<bool>> cancel_;
};

using JobWork = std::function<Json(JobContext&)>;

// Returns true when QUAVIX_RUN_JOBS_INLINE (trimmed) is "1".
bool jobs_run_inline();

// Runs jobs' work: the registry's records change on the event loop, the work
// itself on the job lane. Lives on the event loop; one per service.
class JobRunner {
 public:
  JobRunner(JobStore& store, core::Executors executors) : store_(store), executors_(std::move(executors)) {}

  JobStore& store() { return store_; }

  // Runs a job's work through the frame. Call on the event loop. Inline mode
  // runs it to its end before returning; otherwise it starts as a task on the
  // loop and this returns at once. A job canceled before its work starts
  // never begins.
  void schedule_background_job(JobPtr job, JobWork work, JobOptions options = {});

 private:
  JobStore& store_;
  core::Executors executors_;
};

}  // namespace jobs
