// POST /ai/suggest: proactive edit ideas from a session digest, answered
// synchronously (no job).
#pragma once

#include "http/router.hpp"
#include "llm/client.hpp"

namespace collab {

// Mounts POST /ai/suggest; its model calls go through `client`, which
// outlives the router.
void mount_suggest_routes(http::Router& router, llm::LlmClient& client);

}  // namespace collab
