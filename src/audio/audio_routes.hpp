// POST /audio/transcribe: starts an "audio_transcribe" job that uploads a
// recording and stores the MIDI that comes back.
#pragma once

#include "http/router.hpp"
#include "jobs/job_runner.hpp"

namespace audio {

// Mounts POST /audio/transcribe; its jobs run through `runner` and pass the
// demo cache's replay and take points in `demo_hooks`.
void mount_audio_routes(http::Router& router, jobs::JobRunner& runner, const jobs::DemoHooks& demo_hooks);

}  // namespace audio
