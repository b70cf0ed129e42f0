// POST /ai/collab/turn: starts a "collab_turn" job that runs one turn of the
// collab agent on a worker.
#pragma once

#include <memory>

#include "http/router.hpp"
#include "jobs/job_runner.hpp"
#include "llm/client.hpp"

namespace collab {

// Mounts POST /ai/collab/turn; its jobs pass the demo cache's replay and take
// points in `demo_hooks`, and every model call goes through `client`.
void mount_collab_routes(http::Router& router, jobs::JobRunner& runner, const jobs::DemoHooks& demo_hooks,
                         std::shared_ptr<llm::LlmClient> client);

}  // namespace collab
