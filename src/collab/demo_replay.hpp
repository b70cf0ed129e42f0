// The demo cache's hooks into the three jobs that can be replayed: process
// requests, collab turns and audio transcriptions. At a job's replay point an
// eligible request (`demo_cache_replay` true, the cache switched on) that
// finds a cache entry streams a short run of realistic progress lines with
// waits, then finishes with the cached result; at the take-recording point a
// real run of an eligible request is journalled as a take.
//
// Waits run on the job's worker, scaled by demo_replay_time_scale().
#pragma once

#include <memory>

#include "collab/demo_cache.hpp"
#include "jobs/job_runner.hpp"

namespace collab {

struct DemoHookSet {
  jobs::DemoHooks process;     // "openai_process" jobs
  jobs::DemoHooks collab;      // "collab_turn" jobs
  jobs::DemoHooks transcribe;  // "audio_transcribe" jobs
};

// Builds the hooks over one cache. With `enabled` false every hook is empty:
// no lookup is made and no take is recorded.
DemoHookSet make_demo_hooks(std::shared_ptr<DemoCache> cache, bool enabled);

}  // namespace collab
