// POST /audio/transcribe: starts an "audio_transcribe" job that uploads a
// recording and stores the MIDI that comes back.
#pragma once

#include <functional>
#include <optional>

#include "http/router.hpp"
#include "jobs/job_runner.hpp"

namespace audio {

// Points where the demo cache can answer a job from a recorded run, or record
// a finished one. Empty by default: every job goes to the service.
struct DemoHooks {
  // Returns a replayed result to finish the job with, or nothing.
  std::function<std::optional<core::Json>(jobs::JobContext&)> replay;
  // Sees every successful run.
  std::function<void(jobs::JobContext&, const core::Json& result)> record_take;
};
DemoHooks& demo_hooks();

void mount_audio_routes(http::Router& router);

}  // namespace audio
