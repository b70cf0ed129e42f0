#include "jobs/job_runner.hpp"

#include <boost/asio/post.hpp>

#include "core/env.hpp"
#include "core/logging.hpp"

namespace jobs {
namespace net = boost::asio;

namespace {

struct Executors {
  net::any_io_executor loop;
  net::any_io_executor workers;
};
Executors g_executors;

// Inline mode: the work runs on the loop thread itself, so lines go straight in.
class InlineContext : public JobContext {
 public:
  explicit InlineContext(JobPtr job)
      : JobContext(job->job_id, job->input_payload, job->cancel_flag()), job_(job) {}
  void append_log(std::string line) override {
    JOB_STORE.append_event(*job_, EventType::log, std::move(line));
  }

 private:
  JobPtr job_;
};

// Worker mode: each line is posted to the loop; posts from one thread run in order.
class PostingContext : public JobContext {
 public:
  PostingContext(JobPtr job, net::any_io_executor loop, CancelPolicy policy)
      : JobContext(job->job_id, job->input_payload, job->cancel_flag()),
        job_(std::move(job)),
        loop_(std::move(loop)),
        policy_(policy) {}
  void append_log(std::string line) override {
    net::post(loop_, [job = job_, policy = policy_, line = std::move(line)]() mutable {
      // Nothing follows the "canceled" event of a job that stops silently.
      if (job->status() == JobStatus::canceled && policy == CancelPolicy::stop_silently) return;
      JOB_STORE.append_event(*job, EventType::log, std::move(line));
    });
  }

 private:
  JobPtr job_;
  net::any_io_executor loop_;
  CancelPolicy policy_;
};

// Runs the work; a failure comes back as a value, never as an exception.
std::pair<std::optional<Json>, std::exception_ptr> _run_work(const JobWork& work, JobContext& context) {
  try {
    return {work(context), nullptr};
  } catch (...) {
    return {std::nullopt, std::current_exception()};
  }
}

// Records the outcome on the loop, honouring the cancel policy.
void _finish(JobRecord& job, const JobOptions& options, std::optional<Json> result,
             std::exception_ptr failure) {
  if (failure) core::log_record(core::LogLevel::error, options.failure_log, failure);
  if (job.status() == JobStatus::canceled && options.cancel_policy == CancelPolicy::stop_silently) return;
  if (failure) {
    JOB_STORE.mark_failed(job, core::failure_message(failure));
  } else {
    JOB_STORE.mark_succeeded(job, std::move(*result));
  }
}

}  // namespace

void JobContext::progress(const std::string& line) {
  core::log_info("{}", line);
  append_log(line);
}

void set_job_executors(net::any_io_executor loop, net::any_io_executor workers) {
  g_executors = {std::move(loop), std::move(workers)};
}

bool jobs_run_inline() {
  return core::env_trimmed("QUAVIX_RUN_JOBS_INLINE") == "1";
}

void schedule_background_job(JobPtr job, JobWork work, JobOptions options) {
  if (jobs_run_inline()) {
    if (job->status() != JobStatus::queued) return;
    JOB_STORE.mark_running(*job);
    InlineContext context(job);
    auto [result, failure] = _run_work(work, context);
    _finish(*job, options, std::move(result), failure);
    return;
  }
  net::post(g_executors.loop, [job = std::move(job), work = std::move(work),
                               options = std::move(options)]() mutable {
    if (job->status() != JobStatus::queued) return;  // canceled before it began
    JOB_STORE.mark_running(*job);
    net::post(g_executors.workers, [job, work = std::move(work), options = std::move(options)]() mutable {
      PostingContext context(job, g_executors.loop, options.cancel_policy);
      auto [result, failure] = _run_work(work, context);
      net::post(g_executors.loop,
                [job, options = std::move(options), result = std::move(result), failure]() mutable {
                  _finish(*job, options, std::move(result), failure);
                });
    });
  });
}

}  // namespace jobs
