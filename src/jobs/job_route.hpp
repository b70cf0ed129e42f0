// One job route: a POST that validates its body against a request model,
// creates a job of one operation, answers {"job_id"} at once and runs the
// job's body through the job frame. The body is the same for every route:
// the "running" log line, an optional opening "log" event, the demo replay
// point, the work (typed result), the take-recording point (never after a
// cancellation), then the result's to_json for the "done" event.
//
//   jobs::mount_job_route<audio::TranscriptionResult>(router, runner, {
//       .path = "/audio/transcribe",
//       .operation = "audio_transcribe",
//       .label = "audio transcribe",
//       .request_model = AUDIO_TRANSCRIBE_REQUEST,
//       .work = [](jobs::JobContext& ctx) { return transcribe(ctx.input()); },
//       .cancel_policy = jobs::CancelPolicy::record_outcome,
//       .demo_hooks = &hooks});
//
// The label names the job in its log lines: "accepted {label} request
// job_id=... file=...", "running {label} job_id=... file=..." and, on
// failure, "{label} job failed job_id=... file=..." (file: the body's
// `file_path`, which every job route's model requires).
#pragma once

#include <fmt/format.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "core/logging.hpp"
#include "http/router.hpp"
#include "jobs/job_runner.hpp"

namespace jobs {

// Points where the demo cache can answer a job from a recorded run, or
// record a finished one. Empty by default: every job does its real work.
// Called on the thread that runs the job's work.
template <class Result>
struct DemoHooks {
  // Returns a replayed result (as the "done" event carries it) to finish the
  // job with, or nothing.
  std::function<std::optional<Json>(JobContext&)> replay;
  // Sees every real run that returned while its job was not canceled.
  std::function<void(JobContext&, const Result&)> record_take;
};

template <class Result>
struct JobRoute {
  std::string path;       // under the router's prefix
  std::string operation;  // the jobs' operation
  std::string label;      // names the job in its log lines
  http::ModelPtr request_model;
  // The blocking part; its result is written by Result::to_json.
  std::function<Result(JobContext&)> work;
  // Appended as the job's first "log" event, before the replay point.
  std::function<std::string(const Json& input)> opening_line{};
  JobLane lane = &core::Executors::jobs;
  CancelPolicy cancel_policy = CancelPolicy::stop_silently;
  // The work may write into the MIDI output directory (JobOptions::writes_outputs).
  bool writes_outputs = false;
  // Borrowed; outlives the router. None: the job is never replayed.
  const DemoHooks<Result>* demo_hooks = nullptr;
};

namespace detail {

inline std::string job_file(const Json& input) {
  return input.value("file_path", "");
}

// The job's body as the frame runs it, on the route's lane.
template <class Result>
Json run_job_body(const JobRoute<Result>& route, JobContext& context) {
  core::log_info("running {} job_id={} file={}", route.label, context.job_id(), job_file(context.input()));
  if (route.opening_line) context.append_log(route.opening_line(context.input()));
  const DemoHooks<Result>* hooks = route.demo_hooks;
  if (hooks && hooks->replay) {
    if (std::optional<Json> replayed = hooks->replay(context)) return std::move(*replayed);
  }
  Result result = route.work(context);
  if (hooks && hooks->record_take && !context.canceled()) hooks->record_take(context, result);
  return result.to_json();
}

}  // namespace detail

// Mounts `route` as POST under the router's prefix (bearer token, on the
// event loop); its jobs run through `runner`, which outlives the router.
template <class Result>
void mount_job_route(http::Router& router, JobRunner& runner, JobRoute<Result> route) {
  const std::string path = route.path;
  const http::ModelPtr model = route.request_model;
  router.add(
      "POST", path, http::TokenCheck::bearer, http::Execution::loop,
      [&runner,
       route = std::make_shared<const JobRoute<Result>>(std::move(route))](http::RequestContext& ctx) {
        auto job = runner.store().create_job(route->operation, ctx.body);
        const std::string file = detail::job_file(ctx.body);
        core::log_info("accepted {} request job_id={} file={}", route->label, job->job_id, file);
        runner.schedule_background_job(
            job, [route](JobContext& context) { return detail::run_job_body(*route, context); },
            {.cancel_policy = route->cancel_policy,
             .lane = route->lane,
             .failure_log = fmt::format("{} job failed job_id={} file={}", route->label, job->job_id, file),
             .writes_outputs = route->writes_outputs});
        return http::Response::json({{"job_id", job->job_id}});
      },
      model);
}

}  // namespace jobs
