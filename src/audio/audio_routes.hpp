// POST /audio/transcribe: starts an "audio_transcribe" job that uploads a
// recording and stores the MIDI that comes back.
#pragma once

#include "audio/transcribe.hpp"
#include "http/router.hpp"
#include "jobs/job_route.hpp"

namespace audio {

// Mounts POST /audio/transcribe; its jobs run through `runner` and pass the
// demo cache's replay and take points in `demo_hooks`, which outlives the router.
void mount_audio_routes(http::Router& router, jobs::JobRunner& runner,
                        const jobs::DemoHooks<TranscriptionResult>& demo_hooks);

}  // namespace audio
