// The LLM set-up endpoints: GET /health (no token) and GET /llm-config
// (bearer token; 503 with the message when no configuration can be had).
#pragma once

#include "core/json.hpp"
#include "http/router.hpp"
#include "llm/client_config.hpp"

namespace llm {

// Mounts GET /llm-config, answered from `config`, which outlives the router.
void mount_llm_config_routes(http::Router& router, ClientConfigCache& config);

// Mounts GET /health.
void mount_health_routes(http::Router& router);

// Returns the client configuration; under the OpenAI-compatible provider with
// a `provider` object beside it (name, base URL, models by role, whether a key
// is set; never the key).
core::Json llm_config_report(ClientConfigCache& config);

// Returns the health object: status, key availability, provider, models by role.
core::Json health_report();

}  // namespace llm
