#include "jobs/job_runner.hpp"

#include "core/cancel.hpp"
#include "core/data_dirs.hpp"
#include "core/env.hpp"
#include "core/logging.hpp"

namespace jobs {

namespace {

// Inline mode: the work runs on the loop thread itself, so lines go straight in.
class InlineContext : public JobContext {
 public:
  InlineContext(JobStore& store, JobPtr job)
      : JobContext(job->job_id, job->input_payload, job->cancel_flag()),
        store_(store),
        job_(std::move(job)) {}
  void append_log(std::string line) override { store_.append_event(*job_, EventType::log, std::move(line)); }

 private:
  JobStore& store_;
  JobPtr job_;
};

// Worker mode: each line is posted to the loop; posts from one thread run in order.
class PostingContext : public JobContext {
 public:
  PostingContext(JobStore& store, JobPtr job, std::function<void(core::Task)> loop, CancelPolicy policy)
      : JobContext(job->job_id, job->input_payload, job->cancel_flag()),
        store_(store),
        job_(std::move(job)),
        loop_(std::move(loop)),
        policy_(policy) {}
  void append_log(std::string line) override {
    loop_([&store = store_, job = job_, policy = policy_, line = std::move(line)]() mutable {
      // Nothing follows the "canceled" event of a job that stops silently.
      if (job->status() == JobStatus::canceled && policy == CancelPolicy::stop_silently) return;
      store.append_event(*job, EventType::log, std::move(line));
    });
  }

 private:
  JobStore& store_;
  JobPtr job_;
  std::function<void(core::Task)> loop_;
  CancelPolicy policy_;
};

struct Outcome {
  std::optional<Json> result;
  std::exception_ptr failure;
};

// Runs the work; a failure comes back as a value, never as an exception.
// The job's cancel flag is the thread's cancel scope meanwhile, so a
// cancellation stops the work's transfers and loops within about a second.
// Work stopped by a cancellation raises core::CancelledError; work that fails
// otherwise after its job was cancelled failed because of it, and says so
// ("canceled") instead of the transfer's own text.
Outcome run_work(const JobWork& work, const JobOptions& options, JobContext& context,
                 std::shared_ptr<const std::atomic<bool>> cancel) {
  core::CancelScope scope(cancel);
  try {
    if (options.writes_outputs) core::require_writable_output_dir();
    return {work(context), nullptr};
  } catch (const core::CancelledError&) {
    return {std::nullopt, std::current_exception()};
  } catch (...) {
    if (cancel && cancel->load()) return {std::nullopt, std::make_exception_ptr(core::CancelledError())};
    return {std::nullopt, std::current_exception()};
  }
}

// Records the outcome on the loop, honouring the cancel policy.
void finish(JobStore& store, JobRecord& job, const JobOptions& options, Outcome outcome) {
  // A job that stops silently on cancel neither records nor logs the failure
  // its cancellation caused; the log says when its work has let go.
  if (job.status() == JobStatus::canceled && options.cancel_policy == CancelPolicy::stop_silently) {
    core::log_info("job {} work ended after cancel operation={}", job.job_id, job.operation);
    return;
  }
  if (outcome.failure) {
    core::log_record(core::LogLevel::error, options.failure_log, outcome.failure);
    store.mark_failed(job, core::failure_message(outcome.failure), core::failure_kind_of(outcome.failure));
  } else {
    store.mark_succeeded(job, std::move(*outcome.result));
  }
}

}  // namespace

void JobContext::progress(const std::string& line) {
  core::log_info("{}", line);
  append_log(line);
}

bool jobs_run_inline() {
  return core::env_trimmed("QUAVIX_RUN_JOBS_INLINE") == "1";
}

void JobRunner::schedule_background_job(JobPtr job, JobWork work, JobOptions options) {
  if (jobs_run_inline()) {
    if (job->status() != JobStatus::queued) return;
    store_.mark_running(*job);
    InlineContext context(store_, job);
    finish(store_, *job, options, run_work(work, options, context, job->cancel_flag()));
    return;
  }
  // The job stays "queued" until a job thread takes it: with every thread
  // busy, new jobs wait their turn and the short routes are not touched.
  executors_.loop(
      [this, job = std::move(job), work = std::move(work), options = std::move(options)]() mutable {
        if (job->status() != JobStatus::queued) return;  // canceled before it began
        (executors_.*options.lane)([this, job, work = std::move(work), options]() mutable {
          if (job->cancel_requested()) return;  // canceled while it waited; the loop recorded it
          // Posted before any line of the work, so "running" comes first.
          executors_.loop([this, job] {
            if (job->status() == JobStatus::queued) store_.mark_running(*job);
          });
          PostingContext context(store_, job, executors_.loop, options.cancel_policy);
          Outcome outcome = run_work(work, options, context, job->cancel_flag());
          executors_.loop([this, job, options = std::move(options), outcome = std::move(outcome)]() mutable {
            finish(store_, *job, options, std::move(outcome));
          });
        });
      });
}

}  // namespace jobs
