// The job endpoints: snapshot, events since an index, cancel, and the event stream.
#pragma once

#include "http/router.hpp"
#include "jobs/job_store.hpp"

namespace jobs {

// Mounts GET /jobs/{job_id}, GET /jobs/{job_id}/events-since/{start_index},
// POST /jobs/{job_id}/cancel and GET /jobs/{job_id}/events.
void mount_jobs_routes(http::Router& router, JobStore& store);

// Returns the streamed response that replays `job`'s events from index 0 and
// follows it live (the job stream's body).
http::Response job_event_stream_response(JobPtr job);

}  // namespace jobs
