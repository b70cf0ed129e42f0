#include "audio/audio_routes.hpp"

#include "audio/transcribe.hpp"
#include "core/logging.hpp"

namespace audio {
namespace {

using core::Json;

const http::ModelPtr AUDIO_TRANSCRIBE_REQUEST = http::Model::make({
    http::Field::string("file_path").max_length(4096).required(),
    http::Field::string("timing").one_of({"as_recorded", "infer_grid"}).default_to("as_recorded"),
    http::Field::boolean("demo_cache_replay").default_to(false),
});

// The job body's blocking part: runs on a worker.
Json transcribe_job(jobs::JobContext& context, const jobs::DemoHooks& hooks) {
  const std::string file_path = context.input()["file_path"];
  core::log_info("running audio transcribe job_id={} file={}", context.job_id(), file_path);
  context.append_log("Transcribing audio from " + file_path);
  if (hooks.replay) {
    if (auto replayed = hooks.replay(context)) return *replayed;
  }
  Json result = transcribe_audio(file_path, context.input()["timing"].get<std::string>());
  if (hooks.record_take) hooks.record_take(context, result);
  return result;
}

}  // namespace

void mount_audio_routes(http::Router& router, jobs::JobRunner& runner, const jobs::DemoHooks& demo_hooks) {
  router.add(
      "POST", "/audio/transcribe", http::TokenCheck::bearer, http::Execution::loop,
      [&runner, &demo_hooks](http::RequestContext& ctx) {
        auto job = runner.store().create_job("audio_transcribe", ctx.body);
        const std::string file_path = ctx.body["file_path"];
        core::log_info("accepted audio transcribe request job_id={} file={}", job->job_id, file_path);
        jobs::JobOptions options;
        // The upload runs to its end even after a cancel; its outcome is recorded.
        options.cancel_policy = jobs::CancelPolicy::record_outcome;
        options.failure_log =
            fmt::format("audio transcribe job failed job_id={} file={}", job->job_id, file_path);
        options.writes_outputs = true;
        runner.schedule_background_job(
            job, [&demo_hooks](jobs::JobContext& context) { return transcribe_job(context, demo_hooks); },
            options);
        return http::Response::json({{"job_id", job->job_id}});
      },
      AUDIO_TRANSCRIBE_REQUEST);
}

}  // namespace audio
