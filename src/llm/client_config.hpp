// The LLM client configuration handed to the front end: a fixed default
// outside proxy mode, and in proxy mode the proxy server's object, cached
// process-wide for its ttl_seconds and served stale while the server cannot
// be reached. Safe to call from any thread.
#pragma once

#include "core/json.hpp"

namespace llm {

// Returns the configuration used outside proxy mode.
core::Json default_dev_config();

// Returns a copy of the client configuration; throws std::runtime_error
// "LLM config unavailable: ..." when the proxy server has none to give.
core::Json get_llm_client_config();

// Forgets the cached configuration (tests).
void _reset_llm_client_config_cache();

}  // namespace llm
