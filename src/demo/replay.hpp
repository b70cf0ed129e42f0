// The demo cache's hooks into the three jobs that can be replayed: process
// requests, collab turns and audio transcriptions. At a job's replay point an
// eligible request (`demo_cache_replay` true, the cache switched on) that
// finds a cache entry streams a short run of realistic progress lines with
// waits, then finishes with the cached result; at the take-recording point a
// real run of an eligible request is journalled as a take. An entry whose
// MIDI would not read back as a MIDI file is not replayed: the request runs
// for real instead.
//
// Waits run on the job's worker, scaled by demo_replay_time_scale().
#pragma once

#include <memory>

#include "audio/transcribe.hpp"
#include "collab/turn_result.hpp"
#include "demo/demo_cache.hpp"
#include "demo/take_journal.hpp"
#include "jobs/job_route.hpp"
#include "pipeline/process_result.hpp"

namespace demo {

struct DemoHookSet {
  jobs::DemoHooks<pipeline::ProcessResult> process;        // "openai_process" jobs
  jobs::DemoHooks<collab::CollabTurnResult> collab;        // "collab_turn" jobs
  jobs::DemoHooks<audio::TranscriptionResult> transcribe;  // "audio_transcribe" jobs
};

// Builds the hooks over one cache and its journal. With `enabled` false every
// hook is empty: no lookup is made and no take is recorded.
DemoHookSet make_demo_hooks(std::shared_ptr<DemoCache> cache, std::shared_ptr<TakeJournal> journal,
                            bool enabled);

}  // namespace demo
