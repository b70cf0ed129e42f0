// POST /ai/collab/turn: starts a "collab_turn" job that runs one turn of the
// collab agent on a worker.
#pragma once

#include "collab/turn_result.hpp"
#include "http/router.hpp"
#include "jobs/job_route.hpp"
#include "llm/client.hpp"
#include "pipeline/skills.hpp"

namespace collab {

// Mounts POST /ai/collab/turn; its jobs pass the demo cache's replay and take
// points in `demo_hooks`, every model call goes through `client`, and sketches
// read `editor_skills`; all three outlive the router.
void mount_collab_routes(http::Router& router, jobs::JobRunner& runner,
                         const jobs::DemoHooks<CollabTurnResult>& demo_hooks, llm::LlmClient& client,
                         pipeline::SkillCatalog& editor_skills);

}  // namespace collab
